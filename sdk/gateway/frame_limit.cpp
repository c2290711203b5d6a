/*
 * Reads just enough of the server's byte stream to catch an oversized WebSocket frame by its
 * header. FrameLimitStream passes the bytes of each read to feed, which keeps its position between
 * calls, so a read may end anywhere, even inside a header. The bytes must come in stream order and
 * once each, or the frame boundaries are lost. A false result reaches the reader as frame_too_big.
 */
#include "sdk/gateway/frame_limit.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvanta::gateway {

namespace {
class FrameLimitCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orvanta.gateway.frame"; }
  std::string message(int ev) const override {
    if (ev == static_cast<int>(FrameLimitError::frame_too_big))
      return "The WebSocket frame exceeded the locally configured limit";
    return "unknown frame error";
  }
};
}  // namespace

// Error codes compare categories by identity, so they all share this one instance.
const boost::system::error_category& frame_limit_category() {
  static const FrameLimitCategory category;
  return category;
}

bool FrameScanner::feed(const unsigned char* p, std::size_t n) {
  static constexpr char kBlankLine[] = "\r\n\r\n";
  while (n > 0) {
    switch (state_) {
      case State::Off:
        return true;
      case State::Failed:
        return false;
      case State::Http: {
        const char c = static_cast<char>(*p++);
        --n;
        if (status_len_ < status_.size()) status_[status_len_++] = c;
        // After a mismatch a '\r' can itself begin the blank line: "\r\n\r" followed by another
        // '\r' sets the count to 1, not 0.
        if (c == kBlankLine[crlf_])
          ++crlf_;
        else
          crlf_ = c == '\r' ? 1 : 0;
        if (crlf_ == 4) {
          // "HTTP/1.1 101": only a switched connection carries frames.
          const bool switched = status_len_ == status_.size() && std::memcmp(status_.data(), "HTTP/", 5) == 0 &&
                                std::memcmp(status_.data() + 8, " 101", 4) == 0;
          state_ = switched ? State::Header : State::Off;
        }
        break;
      }
      case State::Header: {
        const std::size_t take = std::min(need_ - have_, n);
        std::memcpy(header_.data() + have_, p, take);
        have_ += take;
        p += take;
        n -= take;
        if (have_ < need_) break;
        const unsigned len7 = header_[1] & 0x7f;
        const bool masked = (header_[1] & 0x80) != 0;
        const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const std::size_t full = 2 + ext + (masked ? 4 : 0);
        // The first two bytes give the full header size, at most 2 + 8 + 4 = 14, which is what
        // header_ holds. An unmasked frame with length field 126 raises need_ from 2 to 4, and the
        // next pass appends at have_.
        if (need_ < full) {
          need_ = full;
          break;
        }
        std::uint64_t len = len7;
        if (ext > 0) {
          len = 0;
          for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | header_[2 + i];
        }
        if (len > max_frame_) {
          state_ = State::Failed;
          return false;
        }
        remaining_ = len;
        have_ = 0;
        need_ = 2;
        state_ = remaining_ > 0 ? State::Payload : State::Header;
        break;
      }
      case State::Payload: {
        // Compared in 64 bits, so a large remaining_ is not truncated where size_t is narrower.
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n));
        p += skip;
        n -= skip;
        remaining_ -= skip;
        if (remaining_ == 0) state_ = State::Header;
        break;
      }
    }
  }
  return state_ != State::Failed;
}

}  // namespace orvanta::gateway
