// The gateway client over a real loopback connection. An in-process server
// (Beast for the upgrade and handshake) pushes ready-made dispatch frames as
// fast as the socket takes them; the client's gateway task reads every
// frame, decodes it and queues it to a consumer that takes each event at
// once.
//
// BM_GatewayDispatch: frames decoded and queued per second (items/s) for a
//   small event (member_left) and a chat message (message_created).
// BM_HeartbeatLateness: a 10 ms heartbeat interval for two seconds, idle
//   (arg 0) or under that full load (arg 1); the server notes when each
//   heartbeat arrives against its schedule (ready + k * interval) and the
//   counters give the mean, 99th percentile and worst lateness in
//   microseconds, the number of heartbeats and the frames per second.
#include <benchmark/benchmark.h>

#include "sdk/gateway/gateway.hpp"
#include "testkit/fake_gateway/fake_gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvanta;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using testkit::ServerWs;

std::string event_json(std::uint64_t i, bool chat) {
  const std::string n = std::to_string(i);
  if (!chat) return R"({"type":"member_left","user":)" + n + "}";
  return R"({"type":"message_created","message":)" + n + R"(,"channel":12,"author":)" + std::to_string(i % 50) +
         R"(,"body":{"kind":"plaintext","data":"Nachricht Nummer )" + n +
         R"( mit etwas Text, wie ein Chat ihn hat."},"attachments":[],"timestamp_ms":1700000000000,"mentions":[3],"mention_everyone":false})";
}

// One unmasked text frame as a server puts it on the wire.
std::string frame_text(const std::string& text) {
  std::string out(1, static_cast<char>(0x81));
  if (text.size() < 126) {
    out.push_back(static_cast<char>(text.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<char>(text.size() >> 8));
    out.push_back(static_cast<char>(text.size() & 0xff));
  }
  return out + text;
}

// `count` dispatch frames, back to back.
std::string frame_batch(std::size_t count, bool chat) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += frame_text(R"({"op":"dispatch","d":{"seq":)" + std::to_string(i + 1) + R"(,"event":)" +
                      event_json(i, chat) + "}}");
  return out;
}

// One server, one client session, two runtime threads.
class Loopback {
 public:
  explicit Loopback(unsigned interval_ms)
      : work_(io_.get_executor()),
        server_strand_(asio::make_strand(io_)),
        server_(server_strand_, [this, interval_ms](ServerWs& ws) { return serve(ws, interval_ms); }) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto r = asio::co_spawn(io_, gateway::connect_gateway(server_.client(), gateway::kDefaultIntents), asio::use_future)
                 .get();
    if (r) session_ = std::move(*r);
    error = r ? "" : r.error().display();
  }
  ~Loopback() {
    session_.reset();
    asio::post(server_strand_, [this] {
      beast::error_code ignored;
      if (ws_) beast::get_lowest_layer(*ws_).socket().close(ignored);
    });
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Pushes the batch and waits until the client has taken every event of it.
  bool push_and_consume(const std::string& batch, std::size_t count) {
    asio::co_spawn(server_strand_, push(batch), asio::detached);
    return asio::co_spawn(io_, consume(count), asio::use_future).get();
  }

  std::vector<double> lateness_us(std::chrono::milliseconds interval) {
    std::lock_guard lock(m_);
    std::vector<double> out;
    for (std::size_t k = 0; k < beats_.size(); ++k) {
      auto due = ready_at_ + (k + 1) * interval;
      out.push_back(std::chrono::duration<double, std::micro>(beats_[k] - due).count());
    }
    return out;
  }

  std::string error;

 private:
  // Runs on the server's strand while the connection lasts.
  asio::awaitable<void> serve(ServerWs& ws, unsigned interval_ms) {
    ws_ = &ws;
    co_await answer(interval_ms);
    ws_ = nullptr;
  }

  asio::awaitable<void> answer(unsigned interval_ms) {
    beast::error_code ec;
    co_await testkit::send_text(*ws_, testkit::gateway_hello(interval_ms));
    beast::flat_buffer identify;
    co_await ws_->async_read(identify, asio::redirect_error(asio::use_awaitable, ec));
    const std::string ready = testkit::gateway_ready();
    {
      std::lock_guard lock(m_);
      ready_at_ = Clock::now();
    }
    co_await ws_->async_write(asio::buffer(ready), asio::redirect_error(asio::use_awaitable, ec));
    // Every heartbeat is noted and answered with heartbeat_ack.
    static const std::string kAck = frame_text(R"({"op":"heartbeat_ack"})");
    for (;;) {
      beast::flat_buffer buffer;
      co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto now = Clock::now();
      {
        std::lock_guard lock(m_);
        beats_.push_back(now);
      }
      write(&kAck);
    }
  }

  asio::awaitable<void> push(const std::string& batch) {
    write(&batch);
    co_return;
  }

  // After the handshake the server writes raw frame bytes, one buffer after
  // the other (runs on the server's strand).
  void write(const std::string* bytes) {
    pending_.push_back(bytes);
    if (pending_.size() == 1) asio::co_spawn(server_strand_, drain_writes(), asio::detached);
  }
  asio::awaitable<void> drain_writes() {
    beast::error_code ec;
    while (!pending_.empty() && !ec) {
      co_await asio::async_write(beast::get_lowest_layer(*ws_).socket(), asio::buffer(*pending_.front()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      pending_.pop_front();
    }
    pending_.clear();
  }

  asio::awaitable<bool> consume(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto e = co_await session_->events.receive();
      if (!e || !std::holds_alternative<gateway::gateway_event::Dispatch>(*e)) co_return false;
    }
    co_return true;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> server_strand_;
  testkit::FakeGateway server_;
  ServerWs* ws_ = nullptr;  // the server's end of the connection while it lasts
  std::deque<const std::string*> pending_;
  std::optional<gateway::GatewaySession> session_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  Clock::time_point ready_at_;
  std::vector<Clock::time_point> beats_;
};

constexpr std::size_t kBatch = 10'000;

void BM_GatewayDispatch(benchmark::State& state) {
  const bool chat = state.range(0) != 0;
  const std::string batch = frame_batch(kBatch, chat);
  Loopback loop(60'000);
  if (!loop.error.empty()) {
    state.SkipWithError(loop.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!loop.push_and_consume(batch, kBatch)) {
      state.SkipWithError("connection ended");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
  state.SetLabel(chat ? "message_created" : "member_left");
}
BENCHMARK(BM_GatewayDispatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeartbeatLateness(benchmark::State& state) {
  const bool loaded = state.range(0) != 0;
  constexpr auto kInterval = std::chrono::milliseconds(10);
  constexpr auto kRun = std::chrono::seconds(2);
  const std::string batch = frame_batch(1'000, true);
  std::size_t frames = 0;
  std::vector<double> late;
  for (auto _ : state) {
    Loopback loop(static_cast<unsigned>(kInterval.count()));
    if (!loop.error.empty()) {
      state.SkipWithError(loop.error.c_str());
      return;
    }
    const auto end = Clock::now() + kRun;
    while (Clock::now() < end) {
      if (loaded) {
        if (!loop.push_and_consume(batch, 1'000)) {
          state.SkipWithError("connection ended");
          return;
        }
        frames += 1'000;
      } else {
        std::this_thread::sleep_for(kInterval);
      }
    }
    late = loop.lateness_us(kInterval);
  }
  if (late.empty()) return;
  std::vector<double> sorted = late;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : late) sum += v;
  state.counters["beats"] = static_cast<double>(late.size());
  state.counters["late_mean_us"] = sum / static_cast<double>(late.size());
  state.counters["late_p99_us"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  state.counters["late_max_us"] = sorted.back();
  state.counters["frames_per_s"] =
      static_cast<double>(frames) / std::chrono::duration<double>(kRun).count();
  state.SetLabel(loaded ? "under load" : "idle");
}
BENCHMARK(BM_HeartbeatLateness)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
