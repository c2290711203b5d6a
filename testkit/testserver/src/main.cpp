// orvanta-testserver: a fake community server on 127.0.0.1 for end-to-end
// tests. See README.md beside this folder for the options and control API.
#include "testkit/testserver/src/gateway.hpp"
#include "testkit/testserver/src/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include <fstream>
#include <iostream>
#include <unistd.h>

using namespace orvanta::testserver;

namespace {

int usage() {
  std::cerr << "usage: orvanta-testserver [--base-path P] [--port N] [--seed FILE] [--state FILE] [--tls] [--tls-host NAME]... "
               "[--exit-on-stdin-eof]\n";
  return 2;
}

std::string normalise_base(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string seed_path;
  bool exit_on_eof = false;
  bool hosts_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a);
      return argv[++i];
    };
    try {
      if (a == "--base-path") options.base_path = normalise_base(next());
      else if (a == "--port") options.port = static_cast<uint16_t>(std::stoi(next()));
      else if (a == "--seed") seed_path = next();
      else if (a == "--state") options.state_file = next();
      else if (a == "--tls") options.tls = true;
      else if (a == "--tls-host") {
        if (!hosts_given) options.tls_hosts.clear();
        hosts_given = true;
        options.tls_hosts.push_back(next());
      } else if (a == "--exit-on-stdin-eof") exit_on_eof = true;
      else return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }

  State state;
  if (!seed_path.empty()) {
    try {
      std::ifstream in(seed_path);
      if (!in) throw std::runtime_error("cannot open " + seed_path);
      state.load_seed(Json::parse(in));
    } catch (const std::exception& e) {
      std::cerr << "testserver: seed: " << e.what() << "\n";
      return 1;
    }
  }
  // A server started again on its state file goes on where it stopped; the
  // seed only sets up a server that has none yet.
  if (!options.state_file.empty()) {
    try {
      if (!load_state_file(state, options.state_file)) save_state_file(state, options.state_file);
    } catch (const std::exception& e) {
      std::cerr << "testserver: state: " << e.what() << "\n";
      return 1;
    }
  }

  asio::io_context io;
  Server server(io, options, std::move(state));
  Json info;
  try {
    info = server.start();
  } catch (const std::exception& e) {
    std::cerr << "testserver: " << e.what() << "\n";
    return 1;
  }
  info["pid"] = static_cast<long>(getpid());
  std::cout << info.dump() << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::optional<asio::posix::stream_descriptor> in;
  char sink[256];
  std::function<void(boost::system::error_code, size_t)> on_read;
  if (exit_on_eof) {
    in.emplace(io, ::dup(0));
    on_read = [&](boost::system::error_code ec, size_t) {
      if (ec) {
        io.stop();
        return;
      }
      in->async_read_some(asio::buffer(sink), on_read);
    };
    in->async_read_some(asio::buffer(sink), on_read);
  }
  io.run();
  // The gateway's live sessions hold queues bound to `io`, and the hub that
  // lists them outlives main: they go while `io` is still there.
  gateway_hub().sessions.clear();
  return 0;
}
