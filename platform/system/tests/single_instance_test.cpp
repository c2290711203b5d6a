/*
 * Tests the rule that one program instance serves a folder and later starts hand it their
 * arguments over a Unix socket. The codec tests check the message format alone; the others call
 * acquire_instance on a temporary folder, which yields either an InstanceServer for the first
 * start or a bool for a later one. Received argument lists land in an Inbox that the test thread
 * waits on. Raw sockets stand in for crashed programs and broken senders.
 */
#include "platform/system/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fs = std::filesystem;
using namespace orvanta::platform::system;

namespace {

// Gives each test its own folder, so the sockets of different tests never meet; the folder goes
// with all its content at the end of the test.
struct TempDir {
  TempDir() {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvanta-si-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Gathers the argument lists the server passes on; wait_for gives up after 10 s and accepts more
// than n, so exact counts are checked separately.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  void push(std::vector<std::string> a) {
    std::lock_guard l(mu);
    got.push_back(std::move(a));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// Null stands both for an error and for having handed over to a running instance, so callers only
// learn whether they became first.
std::unique_ptr<InstanceServer> become_first(const fs::path& dir) {
  auto r = acquire_instance(dir, {"prog"});
  if (!r || !std::holds_alternative<std::unique_ptr<InstanceServer>>(*r)) return nullptr;
  return std::move(std::get<std::unique_ptr<InstanceServer>>(*r));
}

}  // namespace

TEST(HandOverCodec, RoundTripsArgumentLists) {
  // An empty list and a list with one empty text must stay distinct, and a zero byte inside a text
  // must survive.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"/usr/bin/orvanta", "orvanta://join/host/CODE"},
      {std::string("a\0b", 3), "ü", std::string(1000, 'x')},
  };
  for (const auto& args : cases) {
    std::string msg = encode_hand_over(args);
    // The first four bytes stand before the body and are not part of what decode_hand_over reads.
    auto back = decode_hand_over(std::string_view(msg).substr(4));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, args);
  }
}

TEST(HandOverCodec, RefusesMalformedBodies) {
  const std::vector<std::string> bad = {
      std::string("\0\0", 2),                  // length cut short
      std::string("\0\0\0\5abc", 7),           // text shorter than its length
      std::string("\xff\xff\xff\xff", 4),      // length beyond the message
      std::string(kMaxHandOverBytes + 1, 'a'), // too large
  };
  for (const auto& body : bad) EXPECT_FALSE(decode_hand_over(body)) << body.size();
}

TEST(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
  TempDir tmp;
  auto dir = tmp.path / "inst";
  auto first = become_first(dir);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The folder did not exist before, so this mode is the one acquire_instance gave it: the owner
  // alone may enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Inbox inbox;
  first->start([&](std::vector<std::string> a) { inbox.push(std::move(a)); });
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"orvanta", "orvanta://join/host/CODE"}, {"orvanta"}}) {
    auto second = acquire_instance(dir, args);
    ASSERT_TRUE(second) << second.error();
    // The bool alternative means that the arguments were handed over and this start did not become
    // the server.
    EXPECT_TRUE(std::holds_alternative<bool>(*second));
  }
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0], (std::vector<std::string>{"orvanta", "orvanta://join/host/CODE"}));
  EXPECT_EQ(inbox.got[1], (std::vector<std::string>{"orvanta"}));
}

TEST(SingleInstance, ReleasedOrStaleSocketLetsTheNextStartBeFirst) {
  TempDir tmp;
  auto dir = tmp.path / "inst";
  auto first = become_first(dir);
  ASSERT_TRUE(first);
  // The object stays alive here, so the next start can only succeed if release itself gives up the
  // socket.
  first->release();  // as before a restart
  auto again = become_first(dir);
  ASSERT_TRUE(again);
  // A socket file nobody listens on (a crashed program) is replaced.
  const auto path = again->socket_path();
  // Destroying the server frees the path, which the bind below needs, since bind fails on an
  // existing file.
  again.reset();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Closing a bound Unix socket leaves its file behind, which is just the state a crash leaves.
  ASSERT_TRUE(fs::exists(path));
  EXPECT_TRUE(become_first(dir));
}

TEST(SingleInstance, RefusesAFolderOthersMayEnter) {
  TempDir tmp;
  auto dir = tmp.path / "open";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  auto r = acquire_instance(dir, {"prog"});
  EXPECT_FALSE(r);
  // A plain file where the folder should be is refused too.
  auto file = tmp.path / "file";
  std::fclose(std::fopen(file.c_str(), "w"));
  EXPECT_FALSE(acquire_instance(file, {"prog"}));
}

TEST(SingleInstance, OversizedOrBrokenMessagesAreDroppedAndServingGoesOn) {
  TempDir tmp;
  auto dir = tmp.path / "inst";
  auto first = become_first(dir);
  ASSERT_TRUE(first);
  Inbox inbox;
  first->start([&](std::vector<std::string> a) { inbox.push(std::move(a)); });
  // The first message announces 0x7fffffff bytes and sends none; the second announces 3 and sends
  // 2.
  for (std::string raw : {std::string("\x7f\xff\xff\xff", 4), std::string("\0\0\0\3\0\0", 6)}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first->socket_path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    ::shutdown(fd, SHUT_WR);
    char c;
    // End of stream or an error both pass; only a byte from the server would fail.
    EXPECT_LE(::read(fd, &c, 1), 0);  // no acknowledgement
    ::close(fd);
  }
  auto ok = acquire_instance(dir, {"prog", "x"});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(inbox.wait_for(1));
  // Just the good message arrived: neither broken one reached the callback, and neither stopped
  // the server from answering the next client.
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0], (std::vector<std::string>{"prog", "x"}));
}
