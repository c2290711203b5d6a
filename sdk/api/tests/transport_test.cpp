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

TEST(Transport, RequestsOfOneClientFamilyShareAConnection) {
  TestServer server;
  auto client = client_for(server.http_url());
  ApiClient copy = client;
  copy.token = "t";
  EXPECT_TRUE(run(fetch_instance_info(client)).has_value());
  EXPECT_TRUE(run(fetch_instance_info(copy)).has_value());
  EXPECT_TRUE(run(send_request(client, Method::Post, "/setup/check", JsonBody{"{}"})).has_value() == false);
  EXPECT_EQ(server.state()["accepts"], 1);

  auto other = client_for(server.http_url());
  EXPECT_TRUE(run(fetch_instance_info(other)).has_value());
  EXPECT_EQ(server.state()["accepts"], 2);
}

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

TEST(Transport, CancelledRequestStopsAndClosesItsConnection) {
  TestServer server;
  server.script({{"path", "/api/v1/hang"}, {"no_answer", true}});
  auto client = client_for(server.http_url());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  asio::cancellation_signal cancel;
  std::promise<Result<void, ClientError>> outcome;
  asio::post(io, [&] {
    asio::co_spawn(io, send_request(client, Method::Get, "/hang"),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<void, ClientError> r) {
                     if (e) r = unexpected(ClientError::unreachable("exception"));
                     outcome.set_value(std::move(r));
                   }));
  });
  ASSERT_TRUE(server.wait_until([](const Json& s) { return s["requests"] == 1; }));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = future.get();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(server.wait_until([](const Json& s) { return s["disconnects"] == 1; }));
  EXPECT_EQ(client.http->active_transfers(), 0u);
  work.reset();
  runner.join();

  // The pool stays usable after a cancellation.
  EXPECT_TRUE(run(fetch_instance_info(client)).has_value());
}

TEST(Transport, ServerThatNeverAnswersGivesUnreachable) {
  TestServer server;
  server.script({{"path", "/api/v1/instance"}, {"no_answer", true}});
  HttpOptions options;
  options.no_progress_timeout = std::chrono::seconds(1);
  auto r = run(fetch_instance_info(client_for(server.http_url(), options)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Unreachable);
}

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

TEST_F(TlsTransport, SucceedsOnlyWithTheTestRoot) {
  auto trusted = run(fetch_instance_info(client_for(server_->https_url("localhost"), with_test_root())));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().display();
  EXPECT_EQ(trusted->name, "Testserver");

  auto untrusted = run(fetch_instance_info(client_for(server_->https_url("localhost"))));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), ClientError::Kind::Unreachable);
}

TEST_F(TlsTransport, HostMismatchFails) {
  // The certificate names "localhost" only.
  auto r = run(fetch_instance_info(client_for(server_->https_url("127.0.0.1"), with_test_root())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Unreachable);
}

TEST_F(TlsTransport, HttpsToThePlainPortFailsAndTheServerGoesOn) {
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

TEST_F(TlsTransport, DefaultOptionsReachClientsMadeWithoutOptions) {
  HttpOptions saved = default_http_options();
  set_default_http_options(with_test_root());
  auto client = new_api_client(server_->https_url("localhost"));
  set_default_http_options(saved);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(run(fetch_instance_info(*client)).has_value());
  EXPECT_FALSE(run(fetch_instance_info(*new_api_client(server_->https_url("localhost")))).has_value());
}

}  // namespace
}  // namespace orvanta::api
