// The single-frame size limit of the gateway connection.
//
// The WebSocket layer only bounds whole messages. `FrameLimitStream` sits
// between it and the transport (TCP or TLS), watches the bytes the client
// reads, and fails the read as soon as a frame header announces a payload
// above the limit, before any of that payload is buffered. It follows the
// server's side of the connection: first the HTTP reply to the upgrade, then
// a plain sequence of RFC 6455 frames.
#pragma once

#include "sdk/gateway/gateway.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace orvanta::gateway {

enum class FrameLimitError { frame_too_big = 1 };

const boost::system::error_category& frame_limit_category();
inline boost::system::error_code make_error_code(FrameLimitError e) {
  return {static_cast<int>(e), frame_limit_category()};
}

// Follows the byte stream a WebSocket client receives and tells when a frame
// header announces more than `max_frame` payload bytes. When the upgrade
// reply is not "101" it stops looking (the upgrade fails anyway).
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t max_frame) : max_frame_(max_frame) {}

  // False once a frame over the limit was announced (and from then on).
  bool feed(const unsigned char* p, std::size_t n);
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class State { Http, Header, Payload, Off, Failed };
  std::uint64_t max_frame_;
  State state_ = State::Http;
  // Upgrade reply: the start of its status line, and how much of the blank
  // line that ends the header block has been seen.
  std::array<char, 12> status_{};
  std::size_t status_len_ = 0;
  int crlf_ = 0;
  // Frame header being collected, and the payload still to pass by.
  std::array<unsigned char, 14> header_{};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::uint64_t remaining_ = 0;
};

template <class Next>
class FrameLimitStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
    requires std::is_constructible_v<Next, Args&&...>
  explicit FrameLimitStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, next_);
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    FrameLimitStream* s;
    MutableBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      const auto too_big = make_error_code(FrameLimitError::frame_too_big);
      if (!started) {
        started = true;
        if (s->scanner_.failed()) {
          boost::asio::post(s->next_.get_executor(),
                            [self = std::move(self), too_big]() mutable { self(too_big, 0); });
          return;
        }
        s->next_.async_read_some(buffers, std::move(self));
        return;
      }
      if (s->scanner_.failed()) return self.complete(too_big, 0);
      std::size_t left = n;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::mutable_buffer b = *it;
        std::size_t take = std::min(left, b.size());
        left -= take;
        if (!s->scanner_.feed(static_cast<const unsigned char*>(b.data()), take)) return self.complete(too_big, 0);
      }
      self.complete(ec, n);
    }
  };

  Next next_;
  FrameScanner scanner_{kMaxFrameBytes};
};

// Closing the WebSocket shuts the layers below down as usual.
template <class Next>
void teardown(boost::beast::role_type role, FrameLimitStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace orvanta::gateway

template <>
struct boost::system::is_error_code_enum<orvanta::gateway::FrameLimitError> : std::true_type {};
