/*
 * Works out which bytes of a JPEG, PNG or WebP to keep and gives the result as a plan of slices
 * instead of a new buffer. plan_strip picks a walker by the leading bytes, and the walker feeds
 * kept runs and replacement bytes to a Builder. A walker that gives up returns nullopt, and its
 * partial work is dropped for a plan of the whole input. PlanReader and assemble turn a plan into
 * bytes; they need the same input the plan was made from, because slices of the input hold only
 * offsets.
 */
#include "sdk/files/strip.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace orvanta::files {

namespace {

// None of these readers checks bounds: the caller makes sure that the two or four bytes from `at`
// exist.
std::uint32_t be16(ByteView b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
std::uint32_t be32(ByteView b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le32(ByteView b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

bool starts_with(ByteView b, std::size_t at, std::string_view text) {
  return b.size() >= at + text.size() && std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// Collects the slices of an output; neighbouring runs of the input merge.
class Builder {
 public:
  void input(std::size_t offset, std::size_t size) {
    if (size == 0) return;
    // Example: kept chunks at 8 (25 bytes) and 33 (17 bytes) become one slice at 8 of 42 bytes. A
    // slice with bytes of its own is not extended, as its offset means nothing.
    if (!slices_.empty() && !sealed_ && slices_.back().own.empty() &&
        slices_.back().offset + slices_.back().size == offset) {
      slices_.back().size += size;
    } else {
      slices_.push_back(Slice{offset, size, {}});
    }
    sealed_ = false;
    size_ += size;
  }
  // The next run of the input starts a slice of its own, so that something
  // can later be inserted at that point.
  void seal() { sealed_ = true; }
  void own(std::string bytes) {
    size_ += bytes.size();
    slices_.push_back(Slice{0, bytes.size(), std::move(bytes)});
  }
  // Puts `bytes` before the slice at `index`.
  void insert(std::size_t index, std::string bytes) {
    size_ += bytes.size();
    const std::size_t n = bytes.size();
    slices_.insert(slices_.begin() + static_cast<std::ptrdiff_t>(index), Slice{0, n, std::move(bytes)});
  }
  std::size_t count() const { return slices_.size(); }
  std::size_t size() const { return size_; }
  StripPlan done() && { return StripPlan{StripOutcome::Stripped, std::move(slices_), size_}; }

 private:
  std::vector<Slice> slices_;
  std::size_t size_ = 0;
  bool sealed_ = false;
};

StripPlan whole(ByteView input, StripOutcome outcome) {
  StripPlan plan{outcome, {}, input.size()};
  if (!input.empty()) plan.slices.push_back(Slice{0, input.size(), {}});
  return plan;
}

bool metadata_marker(std::uint8_t m) { return m == 0xE1 || m == 0xED || m == 0xFE; }

// The position after the EOI of a picture whose marker segment (the first
// SOS) starts at `q`: scans over entropy-coded data (stuffed zeros, RST and
// fill bytes) and over the segments between scans.
std::optional<std::size_t> picture_end(ByteView in, std::size_t q) {
  const std::size_t n = in.size();
  while (true) {
    if (n - q < 4) return std::nullopt;
    const std::size_t length = be16(in, q + 2);
    // The length counts its own two bytes but not the marker, so 2 is the least valid value.
    if (length < 2 || q + 2 + length > n) return std::nullopt;
    // Skipping by length matters between scans: a table's payload may hold FF D9, which does not
    // end the picture there.
    q += 2 + length;
    while (true) {
      const void* ff = q < n ? std::memchr(in.data() + q, 0xFF, n - q) : nullptr;
      if (ff == nullptr) return std::nullopt;
      q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - in.data());
      if (q + 1 >= n) return std::nullopt;
      const std::uint8_t b = in[q + 1];
      if (b == 0x00 || b == 0x01 || (b >= 0xD0 && b <= 0xD7)) {
        q += 2;
      } else if (b == 0xFF) {
        // One byte only: the second FF may itself begin the marker.
        q += 1;
      } else {
        break;
      }
    }
    if (in[q + 1] == 0xD9) return q + 2;
  }
}

// Appends the input from the main picture's first SOS at `p` to its end.
// Pictures appended after the main one (previews, the further pictures of a
// multi-picture file) keep their places, because indexes in the main
// picture point at them by offset: their metadata segments are overwritten
// with fill bytes of the same length instead of being removed.
void append_after_scan(ByteView in, std::size_t p, Builder& out) {
  const std::size_t n = in.size();
  // `copied` is the end of the input already handed to `out`; what lies between it and the current
  // position is still owed.
  std::size_t copied = p;
  std::size_t q = p;
  while (auto end = picture_end(in, q)) {
    q = *end;
    if (n - q < 4 || in[q] != 0xFF || in[q + 1] != 0xD8 || in[q + 2] != 0xFF) break;
    std::size_t r = q + 2;
    bool scan = false;
    while (r + 1 < n && in[r] == 0xFF) {
      const std::uint8_t m = in[r + 1];
      if (m == 0xFF) {
        r += 1;
        continue;
      }
      if (m == 0xDA) {
        scan = true;
        break;
      }
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        r += 2;
        continue;
      }
      if (m == 0xD9 || n - r < 4) break;
      const std::size_t length = be16(in, r + 2);
      if (length < 2 || r + 2 + length > n) break;
      if (metadata_marker(m)) {
        out.input(copied, r - copied);
        // Marker, length field and payload all turn into FF: a length of 6 gives 8 bytes, so later
        // offsets stay the same.
        out.own(std::string(length + 2, '\xFF'));
        copied = r + 2 + length;
      }
      r += 2 + length;
    }
    if (!scan) break;
    q = r;
  }
  out.input(copied, n - copied);
}

std::optional<StripPlan> walk_jpeg(ByteView in) {
  Builder out;
  // SOI is a slice of its own, so index 1 is the spot right after it.
  out.own(std::string("\xFF\xD8", 2));
  int orientation = 0;
  // The slice that follows a leading APP0 segment, when the output has one
  // right after SOI; the orientation segment goes there.
  std::optional<std::size_t> after_app0;
  bool first_append = true;
  const std::size_t n = in.size();
  std::size_t p = 2;
  while (true) {
    if (p >= n || in[p] != 0xFF || p + 1 >= n) return std::nullopt;
    const std::uint8_t m = in[p + 1];
    if (m == 0xFF) {
      // Fill bytes are left out; `p` stops at the last FF, which begins the marker.
      p += 1;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      out.input(p, 2);
      first_append = false;
      p += 2;
      if (p >= n) return std::nullopt;
      continue;
    }
    if (m == 0xD9) {
      out.input(p, 2);
      return std::move(out).done();
    }
    if (m == 0xDA) {
      // Without a leading APP0 the segment goes right behind SOI. The normal orientation, 1, was
      // read as 0, so such a picture gets no segment.
      if (orientation != 0) out.insert(after_app0.value_or(1), orientation_exif_segment(orientation));
      append_after_scan(in, p, out);
      return std::move(out).done();
    }
    if (n - p < 4) return std::nullopt;
    const std::size_t length = be16(in, p + 2);
    if (length < 2) return std::nullopt;
    const std::size_t end = p + 2 + length;
    if (end > n) return std::nullopt;
    if (m == 0xE1) {
      // The first APP1 that names an orientation wins; an XMP one gives 0 and leaves the search
      // open.
      if (orientation == 0) orientation = read_exif_orientation(in.subspan(p + 4, length - 2));
    } else if (!metadata_marker(m)) {
      out.input(p, end - p);
      if (first_append && m == 0xE0) {
        // The index just past APP0. Without the seal the next run would merge into the APP0 slice,
        // and the orientation segment would land behind that run too.
        after_app0 = out.count();
        out.seal();
      }
      first_append = false;
    }
    p = end;
    if (p == n) return std::nullopt;
  }
}

bool dropped_png_chunk(ByteView in, std::size_t at) {
  for (std::string_view type : {"eXIf", "tEXt", "iTXt", "zTXt", "tIME"})
    if (starts_with(in, at, type)) return true;
  return false;
}

std::optional<StripPlan> walk_png(ByteView in) {
  Builder out;
  out.input(0, 8);
  const std::size_t n = in.size();
  std::size_t p = 8;
  while (p != n) {
    if (n - p < 8) return std::nullopt;
    // Length, type and CRC add 12 bytes to the data. A kept chunk is copied with its CRC, so none
    // has to be computed.
    const std::size_t end = p + 12 + std::size_t{be32(in, p)};
    if (end > n) return std::nullopt;
    if (!dropped_png_chunk(in, p + 4)) out.input(p, end - p);
    if (starts_with(in, p + 4, "IEND")) break;
    p = end;
  }
  return std::move(out).done();
}

std::optional<StripPlan> walk_webp(ByteView in) {
  Builder out;
  // "RIFF", then the size field of the output, then "WEBP".
  out.input(0, 4);
  out.own(std::string(4, '\0'));
  out.input(8, 4);
  const std::size_t n = in.size();
  std::size_t p = 12;
  while (p < n) {
    if (n - p < 8) return std::nullopt;
    const std::uint64_t s = le32(in, p + 4);
    // Chunks are padded to even length: s = 5 at p = 12 gives e = 26. The sum is taken in 64 bits
    // so that a large size field cannot wrap it.
    const std::uint64_t e = p + 8 + s + (s & 1);
    // The last chunk may claim more than is left; it is then kept as far as the input goes.
    const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(e, n));
    if (starts_with(in, p, "EXIF") || starts_with(in, p, "XMP ")) {
      // dropped
    } else if (starts_with(in, p, "VP8X") && c > p + 8) {
      out.input(p, 8);
      // Clears bits 08 and 04, which announce the Exif and XMP chunks that are dropped: 2C becomes
      // 20.
      out.own(std::string(1, static_cast<char>(in[p + 8] & 0xF3)));
      out.input(p + 9, c - (p + 9));
    } else {
      out.input(p, c - p);
    }
    if (e >= n) break;
    p = static_cast<std::size_t>(e);
  }
  // The RIFF size leaves out the tag and the field itself: an output of 892 bytes stores 884, as
  // 74 03 00 00.
  const std::uint64_t riff_size = std::uint64_t{out.size()} - 8;
  if (riff_size > 0xFFFFFFFFu) return std::nullopt;
  StripPlan plan = std::move(out).done();
  // Slice 1 is the placeholder, because own bytes never merge with the "RIFF" run before them.
  std::string& field = plan.slices[1].own;
  for (int i = 0; i < 4; ++i) field[i] = static_cast<char>((riff_size >> (8 * i)) & 0xFF);
  return plan;
}

}  // namespace

int read_exif_orientation(ByteView payload) {
  const std::size_t n = payload.size();
  if (n < 6 || !starts_with(payload, 0, std::string_view("Exif\0\0", 6))) return 0;
  if (n < 8) return 0;
  bool little = false;
  if (starts_with(payload, 6, "II")) {
    little = true;
  } else if (!starts_with(payload, 6, "MM")) {
    return 0;
  }
  if (n < 14) return 0;
  ByteView t = payload.subspan(6);
  const std::uint64_t size = t.size();
  auto u16 = [&](std::uint64_t at) -> std::uint32_t {
    return little ? (std::uint32_t{t[at]} | (std::uint32_t{t[at + 1]} << 8)) : be16(t, at);
  };
  auto u32 = [&](std::uint64_t at) -> std::uint64_t {
    return little ? le32(t, at) : be32(t, at);
  };
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > size) return 0;
  const std::uint64_t entries = std::min<std::uint64_t>(u16(ifd), 256);
  for (std::uint64_t k = 0; k < entries; ++k) {
    const std::uint64_t entry = ifd + 2 + 12 * k;
    if (entry + 2 > size) continue;
    if (u16(entry) != 0x0112) continue;
    // The tag was in reach; now the value, which ends at entry + 10, must be too.
    if (ifd + 12 + 12 * k > size) return 0;
    const std::uint32_t value = u16(entry + 8);
    return value >= 2 && value <= 8 ? static_cast<int>(value) : 0;
  }
  return 0;
}

std::string orientation_exif_segment(int orientation) {
  static constexpr unsigned char kSegment[36] = {
      0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00, 'I',  'I',  0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::string out(reinterpret_cast<const char*>(kSegment), sizeof kSegment);
  // The value of the single entry: 4 bytes of marker and length, 6 of "Exif", 8 of TIFF header, 2
  // of entry count and 8 into the entry make 28.
  out[28] = static_cast<char>(orientation & 0xFF);
  out[29] = static_cast<char>((orientation >> 8) & 0xFF);
  return out;
}

StripPlan plan_strip(ByteView input) {
  const std::size_t n = input.size();
  if (n < 2) return whole(input, StripOutcome::NotAnImage);
  std::optional<StripPlan> plan;
  if (input[0] == 0xFF && input[1] == 0xD8) {
    plan = walk_jpeg(input);
  } else if (n < 8) {
    return whole(input, StripOutcome::NotAnImage);
  } else if (starts_with(input, 0, "\x89PNG\r\n\x1A\n")) {
    plan = walk_png(input);
  } else if (n < 12) {
    return whole(input, StripOutcome::NotAnImage);
  } else if (starts_with(input, 0, "RIFF") && starts_with(input, 8, "WEBP")) {
    plan = walk_webp(input);
  } else {
    return whole(input, StripOutcome::NotAnImage);
  }
  if (!plan) return whole(input, StripOutcome::Unwalkable);
  return std::move(*plan);
}

std::size_t PlanReader::read(std::span<std::uint8_t> out) {
  // This fetch gives all it is asked for, so a read falls short only at the end of the plan;
  // assemble relies on that to fill its buffer in one call.
  return read_plan(*plan_, slice_, within_, out, [this](std::size_t offset, std::uint8_t* to, std::size_t count) {
    std::memcpy(to, input_.data() + offset, count);
    return count;
  });
}

std::vector<std::uint8_t> assemble(const StripPlan& plan, ByteView input) {
  std::vector<std::uint8_t> out(plan.size);
  PlanReader reader(plan, input);
  reader.read(out);
  return out;
}

// The temporary plan lives until the full expression ends, so it outlasts the reader that points
// to it.
std::vector<std::uint8_t> strip_metadata(ByteView input) { return assemble(plan_strip(input), input); }

}  // namespace orvanta::files
