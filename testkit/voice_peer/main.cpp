// orvanta-voice-peer: joins a voice channel of a server as a headless member,
// sends a number of audio frames 20 ms apart, listens for a moment, and
// prints one JSON line: {"user", "participant", "epoch", "received"}.
//
//   orvanta-voice-peer --url http://127.0.0.1:PORT --token TOKEN --channel ID
//                      [--frames N] [--listen-ms MS]
#include "testkit/voice_peer/voice_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <string>

namespace asio = boost::asio;
using orvanta::testkit::VoicePeer;
using orvanta::testkit::VoicePeerOptions;

namespace {

// Exit status 2 marks bad arguments; run() returns 1 when joining or reaching the group fails.
int usage() {
  std::cerr << "usage: orvanta-voice-peer --url URL --token TOKEN --channel ID [--frames N] [--listen-ms MS]\n";
  return 2;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The parameters are taken by value, so the coroutine frame owns them across every suspension.
asio::awaitable<int> run(VoicePeerOptions options, int frames, int listen_ms) {
  auto joining = VoicePeer::join(options);
  auto joined = co_await std::move(joining);
  if (!joined) {
    std::cerr << "orvanta-voice-peer: " << joined.error() << "\n";
    co_return 1;
  }
  auto peer = *joined;
  // The wait counts nominal 10 ms sleeps, not clock time: it gives up once waited reaches 10010,
  // after 1001 sleeps, so slightly over ten seconds.
  for (int waited = 0; !(peer->linked() && peer->in_group()); waited += 10) {
    if (peer->failure() || waited > 10'000) {
      // On a plain timeout the peer has recorded no failure, so the fallback text is printed
      // instead.
      std::cerr << "orvanta-voice-peer: " << peer->failure().value_or("keine Sprachgruppe") << "\n";
      peer->close();
      co_return 1;
    }
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < frames; ++i) {
    // The view passed to send_audio points into this string, which must stay alive until the send
    // has been awaited.
    const std::string payload = "frame " + std::to_string(i);
    auto sending = peer->send_audio(
        orvanta::e2ee::BytesView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    auto sent = co_await std::move(sending);
    // A failed send is only reported; the remaining frames still go out and the exit status stays
    // 0.
    if (!sent) std::cerr << "orvanta-voice-peer: " << sent.error() << "\n";
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  co_await sleep_for(std::chrono::milliseconds(listen_ms));
  // Standard output carries only this line, since diagnostics go to stderr, and the values are
  // read before the peer leaves.
  std::cout << "{\"user\":" << peer->user() << ",\"participant\":" << peer->participant()
            << ",\"epoch\":" << peer->epoch() << ",\"received\":" << peer->received().size() << "}" << std::endl;
  auto leaving = peer->leave();
  co_await std::move(leaving);
  peer->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  VoicePeerOptions options;
  int frames = 0, listen_ms = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes a value, so a trailing name without one is rejected.
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    try {
      if (a == "--url") options.base_url = v;
      else if (a == "--token") options.token = v;
      else if (a == "--channel") options.channel = std::stoull(v);
      else if (a == "--frames") frames = std::stoi(v);
      else if (a == "--listen-ms") listen_ms = std::stoi(v);
      else return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  // Channel 0 doubles as "not given", so passing --channel 0 also ends in the usage text.
  if (options.base_url.empty() || options.token.empty() || options.channel == 0) return usage();
  asio::io_context io;
  // The future carries the result of run() or its exception, which get() rethrows. This thread
  // also drives io, so it must poll the future between handlers; blocking on it would stall the
  // coroutine.
  auto done = asio::co_spawn(io, run(options, frames, listen_ms), asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  return done.get();
}
