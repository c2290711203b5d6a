/*
 * Answers DNS queries over loopback UDP by hand-built packets, so SRV lookups can be tested
 * without a real name server. The constructor binds a socket and starts a thread in run(), which
 * receives one datagram at a time, has reply() build the response and sends it back to the asker.
 * Tests change the mode and records from their own thread while that loop works, so mode_,
 * records_ and queries_ are touched under mutex_.
 */
#include "sdk/address/tests/fake_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvanta::testing {

namespace {

// DNS numbers go out high byte first: 8443 is 0x20FB and is written as 0x20, 0xFB.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Writes each label with its length in front and a zero byte at the end: "beta." becomes 4, b, e,
// t, a, 0. Empty labels are skipped, so "" and "." both give the single zero byte of the root
// name.
void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      out.push_back(static_cast<std::uint8_t>(dot - start));
      out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    }
    start = dot + 1;
  }
  out.push_back(0);
}

}  // namespace

FakeDns::FakeDns() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays zero, so the system picks a free one and tests can run side by side;
  // getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("fake DNS: bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses the bound socket at once.
  thread_ = std::thread([this] { run(); });
}

// The thread must have ended before the socket is closed, since run() still polls it.
FakeDns::~FakeDns() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void FakeDns::answer(std::vector<FakeSrv> records) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Answer;
  records_ = std::move(records);
}

void FakeDns::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

std::string FakeDns::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeDns::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void FakeDns::run() {
  std::uint8_t buf[1500];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets the loop see stop_ even when no query arrives.
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A DNS header is twelve bytes, and reply() starts reading right after it.
    if (n < 12) continue;
    auto out = reply(buf, static_cast<std::size_t>(n));
    if (!out.empty()) ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::vector<std::uint8_t> FakeDns::reply(const std::uint8_t* q, std::size_t n) {
  // Question: the name from byte 12 up to its terminating zero, then type and class.
  std::size_t i = 12;
  std::string name;
  while (i < n && q[i] != 0) {
    std::size_t l = q[i];
    if (i + 1 + l > n) return {};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + i + 1), l);
    i += 1 + l;
  }
  name += '.';
  std::size_t question_end = i + 5;  // zero byte, type, class
  if (question_end > n) return {};

  // The name is recorded before the mode is looked at, so a silent server still shows what it was
  // asked.
  std::lock_guard lock(mutex_);
  queries_.push_back(name);
  if (mode_ == Mode::Silent) return {};

  // Copying the query keeps its ID and question, by which the resolver matches the reply.
  std::vector<std::uint8_t> out(q, q + question_end);
  out[2] = 0x81;  // response, recursion desired
  // 0x80 says recursion is available; 0x83 adds response code 3, the name error.
  out[3] = mode_ == Mode::NameError ? 0x83 : 0x80;
  out[6] = out[7] = 0;
  out[8] = out[9] = out[10] = out[11] = 0;  // no authority or additional records
  if (mode_ == Mode::Answer) {
    out[7] = static_cast<std::uint8_t>(records_.size());
    for (const auto& r : records_) {
      put16(out, 0xc00c);  // pointer to the question's name
      put16(out, 33);      // SRV
      put16(out, 1);       // IN
      put16(out, 0);
      put16(out, 60);  // TTL
      // Built apart because its length goes in front: "Alpha." takes 6 bytes of numbers and 7 of
      // name, so 13.
      std::vector<std::uint8_t> data;
      put16(data, r.priority);
      put16(data, r.weight);
      put16(data, r.port);
      put_name(data, r.target);
      put16(out, static_cast<std::uint16_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
    }
  }
  return out;
}

}  // namespace orvanta::testing
