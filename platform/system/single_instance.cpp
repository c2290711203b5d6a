/*
 * Lets the first start of a program listen on a Unix stream socket and turns a later start into a
 * message to it. acquire_instance checks the folder, tries to deliver the arguments and binds only
 * when nobody answers. The InstanceServer it returns accepts on one background thread, one client
 * at a time. Both sides share one format, a total length followed by length-prefixed arguments,
 * and the receiver answers with the single byte 'k'. The thread polls a pipe beside the socket;
 * release writes to that pipe, joins the thread and only then closes the descriptors.
 */
#include "platform/system/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace orvanta::platform::system {

namespace {

// Reads errno at the time of the call, so nothing that may change it can run between the failing
// call and this one.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Takes unsigned bytes because a signed 0x80 or above would be sign-extended into the higher bits.
// The caller guarantees four readable bytes.
std::uint32_t get_u32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

// A stream may deliver a message in pieces, so this reads until n bytes are there. False means end
// of stream, an error or an expired timeout, and the buffer may then be partly filled.
bool read_all(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // With MSG_NOSIGNAL a peer that has closed gives an EPIPE error instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The comparison is >= because the terminating zero must fit too; the copy below includes it.
  if (s.size() >= sizeof addr.sun_path) return unexpected(std::string("Socketpfad zu lang: ") + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Creates the folder with 0700, or checks an existing one: ours, a real
// folder, and closed to group and others.
Result<void, std::string> private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(errno_text("mkdir"));
  // lstat does not follow links, so a symbolic link in the folder's place fails the S_ISDIR test
  // even when it points to a proper folder.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return unexpected(errno_text("lstat"));
  if (!S_ISDIR(st.st_mode)) return unexpected(std::string("kein Ordner: ") + dir.string());
  if (st.st_uid != ::getuid()) return unexpected(std::string("fremder Ordner: ") + dir.string());
  // Masks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) return unexpected(std::string("Ordner für andere offen: ") + dir.string());
  return {};
}

// 1: handed over; 0: nobody listens; -1: failure.
int try_hand_over(const sockaddr_un& addr, const std::vector<std::string>& args, std::string& error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text("socket");
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved because close may overwrite errno; it is put back below for errno_text.
    int e = errno;
    ::close(fd);
    // Either a socket file without a listener or no file at all: the caller may bind the path
    // itself.
    if (e == ECONNREFUSED || e == ENOENT) return 0;
    errno = e;
    error = errno_text("connect");
    return -1;
  }
  set_timeout(fd, 5);
  const std::string msg = encode_hand_over(args);
  char ack = 0;
  bool ok = write_all(fd, msg.data(), msg.size()) && read_all(fd, &ack, 1) && ack == 'k';
  ::close(fd);
  if (!ok) {
    error = "die laufende Instanz hat den Start nicht angenommen";
    return -1;
  }
  return 1;
}

}  // namespace

std::string encode_hand_over(const std::vector<std::string>& args) {
  // The body is built first because its length goes in front. {"ab"} gives the body 00 00 00 02
  // 'a' 'b', preceded by 00 00 00 06; an empty list gives four zero bytes.
  std::string body;
  for (const auto& a : args) {
    put_u32(body, static_cast<std::uint32_t>(a.size()));
    body += a;
  }
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

Result<std::vector<std::string>, std::string> decode_hand_over(std::string_view body) {
  if (body.size() > kMaxHandOverBytes) return unexpected(std::string("Nachricht zu groß"));
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body.size() - pos < 4) return unexpected(std::string("Nachricht abgeschnitten"));
    std::uint32_t n = get_u32(reinterpret_cast<const unsigned char*>(body.data() + pos));
    pos += 4;
    // Compares with what is left instead of adding to pos, so a huge n cannot overflow. In a body
    // of 6 bytes with pos at 4, n = 2 fits and n = 3 is refused.
    if (n > body.size() - pos) return unexpected(std::string("Nachricht abgeschnitten"));
    args.emplace_back(body.substr(pos, n));
    pos += n;
  }
  return args;
}

std::filesystem::path default_instance_dir(const std::string& app_id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path counts. Otherwise the folder goes under /tmp, which users share, so the
  // uid is part of its name.
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / app_id;
  return std::filesystem::path("/tmp") / (app_id + "-" + std::to_string(::getuid()));
}

struct InstanceServer::Impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> released{false};

  void serve_one(int client, const Handler& handler) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      return;
    }
    set_timeout(client, 2);
    unsigned char head[4];
    if (!read_all(client, head, 4)) return;
    std::uint32_t n = get_u32(head);
    // Checked before the buffer is allocated, so the announced length cannot demand more memory
    // than the limit.
    if (n > kMaxHandOverBytes) return;
    std::string body(n, '\0');
    if (n > 0 && !read_all(client, body.data(), n)) return;
    auto args = decode_hand_over(body);
    if (!args) return;
    // Sent before the handler runs, so the other start does not wait for the handler's work. The
    // byte means that the message was decoded, not that it was acted on.
    char ack = 'k';
    (void)write_all(client, &ack, 1);
    // Runs on the accepting thread: no further client is served until it returns, and release
    // waits for it. The handler must not call release itself, as that would join its own thread.
    handler(std::move(*args));
  }

  void loop(Handler handler) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve_one(client, handler);
      ::close(client);
    }
  }
};

InstanceServer::InstanceServer(int fd, std::filesystem::path path)
    : impl_(std::make_unique<Impl>()), path_(std::move(path)) {
  impl_->fd = fd;
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

InstanceServer::~InstanceServer() { release(); }

void InstanceServer::start(Handler handler) {
  if (impl_->thread.joinable() || impl_->released) return;
  // The thread keeps a raw pointer to Impl, which stays valid because the destructor joins through
  // release before impl_ is destroyed.
  impl_->thread = std::thread([impl = impl_.get(), h = std::move(handler)] { impl->loop(h); });
}

void InstanceServer::release() {
  // Only the first call gets past this, so the destructor does nothing after an explicit release.
  if (impl_->released.exchange(true)) return;
  if (impl_->wake[1] >= 0) {
    char c = 1;
    (void)!::write(impl_->wake[1], &c, 1);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(path_.c_str());
  ::close(impl_->fd);
  for (int w : impl_->wake)
    if (w >= 0) ::close(w);
}

Result<std::variant<std::unique_ptr<InstanceServer>, bool>, std::string> acquire_instance(
    const std::filesystem::path& dir, const std::vector<std::string>& args) {
  if (auto ok = private_dir(dir); !ok) return unexpected(ok.error());
  const auto path = dir / "instance.sock";
  auto addr = address_of(path);
  if (!addr) return unexpected(addr.error());
  // Two tries: a start that loses the race to bind hands over to the winner.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    int handed = try_hand_over(*addr, args, error);
    if (handed == 1) return std::variant<std::unique_ptr<InstanceServer>, bool>(true);
    if (handed < 0) return unexpected(error);
    ::unlink(path.c_str());  // nobody listens: a file left by a crash
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(errno_text("socket"));
    // The umask keeps group and others off the socket file. It applies to the whole process, so it
    // is restored right after bind.
    mode_t old = ::umask(077);
    int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    int bind_errno = errno;
    ::umask(old);
    if (b == 0 && ::listen(fd, 8) == 0) {
      return std::variant<std::unique_ptr<InstanceServer>, bool>(
          std::unique_ptr<InstanceServer>(new InstanceServer(fd, path)));
    }
    ::close(fd);
    // EADDRINUSE means that another start created the file after the unlink above; the next round
    // connects to it.
    if (b != 0 && bind_errno != EADDRINUSE) {
      errno = bind_errno;
      return unexpected(errno_text("bind"));
    }
  }
  return unexpected(std::string("Einzelinstanz nicht erreichbar"));
}

}  // namespace orvanta::platform::system
