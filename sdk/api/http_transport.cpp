/*
 * Runs HTTP requests for callers on arbitrary executors through libcurl's multi interface, driven
 * by one Asio thread. A request is wrapped in a Transfer, posted to that thread, checked,
 * configured and added to its pool's multi handle. curl then reports which sockets and timeouts it
 * wants watched; their events go back into curl, and finished transfers are collected after each
 * event. The result is posted to the caller's executor exactly once, whether by completion,
 * failure, cancellation or shutdown. Multi handles and the maps beside them are touched on the
 * transport thread only, so they need no lock.
 */
#include "sdk/api/http_transport.hpp"

#include "sdk/api/curl_library.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <utility>

namespace orvanta::api {

namespace asio = boost::asio;

namespace {

// One thread runs the socket and timer work of every pool. It lives until
// the process ends.
struct TransportThread {
  // The hint 1 tells Asio that a single thread runs this context.
  asio::io_context io{1};
  // Keeps io.run() from returning while no pool has work; without it the thread would end and
  // later requests would never run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::mutex mu;
  std::vector<std::weak_ptr<HttpPool::Engine>> engines;  // the pools' engines
  // Contexts are known by address only and are never dereferenced through this set. It is read by
  // callers' threads and the transport thread, hence `mu`.
  std::set<const asio::execution_context*> closed;       // see close_http_context

  bool is_closed(const asio::execution_context* context) {
    std::lock_guard lock(mu);
    return closed.contains(context);
  }

  TransportThread() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "orvanta-http");
      io.run();
    });
    thread.detach();
  }
};

TransportThread& transport() {
  // Never deleted, so the detached thread cannot lose its io_context while static objects are
  // destroyed at exit.
  static TransportThread* t = new TransportThread();
  return *t;
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 0x61. '@' (0x40) becomes 0x60
  // and stays outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Keeps query and fragment out of the failure texts that collect_done builds.
std::string without_query(const std::string& url) {
  auto q = url.find_first_of("?#");
  return q == std::string::npos ? url : url.substr(0, q);
}

// Refuses URL texts that curl would otherwise send in some altered form or
// that are not absolute http(s) URLs.
std::optional<std::string> check_url(const std::string& url) {
  // The bytes are unsigned, so those from 0x80 up pass this test and are left to curl's parser.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "ungültige URL: Leer- oder Steuerzeichen";
  const Curl* lib = libcurl();
  if (!lib) return libcurl_unavailable();
  CURLU* h = lib->url();
  if (!h) return "ungültige URL";
  // Flags of 0 mean that curl does not guess a scheme, so "example/path" is not turned into an
  // http URL.
  CURLUcode rc = lib->url_set(h, CURLUPART_URL, url.c_str(), 0);
  std::optional<std::string> failure;
  if (rc != CURLUE_OK) {
    failure = std::string("ungültige URL: ") + lib->url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (lib->url_get(h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        (std::string_view(scheme) != "http" && std::string_view(scheme) != "https"))
      failure = "ungültige URL: nur http und https";
    lib->free(scheme);
  }
  lib->url_cleanup(h);
  return failure;
}

}  // namespace

// Also false when libcurl cannot be loaded, since the parser is curl's.
bool url_parses(std::string_view url) { return !check_url(std::string(url)).has_value(); }

// Refusing CR and LF keeps a value from ending its line and starting another header. Tab and bytes
// from 0x80 up are allowed.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Also applied to the request method, which follows the same token grammar.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

// The state of one request from start to completion. It is shared between `active`, posted work
// and the cancellation handler, and must stay at one address: curl holds raw pointers to it, its
// error buffer and its body.
struct Transfer {
  asio::any_completion_handler<void(HttpResult)> handler;
  asio::any_io_executor work;  // the caller's executor, keeping it busy
  const asio::execution_context* context = nullptr;  // where `work` runs
  asio::cancellation_slot slot;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  std::string response_body;  // never longer than request.max_reply_bytes
  std::uint64_t sunk = 0;      // bytes handed to request.body_sink
  std::uint64_t sent = 0;      // bytes read from request.body_source
  std::optional<std::uint64_t> announced;  // Content-Length of the reply being read
  std::optional<std::uint64_t> too_large;  // the limit a reply went past
  bool sink_failed = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Set by finish() and tested before further work, so racing ends, such as a cancel after
  // completion, have no second effect.
  bool finished = false;

  ~Transfer() {
    if (header_list) libcurl()->slist_free_all(header_list);
    if (easy) libcurl()->easy_cleanup(easy);
  }
};

// The curl side of one pool. Pending waits hold a shared_ptr to it, so it can outlive its
// HttpPool; curl itself holds only the raw `this`, which is why shutdown() must close the multi
// handle first.
struct HttpPool::Engine : std::enable_shared_from_this<HttpPool::Engine> {
  // One socket of curl's. Pending waits share ownership, so a Watch can outlast its map entry;
  // `removed` then tells the late handler to do nothing.
  struct Watch {
    explicit Watch(asio::io_context& io) : sd(io) {}
    asio::posix::stream_descriptor sd;
    // `what` is curl's latest wish as CURL_POLL bits; `reading` and `writing` say which waits are
    // already outstanding.
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  asio::io_context& io;
  HttpOptions options;
  CURLM* multi = nullptr;  // made by the first request
  bool shut_down = false;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<X509*> extra_roots;
  // Mirrors active.size() for active_transfers(), which may be called from other threads, where
  // the map itself must not be read.
  std::atomic<std::size_t> active_count{0};

  Engine(asio::io_context& io_, HttpOptions opts) : io(io_), options(std::move(opts)), timer(io_) {
    if (!options.extra_root_pem.empty()) {
      // Reads certificates until the parser finds no further one, so a PEM text with two
      // certificates adds two roots. The BIO only refers to the option's text; the certificates
      // are owned here until the destructor.
      BIO* bio = BIO_new_mem_buf(options.extra_root_pem.data(), static_cast<int>(options.extra_root_pem.size()));
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) extra_roots.push_back(cert);
      BIO_free(bio);
    }
  }

  ~Engine() {
    for (X509* c : extra_roots) X509_free(c);
  }

  // --- curl callbacks (called from inside curl_multi_* on the transport thread)

  static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
    static_cast<Engine*>(userp)->on_socket_change(s, what);
    return 0;
  }

  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    static_cast<Engine*>(userp)->on_timer_change(timeout_ms);
    return 0;
  }

  // The most body bytes a reply with this status may bring: the request's
  // limit for a 2xx reply, the JSON limit for an error reply (whatever size
  // the download has, its error is a small JSON document).
  static std::uint64_t reply_limit(const Transfer& t, long status) {
    return status >= 200 && status <= 299 ? t.request.max_reply_bytes : kMaxJsonReplyBytes;
  }

  static long response_code(const Transfer& t) {
    long status = 0;
    libcurl()->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // Notes the announced length; at the end of the header block, a reply
  // that announces more than it may bring fails before any of its body is
  // read, even when the server then sends nothing.
  static size_t header_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t bytes = size * n;
    std::string_view line(data, bytes);
    // A status line starts a new header block, for example after an interim 100 reply; the length
    // noted for the earlier block must not count against this one.
    if (line.starts_with("HTTP/")) {
      t->announced.reset();
    } else if (line.size() > 15 && libcurl()->strnequal(line.data(), "Content-Length:", 15)) {
      std::uint64_t value = 0;
      bool digits = false;
      for (char c : line.substr(15)) {
        if (c >= '0' && c <= '9') {
          // Saturates instead of wrapping round, so an absurdly long number stays huge and cannot
          // slip under the limit as a small one.
          value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<std::uint64_t>(c - '0');
          digits = true;
        }
      }
      if (digits) t->announced = value;
    } else if (line == "\r\n" || line == "\n") {
      const std::uint64_t limit = reply_limit(*t, response_code(*t));
      if (t->announced && *t->announced > limit) {
        t->too_large = limit;
        // Returning fewer bytes than were offered makes curl abort; `too_large` records the true
        // reason for collect_done.
        return 0;
      }
    }
    return bytes;
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t bytes = size * n;
    const long status = response_code(*t);
    const std::uint64_t limit = reply_limit(*t, status);
    // A reply without a length (chunked, or ended by closing) is cut off
    // here; taking fewer bytes than offered makes curl stop the transfer.
    if (t->request.body_sink && status >= 200 && status <= 299) {
      // Compares with the room left, which cannot overflow as a sum could. With a limit of 100 and
      // 90 bytes written, 11 more exceed the remaining 10 and nothing of the block is written.
      if (bytes > limit - t->sunk) {
        t->too_large = limit;
        return 0;
      }
      if (!t->request.body_sink->write(data, bytes)) {
        t->sink_failed = true;
        return 0;
      }
      t->sunk += bytes;
      return bytes;
    }
    // Error replies land here even when the request has a sink, so the error document can be
    // decoded and does not end up in the download.
    if (bytes > limit - std::min<std::uint64_t>(limit, t->response_body.size())) {
      t->too_large = limit;
      return 0;
    }
    t->response_body.append(data, bytes);
    return bytes;
  }

  static size_t read_cb(char* buffer, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t got = size * n == 0 ? 0 : t->request.body_source->read(buffer, size * n);
    // A source that ends before its announced size fails the request; the
    // server would otherwise wait for the missing bytes.
    if (got == 0 && size * n > 0 && t->sent < t->request.body_source->size()) return CURL_READFUNC_ABORT;
    t->sent += got;
    return got;
  }

  // curl calls this when it has to send the body again, for instance after a reused connection
  // turned out to be dead. Only a return to the start is supported, and `sent` must restart with
  // it, or the check in read_cb would count the first attempt.
  static int seek_cb(void* userp, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userp);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (!t->request.body_source->rewind()) return CURL_SEEKFUNC_CANTSEEK;
    t->sent = 0;
    return CURL_SEEKFUNC_OK;
  }

  static CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // Adds to the roots curl has loaded already. The store takes its own reference, so
    // `extra_roots` keeps its own.
    for (X509* c : self->extra_roots) X509_STORE_add_cert(store, c);
    return CURLE_OK;
  }

  // curl calls this when its interest in a socket changes. The first call for a socket creates the
  // Watch, later ones update it.
  void on_socket_change(curl_socket_t s, int what) {
    auto it = watches.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != watches.end()) {
        // Set before release(), because a wait that has already completed may still have its
        // handler queued without an error code.
        it->second->removed = true;
        it->second->sd.release();  // cancels pending waits; curl closes the socket itself
        watches.erase(it);
      }
      return;
    }
    std::shared_ptr<Watch> w;
    if (it == watches.end()) {
      w = std::make_shared<Watch>(io);
      boost::system::error_code ec;
      w->sd.assign(s, ec);
      if (ec) return;
      watches.emplace(s, w);
    } else {
      w = it->second;
    }
    w->what = what;
    arm(s, w);
  }

  // Starts the waits that curl wants and that are not outstanding yet. A wait reports once, so
  // on_ready arms again after each event; the flags prevent two waits for the same direction. The
  // captured `self` and `w` keep both objects alive until the handler has run.
  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    auto self = shared_from_this();
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_read, [self, s, w](boost::system::error_code ec) {
        w->reading = false;
        if (ec || w->removed) return;
        self->on_ready(s, w, CURL_CSELECT_IN);
      });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write, [self, s, w](boost::system::error_code ec) {
        w->writing = false;
        if (ec || w->removed) return;
        self->on_ready(s, w, CURL_CSELECT_OUT);
      });
    }
  }

  void on_ready(curl_socket_t s, const std::shared_ptr<Watch>& w, int event) {
    // shutdown() may have run while this handler was queued.
    if (!multi) return;
    int running = 0;
    libcurl()->multi_socket_action(multi, s, event, &running);
    collect_done();
    // The socket action can make curl drop this very socket through socket_cb, so `removed` is
    // tested afresh before waiting again.
    if (!w->removed) arm(s, w);
  }

  void on_timer_change(long timeout_ms) {
    // curl passes -1 to delete its timer.
    if (timeout_ms < 0) {
      timer.cancel();
      return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then returns on its error code.
    // Even a timeout of 0 goes through the event loop, because curl must not be called back from
    // inside its own callback.
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->multi) return;
      int running = 0;
      libcurl()->multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      self->collect_done();
    });
  }

  // --- transfers

  // Makes the multi handle the first request needs, loading libcurl; a
  // failure text when it cannot.
  std::optional<std::string> open() {
    // A failed attempt leaves `multi` null, so the next request tries again.
    if (multi) return std::nullopt;
    const Curl* lib = libcurl();
    if (!lib) return libcurl_unavailable();
    multi = lib->multi_init();
    if (!multi) return "curl_multi_init fehlgeschlagen";
    lib->multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::socket_cb);
    lib->multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    lib->multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::timer_cb);
    lib->multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return std::nullopt;
  }

  // Runs on the transport thread. Each early exit goes through finish(), so the caller gets an
  // answer even when curl never sees the request.
  void add(std::shared_ptr<Transfer> t) {
    // A cancellation may have reached the transport thread first.
    if (t->finished) return;
    if (shut_down) {
      finish(t, unexpected(HttpFailure{"Verbindungspool geschlossen"}));
      return;
    }
    if (auto failure = open()) {
      finish(t, unexpected(HttpFailure{*failure}));
      return;
    }
    // Tested again because the context may have been closed since start(). close_http_context
    // marks it before it posts its sweep: an add() before the sweep is found in `active`, and one
    // after it is stopped here.
    if (transport().is_closed(t->context)) {
      finish(t, unexpected(HttpFailure{"Anfrage abgebrochen", true}));
      return;
    }
    if (auto failure = configure(*t)) {
      release_easy(*t);
      finish(t, unexpected(HttpFailure{*failure}));
      return;
    }
    active.emplace(t->easy, t);
    active_count = active.size();
    CURLMcode rc = libcurl()->multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
      // Undoes the registration; the handle never entered the multi handle, so it is only cleaned
      // up.
      active.erase(t->easy);
      active_count = active.size();
      release_easy(*t);
      finish(t, unexpected(HttpFailure{libcurl()->multi_strerror(rc)}));
    }
  }

  // Sets up the easy handle; returns a failure text when the request must
  // not go out at all.
  std::optional<std::string> configure(Transfer& t) {
    const HttpRequest& r = t.request;
    // The checks come before easy_init, so a refused request allocates no curl handle.
    if (auto bad = check_url(r.url)) return bad;
    if (!valid_header_name(r.method)) return "ungültige Methode";
    for (const auto& [name, value] : r.headers) {
      if (!valid_header_name(name)) return "ungültiger Header-Name";
      // The value is never echoed: it may be a credential.
      if (!valid_header_value(value)) return "ungültiger Wert im Header " + name;
    }

    CURL* e = t.easy = libcurl()->easy_init();
    if (!e) return "curl_easy_init fehlgeschlagen";
    libcurl()->easy_setopt(e, CURLOPT_URL, r.url.c_str());
    libcurl()->easy_setopt(e, CURLOPT_PRIVATE, &t);
    libcurl()->easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    libcurl()->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::write_cb);
    libcurl()->easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Keeps curl from using signals, which do not suit a process with several threads.
    libcurl()->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A 3xx reply is returned like other replies instead of being followed, so the headers, token
    // included, are not sent on to another address.
    libcurl()->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    libcurl()->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    libcurl()->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Aborts a transfer that stays below 1 byte per second for the given number of seconds. The
    // time is at least 1, because 0 would switch the check off. No limit on the total duration is
    // set, so a long transfer may run as long as it progresses.
    libcurl()->easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    libcurl()->easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(options.no_progress_timeout.count())));
    libcurl()->easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::header_cb);
    libcurl()->easy_setopt(e, CURLOPT_HEADERDATA, &t);
    libcurl()->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl()->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!extra_roots.empty()) {
      // Turns off curl's cached certificate store, so the extra roots are added to a store made
      // for the connection and not to a shared one.
      libcurl()->easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      libcurl()->easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::ssl_ctx_cb);
      libcurl()->easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }

    bool has_type = false;
    for (const auto& [name, value] : r.headers) {
      if (libcurl()->strequal(name.c_str(), "Content-Type")) has_type = true;
      // "Name:" alone would make curl leave the header out; "Name;" sends it
      // with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.header_list = libcurl()->slist_append(t.header_list, line.c_str());
    }
    // curl's own additions that this program does not want: a form content
    // type for bodies and the 100-continue round trip.
    if ((r.body || r.body_source) && !has_type) t.header_list = libcurl()->slist_append(t.header_list, "Content-Type:");
    t.header_list = libcurl()->slist_append(t.header_list, "Expect:");
    // curl keeps the pointer without copying the list, so the list must live until the easy handle
    // is gone.
    libcurl()->easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    if (r.method == "HEAD") {
      // Without this curl would wait for a body that a HEAD reply never has.
      libcurl()->easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.body_source) {
      // POST without POSTFIELDS makes curl fetch the body through read_cb. For a PUT the
      // CUSTOMREQUEST below only replaces the method word; the upload works the same way.
      libcurl()->easy_setopt(e, CURLOPT_POST, 1L);
      libcurl()->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body_source->size()));
      libcurl()->easy_setopt(e, CURLOPT_READFUNCTION, &Engine::read_cb);
      libcurl()->easy_setopt(e, CURLOPT_READDATA, &t);
      libcurl()->easy_setopt(e, CURLOPT_SEEKFUNCTION, &Engine::seek_cb);
      libcurl()->easy_setopt(e, CURLOPT_SEEKDATA, &t);
      // Larger blocks than the default 64 KiB: each block is one round of
      // the transport thread's event loop.
      libcurl()->easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
      if (r.method != "POST") libcurl()->easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.body) {
      // The explicit size lets a body contain zero bytes. POSTFIELDS does not copy, so the text
      // stays in the Transfer's request until the end; setting it also makes the request a POST.
      libcurl()->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      libcurl()->easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
      if (r.method != "POST") libcurl()->easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "GET") {
      libcurl()->easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    return std::nullopt;
  }

  // Called after each socket or timer action, since curl reports finished transfers only through
  // this queue. The order of the tests matters: an overlong reply and a failed sink both reach
  // curl as a write error, so their own flags are examined before the general code.
  void collect_done() {
    if (!multi) return;
    int left = 0;
    while (CURLMsg* m = libcurl()->multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // Copied out of the message now, because multi_remove_handle invalidates it.
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      auto it = active.find(easy);
      if (it == active.end()) continue;
      // Holds the Transfer while its map entry is erased; otherwise the pointers curl has into it
      // could dangle.
      auto t = it->second;
      active.erase(it);
      active_count = active.size();
      libcurl()->multi_remove_handle(multi, easy);
      if (t->too_large) {
        std::string text = "Antwort länger als " + std::to_string(*t->too_large) + " Bytes";
        t->response_body = std::string();
        release_easy(*t);
        finish(t, unexpected(HttpFailure{std::move(text), false, true}));
        continue;
      }
      if (t->sink_failed) {
        std::string text = t->request.body_sink->failure();
        release_easy(*t);
        finish(t, unexpected(HttpFailure{text + " (" + t->request.method + " " + without_query(t->request.url) + ")"}));
        continue;
      }
      if (code != CURLE_OK) {
        // The error buffer is more specific than the general text but may be left empty.
        std::string text = t->errbuf[0] ? t->errbuf : libcurl()->easy_strerror(code);
        release_easy(*t);
        finish(t, unexpected(HttpFailure{text + " (" + t->request.method + " " + without_query(t->request.url) + ")"}));
        continue;
      }
      HttpResponse res;
      libcurl()->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &res.status);
      // The string belongs to the easy handle, so it is copied into the response before
      // release_easy.
      char* eff = nullptr;
      libcurl()->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
      res.effective_url = eff ? eff : t->request.url;
      res.body = std::move(t->response_body);
      release_easy(*t);
      finish(t, std::move(res));
    }
  }

  // Easy handles are cleaned up here, on the transport thread, once they are
  // out of the multi handle.
  static void release_easy(Transfer& t) {
    // The handle goes before the header list it refers to. Both pointers are reset, which makes a
    // second call and the destructor harmless.
    if (t.easy) libcurl()->easy_cleanup(t.easy);
    t.easy = nullptr;
    if (t.header_list) libcurl()->slist_free_all(t.header_list);
    t.header_list = nullptr;
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;
    // A transfer that add() has not registered yet is simply finished; add() then sees `finished`
    // and stops.
    if (t->easy && active.erase(t->easy) > 0) {
      active_count = active.size();
      if (multi) libcurl()->multi_remove_handle(multi, t->easy);
    }
    release_easy(*t);
    finish(t, unexpected(HttpFailure{"Anfrage abgebrochen", true}));
  }

  // Cancels the transfers whose completions run on `context`.
  void abandon(const asio::execution_context* context) {
    // Collected first, because cancel() erases from `active` and would invalidate the iteration.
    std::vector<std::shared_ptr<Transfer>> hit;
    for (const auto& [easy, t] : active)
      if (t->context == context) hit.push_back(t);
    for (const auto& t : hit) cancel(t);
  }

  // The only way a transfer that reached an engine is completed. The handler is posted, never
  // called directly, so the caller's code does not run on the transport thread unless its executor
  // lives there.
  void finish(const std::shared_ptr<Transfer>& t, HttpResult result) {
    if (t->finished) return;
    t->finished = true;
    // Moved out so that the Transfer stops keeping the caller's context busy, even if something
    // still holds a reference to it.
    asio::any_io_executor ex = std::move(t->work);
    asio::post(ex, [t, result = std::move(result)]() mutable {
      // Done on the caller's executor and before the handler runs, so the slot is free for the
      // next operation.
      if (t->slot.is_connected()) t->slot.clear();
      auto handler = std::move(t->handler);
      std::move(handler)(std::move(result));
    });
  }

  void shutdown() {
    // Set first, so that an add() still queued is refused instead of opening a new multi handle.
    shut_down = true;
    // A null `multi` implies an empty map, since add() opens the handle before it registers a
    // transfer; the loop therefore has a valid handle.
    auto pending = std::move(active);
    active.clear();
    active_count = 0;
    for (auto& [easy, t] : pending) {
      libcurl()->multi_remove_handle(multi, easy);
      release_easy(*t);
      finish(t, unexpected(HttpFailure{"Verbindungspool geschlossen"}));
    }
    timer.cancel();
    // Cleared before the cleanup, because on_ready and the timer handler take null as the sign to
    // stop. The cleanup may call socket_cb, which still finds `watches` intact.
    if (CURLM* m = std::exchange(multi, nullptr)) libcurl()->multi_cleanup(m);
    for (auto& [s, w] : watches) {
      w->removed = true;
      // Gives the descriptor up without closing it, since the sockets are curl's.
      w->sd.release();
    }
    watches.clear();
  }
};

std::shared_ptr<HttpPool> HttpPool::create(HttpOptions options) {
  return std::shared_ptr<HttpPool>(new HttpPool(std::move(options)));
}

HttpPool::HttpPool(HttpOptions options)
    : options_(std::move(options)), engine_(std::make_shared<Engine>(transport().io, options_)) {
  TransportThread& tt = transport();
  std::lock_guard lock(tt.mu);
  // Drops entries of pools that are gone, so the list does not grow with each new pool. The
  // entries are weak and keep no engine alive.
  std::erase_if(tt.engines, [](const std::weak_ptr<Engine>& e) { return e.expired(); });
  tt.engines.push_back(engine_);
}

// Returns once the transfers completing on `context` have been cancelled. Their completions are
// only posted there by then; the context still has to run to deliver them.
void close_http_context(asio::execution_context& context) {
  TransportThread& tt = transport();
  std::vector<std::weak_ptr<HttpPool::Engine>> engines;
  {
    std::lock_guard lock(tt.mu);
    tt.closed.insert(&context);
    engines = tt.engines;
  }
  auto abandon = [&context, &engines] {
    for (const auto& weak : engines)
      if (auto engine = weak.lock()) engine->abandon(&context);
  };
  // Waiting here for work posted to the same thread would never end, so the sweep runs directly.
  if (tt.io.get_executor().running_in_this_thread()) {
    abandon();
    return;
  }
  std::promise<void> done;
  // Capturing by reference is possible because this function waits for the promise before its
  // locals go away.
  asio::post(tt.io, [&] {
    abandon();
    done.set_value();
  });
  done.get_future().wait();
}

// A later context created at the same address would otherwise have its requests refused.
void reopen_http_context(const asio::execution_context* context) {
  TransportThread& tt = transport();
  std::lock_guard lock(tt.mu);
  tt.closed.erase(context);
}

HttpPool::~HttpPool() {
  // The engine moves into the posted work, so curl's handles are closed on the transport thread
  // and the destructor does not wait for it. Transfers still running complete with a failure.
  asio::post(transport().io, [e = std::move(engine_)] { e->shutdown(); });
}

asio::any_io_executor HttpPool::default_executor() const { return transport().io.get_executor(); }

void HttpPool::start(HttpRequest request, asio::any_io_executor executor, asio::cancellation_slot slot,
                     asio::any_completion_handler<void(HttpResult)> handler) {
  auto t = std::make_shared<Transfer>();
  // Swapped in: the move assignment of any_completion_handler in this Boost
  // release wraps the handler in itself instead of moving it.
  t->handler.swap(handler);
  // The context's address identifies the caller's event loop to close_http_context.
  t->context = &asio::query(executor, asio::execution::context);
  if (transport().is_closed(t->context)) {
    // The caller runs there still: its executor is alive until it is closed.
    asio::post(executor, [t]() mutable {
      auto handler = std::move(t->handler);
      std::move(handler)(unexpected(HttpFailure{"Anfrage abgebrochen", true}));
    });
    return;
  }
  // Counts as outstanding work, so the caller's run() does not return before the completion has
  // been posted.
  t->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  t->request = std::move(request);
  t->slot = slot;
  std::shared_ptr<Engine> engine = engine_;
  if (slot.is_connected()) {
    // Weak references: the slot may outlive the transfer and must not hold it or the engine. The
    // slot fires on the caller's side, so the cancel is posted to the transport thread.
    slot.assign([weak_t = std::weak_ptr<Transfer>(t), weak_e = std::weak_ptr<Engine>(engine)](asio::cancellation_type) {
      asio::post(transport().io, [weak_t, weak_e] {
        auto t = weak_t.lock();
        auto e = weak_e.lock();
        if (t && e) e->cancel(t);
      });
    });
  }
  // The strong reference keeps the engine until add() has run, even if the pool is destroyed
  // meanwhile.
  asio::post(transport().io, [engine, t] { engine->add(t); });
}

// Counts transfers registered with curl, not requests whose add() is still queued.
std::size_t HttpPool::active_transfers() const { return engine_ ? engine_->active_count.load() : 0; }

asio::awaitable<HttpResult> HttpPool::send(HttpRequest request) {
  co_return co_await async_send(std::move(request), asio::use_awaitable);
}

}  // namespace orvanta::api
