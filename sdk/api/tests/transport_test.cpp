// Transport behaviour against the fake server: connection reuse within one
// client family, cancellation, the no-progress limit and TLS verification.
#include "sdk/api/instance_info.hpp"
#include "sdk/api/tests/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace orvanta::api {
namespace {

namespace asio = boost::asio;
using testing::client_for;
using testing::run;
using testkit::TestServer;
using testkit::TestServerOptions;
using Json = nlohmann::json;

// A copied client uses the pool of its original, and a different token doesn't split the
// connection. Since run() makes a new io_context for each call, this also shows that a kept
// connection outlives the context of the request that opened it.
TEST(Transport, RequestsOfOneClientFamilyShareAConnection) {
  TestServer server;
  auto client = client_for(server.http_url());
  ApiClient copy = client;
  copy.token = "t";
  EXPECT_TRUE(run(fetch_instance_info(client)).has_value());
  EXPECT_TRUE(run(fetch_instance_info(copy)).has_value());
  // The call is expected to fail; the count below shows that an error reply leaves the connection
  // usable as well.
  EXPECT_TRUE(run(send_request(client, Method::Post, "/setup/check", JsonBody{"{}"})).has_value() == false);
  EXPECT_EQ(server.state()["accepts"], 1);

  // A client made separately has its own pool, so the server accepts a second connection.
  auto other = client_for(server.http_url());
  EXPECT_TRUE(run(fetch_instance_info(other)).has_value());
  EXPECT_EQ(server.state()["accepts"], 2);
}

// The requests are spawned before io.run(), so they wait together on the 50 ms reply. The handlers
// run on this one thread, which is why done is a plain int, and run() returns once the last of
// them has finished.
TEST(Transport, ConcurrentRequestsComplete) {
  TestServer server;
  server.script({{"path", "/api/v1/slow"}, {"status", 204}, {"delay_ms", 50}});
  auto client = client_for(server.http_url());
  asio::io_context io;
  int done = 0;
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(io, send_request(client, Method::Get, "/slow"), [&](std::exception_ptr e, Result<void, ClientError> r) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(r.has_value());
      ++done;
    });
  }
  io.run();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(server.requests().size(), 8u);
}

// A server whose "/hang" never answers, and a thread running the
// completions of the requests sent to it.
struct HangingServer {
  // The runner thread is already going when this body executes, but it has nothing to do until a
  // test posts work, so setting the script here comes early enough.
  HangingServer() { server.script({{"path", "/api/v1/hang"}, {"no_answer", true}}); }
  ~HangingServer() { stop(); }
  void stop() {
    // Dropping the guard lets io.run() return when no work is left. A request still pending keeps
    // it busy, so tests end their requests before the join. A second call does nothing, which
    // allows an explicit stop() before the destructor.
    work.reset();
    if (runner.joinable()) runner.join();
  }
  TestServer server;
  ApiClient client = client_for(server.http_url());
  asio::io_context io;
  // Without the guard, run() would find no work at the start and return before the first request
  // is posted.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Must stay the last member: members are initialised in declaration order, and the thread uses
  // io as soon as it starts.
  std::thread runner{[this] { io.run(); }};
};

TEST(Transport, CancelledRequestStopsAndClosesItsConnection) {
  HangingServer h;
  TestServer& server = h.server;
  auto& client = h.client;
  asio::io_context& io = h.io;
  asio::cancellation_signal cancel;
  std::promise<Result<void, ClientError>> outcome;
  // Spawning and emitting are both posted to io because a cancellation signal isn't thread-safe;
  // this way its slot is touched on the runner thread alone.
  asio::post(io, [&] {
    asio::co_spawn(io, send_request(client, Method::Get, "/hang"),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<void, ClientError> r) {
                     // An exception is turned into an error value, so the promise is fulfilled on
                     // this path too and the test doesn't wait in vain.
                     if (e) r = unexpected(ClientError::unreachable("exception"));
                     outcome.set_value(std::move(r));
                   }));
  });
  // The cancellation must hit a transfer in flight. Emitted earlier, it could end the request
  // before anything reached the server, and no disconnect would be counted.
  ASSERT_TRUE(server.wait_until([](const Json& s) { return s["requests"] == 1; }));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = future.get();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(server.wait_until([](const Json& s) { return s["disconnects"] == 1; }));
  EXPECT_EQ(client.http->active_transfers(), 0u);
  // The signal and the promise are declared after h and so are destroyed before it. Joining the
  // runner here keeps its thread from touching them once they are gone.
  h.stop();

  // The pool stays usable after a cancellation.
  EXPECT_TRUE(run(fetch_instance_info(client)).has_value());
}

// An owner about to destroy the context its completions run on closes it:
// a request still waiting ends at once, before the close returns, and one
// started afterwards never goes out; once reopened, requests go out again.
TEST(Transport, ClosingAContextEndsItsRequestsBeforeItGoes) {
  HangingServer h;
  TestServer& server = h.server;
  auto& client = h.client;
  asio::io_context& io = h.io;
  // The promise is shared because the completion handler runs after this lambda has returned. Path
  // and outcome are captured by value for the same reason, while io and client belong to h and
  // live longer.
  auto send = [&](const char* path) {
    auto outcome = std::make_shared<std::promise<Result<void, ClientError>>>();
    asio::post(io, [&, path, outcome] {
      asio::co_spawn(io, send_request(client, Method::Get, path), [outcome](std::exception_ptr e, Result<void, ClientError> r) {
        if (e) r = unexpected(ClientError::unreachable("exception"));
        outcome->set_value(std::move(r));
      });
    });
    return outcome->get_future();
  };

  auto waiting = send("/hang");
  // As in the cancellation test, the request must have arrived, so that the close meets a waiting
  // transfer.
  ASSERT_TRUE(server.wait_until([](const Json& s) { return s["requests"] == 1; }));
  close_http_context(io);
  // Checked straight after the close without waiting: the transfer must be over when
  // close_http_context returns, not some time later.
  EXPECT_EQ(client.http->active_transfers(), 0u);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());

  auto refused = send("/hang");
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(refused.get().has_value());
  // The count is still that of the first request, so the second one was refused on the client
  // side.
  EXPECT_EQ(server.requests().size(), 1u);

  reopen_http_context(&io);
  auto again = send("/hang");
  EXPECT_TRUE(server.wait_until([](const Json& s) { return s["requests"] == 2; }));
  // Ends the second hanging request, which would otherwise keep io busy and hold up the join in
  // the destructor of h.
  close_http_context(io);
  ASSERT_EQ(again.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  reopen_http_context(&io);
}

// The limit is cut to one second so that the test ends soon; the silent server then shows up as
// Unreachable, the same kind as a failed connection.
TEST(Transport, ServerThatNeverAnswersGivesUnreachable) {
  TestServer server;
  server.script({{"path", "/api/v1/instance"}, {"no_answer", true}});
  HttpOptions options;
  options.no_progress_timeout = std::chrono::seconds(1);
  auto r = run(fetch_instance_info(client_for(server.http_url(), options)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Unreachable);
}

// A hostile server on a local port: it answers every request with `head`
// and `body`, the body over and over until the client goes away when
// `endless` is set.
class RawServer {
 public:
  // The port in addr stays 0, so the system picks a free one, and getsockname reads it back for
  // url(). The thread starts last, when fd_ is listening and port_ is set, so a client can connect
  // as soon as the constructor returns.
  RawServer(std::string head, std::string body, bool endless)
      : head_(std::move(head)), body_(std::move(body)), endless_(endless) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no local port");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes a blocked accept4, whose failure ends serve(). The descriptor is closed
    // only after the join, since its number could be reused while the thread still works with it.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t body_bytes_sent() const { return sent_; }

 private:
  // Connections are served one after another, and each gets one reply before it is closed.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request head; it may arrive in several pieces, so
      // the search covers what has been gathered so far.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      bool open = send_all(c, head_, false);
      // The body goes out at least once if the head was sent. A failed send clears open, which is
      // the only way out of the loop when endless_ is set.
      do open = open && send_all(c, body_, true);
      while (open && endless_);
      ::close(c);
    }
  }
  bool send_all(int c, std::string_view bytes, bool body) {
    while (!bytes.empty()) {
      // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // departed client into an error return; without it, SIGPIPE would end the test process.
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      if (body) sent_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string head_, body_;
  bool endless_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test thread reads it while serve() may still be adding.
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Frames n bytes as one HTTP chunk: the size in hex, CRLF, the data, CRLF. For n = 65536 the size
// line is "10000", for n = 1 the result is "1\r\nx\r\n". The closing zero chunk is left to the
// caller.
std::string chunk_of(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'x') + "\r\n";
}

// The three cases cover the ways a reply body can be delimited: by length, by chunks and by
// closing. The server doesn't stop by itself, so the call returns only because the client gives up
// at 67108864 bytes, which is 64 MiB.
TEST(Transport, RepliesBeyondTheLimitFailAsUnreadableWithoutBeingHeld) {
  struct Case {
    const char* what;
    std::string head;
    std::string body;
  };
  // The first case is refused on its announced length: the body is never read.
  const Case cases[] = {
      {"announced gigabyte",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
       std::string(65536, ' ')},
      {"endless chunked body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk_of(65536)},
      {"endless body ended by closing",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
       std::string(65536, ' ')},
  };
  for (const auto& c : cases) {
    RawServer server(c.head, c.body, /*endless=*/true);
    auto r = run(fetch_instance_info(client_for(server.url())));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), ClientError::unreachable("Antwort nicht lesbar: Antwort länger als 67108864 Bytes"))
        << c.what << ": " << r.error().display();
    // The counter holds bytes handed to the system, not bytes the client read, so socket buffers
    // can raise it even when the body is ignored. A quarter of the limit leaves room for that.
    if (&c == &cases[0]) {
      EXPECT_LT(server.body_bytes_sent(), kMaxJsonReplyBytes / 4);
    }
  }
}

// The limit is inclusive and counts body data without chunk framing: 99999 + 1 bytes in two chunks
// fit into 100000 although size lines and CRLFs come on top, while 100000 + 1 fail.
TEST(Transport, ReplyLimitCountsEveryBodyByte) {
  constexpr std::size_t kLimit = 100000;
  struct Case {
    const char* what;
    std::string head;
    std::string body;
    bool fits;
  };
  auto sized = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"length at the limit", sized(kLimit), std::string(kLimit, 'x'), true},
      {"length one above", sized(kLimit + 1), std::string(kLimit + 1, 'x'), false},
      {"chunks up to the limit", chunked, chunk_of(kLimit - 1) + chunk_of(1) + "0\r\n\r\n", true},
      {"chunks one above", chunked, chunk_of(kLimit) + chunk_of(1) + "0\r\n\r\n", false},
  };
  auto pool = HttpPool::create();
  for (const auto& c : cases) {
    RawServer server(c.head, c.body, /*endless=*/false);
    // The request goes straight to the pool, where the limit can be set small and the too_large
    // flag is visible; fetch_instance_info above reports just a ClientError.
    HttpRequest request;
    request.url = server.url() + "/x";
    request.max_reply_bytes = kLimit;
    auto r = run(pool->send(request));
    ASSERT_EQ(r.has_value(), c.fits) << c.what;
    if (c.fits) {
      EXPECT_EQ(r->body, std::string(kLimit, 'x')) << c.what;
    } else {
      EXPECT_TRUE(r.error().too_large) << c.what;
      EXPECT_EQ(r.error().description, "Antwort länger als 100000 Bytes") << c.what;
    }
  }
}

// One TLS server is started for the whole suite and shared through the static pointer.
// with_test_root() reads its CA, so it may be called only between set-up and tear-down of the
// suite.
class TlsTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(TestServerOptions{.tls = true}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static HttpOptions with_test_root() {
    HttpOptions o;
    o.extra_root_pem = server_->ca_pem();
    return o;
  }
  static TestServer* server_;
};
TestServer* TlsTransport::server_ = nullptr;

// Both calls go to the same address and differ only in the extra root, so the failure of the
// second comes from the certificate check and not from the connection.
TEST_F(TlsTransport, SucceedsOnlyWithTheTestRoot) {
  auto trusted = run(fetch_instance_info(client_for(server_->https_url("localhost"), with_test_root())));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().display();
  EXPECT_EQ(trusted->name, "Testserver");

  auto untrusted = run(fetch_instance_info(client_for(server_->https_url("localhost"))));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), ClientError::Kind::Unreachable);
}

// The root is supplied, so the certificate chain verifies and the host name is what's left to
// fail.
TEST_F(TlsTransport, HostMismatchFails) {
  // The certificate names "localhost" only.
  auto r = run(fetch_instance_info(client_for(server_->https_url("127.0.0.1"), with_test_root())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Unreachable);
}

TEST_F(TlsTransport, HttpsToThePlainPortFailsAndTheServerGoesOn) {
  // The server is shared by the suite, so the probe count is compared with its earlier value and
  // not with a fixed number.
  auto before = server_->state()["tls_probes"].get<int>();
  auto r = run(fetch_instance_info(
      client_for("https://127.0.0.1:" + std::to_string(server_->port()), with_test_root())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Unreachable);
  EXPECT_EQ(server_->state()["tls_probes"].get<int>(), before + 1);
  EXPECT_TRUE(run(fetch_instance_info(client_for(server_->http_url()))).has_value());
}

}  // namespace
}  // namespace orvanta::api

namespace orvanta::api {
namespace {

// The client is made while the test root is in the defaults but used after they are restored, so
// options are taken over at creation. The last line makes a client after the restore, which must
// fail again for lack of the root.
TEST_F(TlsTransport, DefaultOptionsReachClientsMadeWithoutOptions) {
  HttpOptions saved = default_http_options();
  set_default_http_options(with_test_root());
  auto client = new_api_client(server_->https_url("localhost"));
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would pass the changed defaults on to later tests.
  set_default_http_options(saved);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(run(fetch_instance_info(*client)).has_value());
  EXPECT_FALSE(run(fetch_instance_info(*new_api_client(server_->https_url("localhost")))).has_value());
}

}  // namespace
}  // namespace orvanta::api
