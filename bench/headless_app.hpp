// orvanta-headless as the benchmarks that drive it start it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "testkit/headless/harness/headless_process.hpp"

namespace orvanta::bench {

// A fresh home of its own in the temporary folder, named after `name`.
inline std::filesystem::path fresh_home(const std::string& name) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("orvanta-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  return home;
}

// The program (the one ORVANTA_BENCH_HEADLESS names, else this build's) in
// `home`, logged in to the server at `server_url` as alice, with channel 10's
// newest messages read.
inline std::unique_ptr<testkit::HeadlessProcess> logged_in_headless(const std::filesystem::path& home,
                                                                   const std::string& server_url) {
  testkit::HeadlessOptions options{.home = home};
  if (const char* other = std::getenv("ORVANTA_BENCH_HEADLESS")) options.binary = other;
  auto app = std::make_unique<testkit::HeadlessProcess>(options);
  app->call("connect", {{"serverUrl", server_url}, {"username", "alice"}, {"password", "pw"},
                        {"register", false}, {"remember", false}});
  app->call("fetch_messages", {{"instance", 1}, {"channel", 10}});
  return app;
}

}  // namespace orvanta::bench
