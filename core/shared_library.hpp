// A shared library the program needs for some of its work only, opened when
// that work first asks for it. Every library the executable links is loaded
// and bound before main() runs; one opened here costs nothing until then.
#pragma once

#include <string>

namespace orvanta {

class SharedLibrary {
 public:
  // Opens `soname` with all its symbols bound at once. The library stays
  // loaded until the process ends: the libraries opened this way start
  // threads and register handlers that must not outlive their code.
  explicit SharedLibrary(const char* soname);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Why opening or the last bind failed, in the dynamic loader's words.
  const std::string& error() const { return error_; }

  // Points `function` at the library's `name`; false (and error()) when the
  // library lacks it.
  template <typename Function>
  bool bind(Function& function, const char* name) {
    function = reinterpret_cast<Function>(symbol(name));
    return function != nullptr;
  }

 private:
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string error_;
};

// A library's functions, bound once for the process.
template <typename Functions>
struct BoundLibrary {
  Functions functions;
  std::string error;  // why not, in the loader's words; empty once bound

  // The functions, or nullptr when they could not be bound.
  const Functions* get() const { return error.empty() ? &functions : nullptr; }
};

// Opens `soname` (it stays loaded) and lets `bind_all(library, functions)`
// bind each function; it returns false when one is missing or the
// library's own start-up fails, and `fallback` is the error then when the
// loader gave none.
template <typename Functions, typename BindAll>
BoundLibrary<Functions> bind_library(const char* soname, BindAll bind_all, const char* fallback) {
  BoundLibrary<Functions> bound;
  SharedLibrary library(soname);
  if (!library.loaded()) {
    bound.error = library.error();
  } else if (!bind_all(library, bound.functions)) {
    bound.error = library.error().empty() ? fallback : library.error();
  }
  return bound;
}

}  // namespace orvanta
