// A body of bytes read in blocks from front to back, so that a large body
// (an upload, a file the page hands over) is never held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The number of bytes the source gives in all.
  virtual std::uint64_t size() const = 0;
  // Copies the next bytes into `buffer`; returns how many (0 at the end). A
  // source that fails returns 0 before `size()` bytes were read.
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
  // Starts again from the first byte; false when it cannot.
  virtual bool rewind() = 0;
  // A source that is a regular file gives its descriptor (still owned by
  // the source), so that it can be read at any offset; -1 otherwise.
  virtual int file_descriptor() const { return -1; }
};

}  // namespace orvanta
