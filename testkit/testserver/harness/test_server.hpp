// Starts build/bin/orvanta-testserver as a child process for one test and
// talks to its control API. The child ends with this object (and with the
// test process, because it exits when its standard input closes).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvanta::testkit {

struct TestServerOptions {
  std::string base_path;                 // e.g. "/team"; empty: API at /api/v1
  bool tls = false;                      // also serve TLS with a freshly generated test CA
  std::vector<std::string> tls_hosts;    // names in the server certificate (default "localhost")
  std::optional<nlohmann::json> seed;    // written to a temporary seed file
  std::vector<std::string> extra_args;
  // Keep the server's data in this file (--state), so that restart() finds
  // it again.
  std::string state_file;
};

class TestServer {
 public:
  // Throws std::runtime_error when the server does not start.
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  std::optional<uint16_t> tls_port() const { return tls_port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& base_path() const { return base_path_; }
  // "http://127.0.0.1:<port><base path>"
  std::string http_url() const;
  // "https://<host>:<tls port><base path>"
  std::string https_url(const std::string& host = "localhost") const;

  // Control API. Each call uses its own short connection to the control port.
  // Ends the server and starts it again with the same options on the same
  // API port: the clients' connections drop and they reconnect to the same
  // address. Data survives only with a state file; a TLS server makes a new
  // certificate authority. Throws like the constructor.
  void restart();

  nlohmann::json control(const std::string& method, const std::string& target,
                         const std::optional<nlohmann::json>& body = std::nullopt);
  nlohmann::json state() { return control("GET", "/state"); }
  nlohmann::json requests(uint64_t since = 0);
  void clear_requests() { control("DELETE", "/requests"); }
  // Adds a scripted reply (see README: method, path, status, body, headers,
  // delay_ms, no_answer, close, times); returns its id.
  uint64_t script(const nlohmann::json& route);
  void clear_scripts() { control("DELETE", "/routes"); }
  void reset() { control("POST", "/reset"); }
  void put_seed(const nlohmann::json& seed) { control("PUT", "/seed", seed); }

  // Polls the server state until `done` holds or `limit` passes.
  bool wait_until(const std::function<bool(const nlohmann::json& state)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void spawn(std::vector<std::string> args);
  void stop();

  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
  std::optional<uint16_t> tls_port_;
  std::string ca_pem_;
  std::string base_path_;
  std::string seed_file_;
};

}  // namespace orvanta::testkit
