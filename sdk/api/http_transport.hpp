// HTTP transport over libcurl, driven by Boost.Asio.
//
// An `HttpPool` owns one curl multi handle, and with it one connection cache:
// requests sent through the same pool reuse its open connections. All pools
// run on one internal transport thread; callers await requests from any
// executor and are resumed on their own executor. Cancelling the awaiting
// operation (per-operation cancellation) removes the transfer at once, which
// closes its connection.
#pragma once

#include "core/byte_source.hpp"
#include "core/result.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::api {

// The largest JSON reply the client reads.
inline constexpr std::size_t kMaxJsonReplyBytes = std::size_t{64} << 20;

// A request body that is read in blocks while it is sent, so that a large
// body is never copied into one string. The transport may read it more than
// once (after `rewind`) when it has to resend the request.
using BodySource = ByteSource;

// Where the body of a 2xx reply goes instead of into memory. Called on the
// transport thread, block by block.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next bytes; false stops the transfer as failed.
  virtual bool write(const char* data, std::size_t size) = 0;
  // Why the last write failed, for the failure's description.
  virtual std::string failure() const = 0;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE, ...
  std::string url;             // absolute http:// or https:// URL
  std::vector<std::pair<std::string, std::string>> headers;
  // Header names whose values must never appear in diagnostics.
  std::vector<std::string> sensitive_headers;
  std::optional<std::string> body;  // absent: no body, no content type
  // Used instead of `body` when set.
  std::shared_ptr<BodySource> body_source;
  // When set, the body of a 2xx reply is handed here and the response's
  // `body` stays empty; other replies are still read into memory.
  std::shared_ptr<BodySink> body_sink;
  // Most reply body bytes held in memory or handed to the sink; a longer
  // reply fails as too large, as soon as its announced length or its bytes
  // so far exceed this.
  std::size_t max_reply_bytes = kMaxJsonReplyBytes;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string effective_url;  // the URL that answered
};

// A failure of the transport: the request could not be built or sent, or no
// complete reply arrived. `description` is for people; it never holds the
// values of sensitive headers.
struct HttpFailure {
  std::string description;
  bool cancelled = false;
  // The reply was longer than the request's max_reply_bytes.
  bool too_large = false;
};

using HttpResult = Result<HttpResponse, HttpFailure>;

struct HttpOptions {
  // Upper bound for establishing a connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer that moves no byte for this long fails (whole seconds, at
  // least 1). Guards against servers that accept and never answer.
  std::chrono::seconds no_progress_timeout{60};
  // Tests only: an additional trusted root certificate (PEM) on top of the
  // system roots.
  std::string extra_root_pem;
};

class HttpPool : public std::enable_shared_from_this<HttpPool> {
 public:
  static std::shared_ptr<HttpPool> create(HttpOptions options = {});
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  const HttpOptions& options() const { return options_; }

  // Sends one request; completes with the whole reply or a failure. The
  // completion runs on the handler's associated executor.
  template <class CompletionToken>
  auto async_send(HttpRequest request, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(HttpResult)>(
        [self = shared_from_this()](auto handler, HttpRequest req) mutable {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, self->default_executor());
          self->start(std::move(req), std::move(ex), slot,
                      boost::asio::any_completion_handler<void(HttpResult)>(std::move(handler)));
        },
        token, std::move(request));
  }

  boost::asio::awaitable<HttpResult> send(HttpRequest request);

  // Number of transfers currently running in this pool (for tests).
  std::size_t active_transfers() const;

  struct Engine;

 private:
  explicit HttpPool(HttpOptions options);
  boost::asio::any_io_executor default_executor() const;
  void start(HttpRequest request, boost::asio::any_io_executor executor, boost::asio::cancellation_slot slot,
             boost::asio::any_completion_handler<void(HttpResult)> handler);

  HttpOptions options_;
  std::shared_ptr<Engine> engine_;
};

// For the owner of an execution context about to stop it and destroy it:
// every transfer whose completion would run there ends with a cancellation
// posted to the context before this returns, and transfers started for it
// afterwards fail at once, until `reopen_http_context`. Without this a
// transfer still running would later post its completion into freed memory.
void close_http_context(boost::asio::execution_context& context);
// Forgets the closing once the context is gone, by its address alone (a
// context made later may have the same one).
void reopen_http_context(const boost::asio::execution_context* context);

// Whether `url` is an absolute http(s) URL that can be sent as it stands
// (no white space or control characters, a host present).
bool url_parses(std::string_view url);

// Checks a header value as it may be written on the wire: bytes below 32
// other than tab, and the byte 127, are refused.
bool valid_header_value(std::string_view value);
// Header names are RFC 9110 tokens.
bool valid_header_name(std::string_view name);

}  // namespace orvanta::api
