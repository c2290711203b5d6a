// The page's side of the shell: the front end's files and the page's calls
// over the "orvanta-ui" scheme, events and byte channels back to the page by
// script evaluation, and the dispatch of "plugin:" calls to the facilities.
#include <algorithm>
#include <cstring>
#include <random>

#include <libsoup/soup.h>

#include "core/json_read.hpp"
#include "core/percent.hpp"
#include "platform/webkit/bridge_protocol.hpp"
#include "platform/webkit/shell_impl.hpp"

namespace orvanta::platform::webkit {

namespace {

// Each random byte gives two digits, high half first, so the text is twice as long as `bytes`: a
// byte of 0xa7 becomes "a7".
std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

// Answers a scheme request (main thread only).
void finish_request(WebKitURISchemeRequest* req, guint status, const char* content_type,
                    GBytes* body, const char* reply_kind) {
  // The stream and the response hold their own references to what they are built from. The two
  // unrefs at the end drop only this function's share, and `body` stays the caller's to release.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The reply kind is how a script can tell a value from an error, since rejected commands are
  // answered with status 200 too. Plain text refusals pass null and go out without this header.
  if (reply_kind) soup_message_headers_append(headers, "X-Orvanta-Reply", reply_kind);
  // The response takes ownership of `headers` here, so they are not freed in this function.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// Used for refusals decided before a reply object exists. g_bytes_new copies the text, so a
// temporary string may be passed.
void finish_text(WebKitURISchemeRequest* req, guint status, const std::string& text) {
  GBytes* b = g_bytes_new(text.data(), text.size());
  finish_request(req, status, "text/plain; charset=utf-8", b, nullptr);
  g_bytes_unref(b);
}

// Returns null both when the request has no headers and when this one is absent. The text belongs
// to the request and must not be kept beyond it.
const char* header(WebKitURISchemeRequest* req, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  return h ? soup_message_headers_get_one(h, name) : nullptr;
}

// The reply channel of one page call: answers once, on the main thread; a
// call dropped without an answer fails on the page instead of hanging.
class SchemeReply final : public CallReply {
 public:
  // Takes its own reference to the request, so the caller may drop its one straight after
  // construction. deliver() passes this reference on to the job that answers.
  explicit SchemeReply(WebKitURISchemeRequest* req)
      : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))) {}
  // Runs when the last holder of the reply lets go. If an answer was already given, the exchange
  // returns true and nothing is sent; otherwise the page gets a 500 without a reply kind.
  ~SchemeReply() override {
    if (!done_.exchange(true)) {
      deliver(500, "text/plain; charset=utf-8", owned_bytes(std::string("the command ended without an answer")),
              nullptr);
    }
  }
  void resolve_json(std::string json_text) override {
    // The exchange lets exactly one caller through, even when two threads answer at once. Later
    // answers are dropped silently, so callers may reject after a handler that has perhaps already
    // answered.
    if (done_.exchange(true)) return;
    deliver(200, "application/json", owned_bytes(std::move(json_text)), "json");
  }
  // The answer's own buffer goes to WebKit: a file shown in the page is not
  // copied on its way.
  void resolve_bytes(Bytes bytes) override {
    if (done_.exchange(true)) return;
    deliver(200, "application/octet-stream", owned_bytes(std::move(bytes)), "bytes");
  }
  // A command's failure is a normal HTTP answer with status 200 whose kind is "error"; the JSON
  // value is the error itself.
  void reject(Json value) override {
    if (done_.exchange(true)) return;
    deliver(200, "application/json", owned_bytes(compact_json(value)), "error");
  }

 private:
  // A GBytes over the buffer, which it owns and frees with itself.
  template <class Buffer>
  static GBytes* owned_bytes(Buffer buffer) {
    // The buffer is moved to its final place on the heap before data() is taken. A short
    // std::string keeps its characters inside the object, so a pointer taken before the move would
    // dangle.
    auto* held = new Buffer(std::move(buffer));
    return g_bytes_new_with_free_func(held->data(), held->size(),
                                      [](gpointer p) { delete static_cast<Buffer*>(p); }, held);
  }

  // Must run at most once per reply, which the done_ flag ensures, because it gives away both the
  // request reference and `body`. The job captures plain values and not `this`: it may run on the
  // main thread after the reply object, perhaps already in its destructor, is gone. `type` and
  // `kind` are kept as bare pointers, so they must be string literals.
  void deliver(guint status, const char* type, GBytes* body, const char* kind) {
    WebKitURISchemeRequest* req = req_;
    req_ = nullptr;
    auto job = [req, status, type, kind, body]() {
      finish_request(req, status, type, body, kind);
      g_bytes_unref(body);
      g_object_unref(req);
    };
    if (on_main_thread()) job();
    else post_to_main(std::move(job));
  }

  WebKitURISchemeRequest* req_;
  std::atomic<bool> done_{false};
};

// The body of a page call read straight from WebKit's request stream, never
// held whole. Reads block; the stream does its own reading of the page's
// file, so any thread may read, one at a time.
class PageBodyStream final : public ByteSource {
 public:
  // Takes over the caller's reference to `body`, which the destructor releases. `size` is the
  // length the page announced, not a measured one.
  PageBodyStream(GInputStream* body, std::uint64_t size) : body_(body), size_(size) {}
  ~PageBodyStream() override {
    if (body_) g_object_unref(body_);
  }
  PageBodyStream(const PageBodyStream&) = delete;
  PageBodyStream& operator=(const PageBodyStream&) = delete;
  std::uint64_t size() const override { return size_; }
  std::size_t read(char* buffer, std::size_t capacity) override {
    // Never asks for more than the announced size leaves: with a size of 10, 8 bytes read and a
    // capacity of 4096, `want` is 2. Once everything announced is read, `want` is 0 and the result
    // is 0, meaning the end.
    const auto want = static_cast<gsize>(std::min<std::uint64_t>(capacity, size_ - at_));
    if (!body_ || want == 0) return 0;
    GError* err = nullptr;
    const gssize n = g_input_stream_read(body_, buffer, want, nullptr, &err);
    if (err) g_error_free(err);
    // A failed read, or a body shorter than announced, ends the body early;
    // the command then fails on the incomplete body.
    if (n <= 0) return 0;
    // A read may return less than asked for, so the position advances by what really arrived and
    // the caller has to loop until it gets 0.
    at_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  // The request stream can be consumed only once, so a reader that needs a second pass must keep
  // its own copy.
  bool rewind() override { return false; }

 private:
  GInputStream* body_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

// Hands page events to the shell's queue. It holds a bare pointer, so it must not be used after
// the Impl is destroyed, even though it is itself held by shared_ptr.
class Sink final : public PageEvents {
 public:
  explicit Sink(WebShell::Impl* impl) : impl_(impl) {}
  void deliver(std::string_view name, std::string_view payload) override {
    impl_->queue_event(name, payload);
  }

 private:
  WebShell::Impl* impl_;
};

}  // namespace

// True while the calling thread owns the default main context, as it does inside callbacks of the
// running main loop. It does not compare thread ids.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// If the caller already owns the default context, GLib runs `fn` before this returns; otherwise it
// is queued for the loop. Don't hold a lock that `fn` also takes.
void post_to_main(std::function<void()> fn) {
  auto* holder = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // One run only; the destroy callback then frees the holder.
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Indent -1 puts everything on one line. The replace handler turns invalid UTF-8 into U+FFFD; the
// default handler would throw, and texts from outside, such as command names, pass through here.
std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// 24 random bytes make a token of 48 hex digits, new for each shell. Calls must carry it in
// X-Orvanta-Token, which refusal() compares.
WebShell::Impl::Impl() : token(random_hex(24)) {
  hub->set_wakeup([this] { schedule_pump(); });
  sink = std::make_shared<Sink>(this);
  desktop = make_window_desktop(this);
}

WebShell::Impl::~Impl() {
  // The hub is shared with the program and may outlive the shell: later
  // sends must neither wake this shell nor queue for a page that is gone.
  hub->set_wakeup(nullptr);
  hub->drop_all();
}

// ---- events --------------------------------------------------------------

void WebShell::Impl::queue_event(std::string_view name, std::string_view payload) {
  // Callable from any thread: the list and the flag are only touched under event_mu. The first
  // event schedules one flush and later ones join it, so three events queued before the loop gets
  // to run reach the page in one script, in order.
  std::lock_guard lock(event_mu);
  pending_events.emplace_back(std::string(name), std::string(payload));
  if (flush_scheduled) return;
  flush_scheduled = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        static_cast<Impl*>(p)->flush_events();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void WebShell::Impl::flush_events() {
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(event_mu);
    // Taking the list and clearing the flag under one lock means an event is either in this batch
    // or schedules the next flush. The script is built and evaluated after the lock is released,
    // so senders don't wait for it.
    batch.swap(pending_events);
    flush_scheduled = false;
  }
  // Without a view the batch is dropped, not kept for a later page.
  if (!view || batch.empty()) return;
  std::string script = event_batch_script(batch);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- scheme requests -------------------------------------------------------

struct WebShell::Impl::PendingCall {
  Impl* self;
  WebKitURISchemeRequest* req;
  std::string command;
  std::string page;
  bool raw;
  std::map<std::string, std::string> headers;
  GOutputStream* sink;
};

void WebShell::Impl::on_scheme(WebKitURISchemeRequest* req, gpointer data) {
  static_cast<Impl*>(data)->handle(req);
}

void WebShell::Impl::handle(WebKitURISchemeRequest* req) {
  // Requests from any other web view are refused before their path is looked at, which covers
  // files as well as calls.
  if (webkit_uri_scheme_request_get_web_view(req) != view) {
    finish_text(req, 403, "refused: not the main window");
    return;
  }
  std::string_view path = webkit_uri_scheme_request_get_path(req);
  // The start-up trace: the page's files are asked for from the first
  // request to its first call into the program; the time between the
  // two is the page's own start.
  if (path == kIpcPath) {
    if (!first_call_noted) {
      first_call_noted = true;
      note_step("last file before the page's first call", last_file_before_call_ms);
      note_step("page's first call");
    }
    return handle_call(req);
  }
  if (!first_request_noted) {
    first_request_noted = true;
    note_step("first file asked for");
  }
  // Overwritten by each file until the first call, so it ends up holding the time of the last file
  // before that call. Later files leave it alone.
  if (!first_call_noted) last_file_before_call_ms = ms_since_start();
  serve_asset(req, path);
}

void WebShell::Impl::serve_asset(WebKitURISchemeRequest* req, std::string_view path) {
  // A missing asset provider and an unknown path look the same to the page: both give 404.
  auto served = cfg.assets ? cfg.assets(path) : std::nullopt;
  if (!served) {
    finish_text(req, 404, "not found");
    return;
  }
  // The file's bytes are moved to the heap and freed by the GBytes, so they are not copied. This
  // answer does not go through finish_request and so carries neither "no-store" nor a reply kind.
  auto* body = new Bytes(std::move(served->body));
  GBytes* b = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(b)));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(b);
}

// Calls come only from the embedded origin, carrying the secret that only
// the top frame's injected script knows.
std::optional<std::string> WebShell::Impl::refusal(WebKitURISchemeRequest* req) {
  // WebKit passes no Origin header to scheme handlers; the referrer names
  // the calling document (an Origin header, when present, must agree).
  const char* origin = header(req, "Origin");
  const char* referer = header(req, "Referer");
  // The referrer is mandatory while the origin is checked only if sent. An empty optional from
  // this function means the call is admitted.
  if ((origin && !origin_allowed(origin)) || !referer || !is_embedded_uri(referer)) {
    return std::string("refused: foreign origin");
  }
  const char* token_header = header(req, "X-Orvanta-Token");
  if (!token_header || token != token_header) return "refused: not the main frame";
  return std::nullopt;
}

void WebShell::Impl::handle_call(WebKitURISchemeRequest* req) {
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (!method || std::strcmp(method, "POST") != 0) {
    finish_text(req, 405, "refused: calls use POST");
    return;
  }
  // Decided before the command, its headers or its body are looked at, so a refused caller learns
  // nothing about them.
  if (auto why = refusal(req)) {
    finish_text(req, 403, *why);
    return;
  }
  const char* cmd = header(req, "X-Orvanta-Command");
  // The command name arrives percent-encoded; a missing, undecodable or empty one ends the call
  // here.
  auto command = cmd ? percent_decode(cmd) : std::nullopt;
  if (!command || command->empty()) {
    finish_text(req, 400, "refused: no command");
    return;
  }
  const char* hdrs = header(req, "X-Orvanta-Headers");
  auto call_headers = parse_call_headers(hdrs ? hdrs : "");
  if (!call_headers) {
    finish_text(req, 400, "refused: " + call_headers.error());
    return;
  }
  const char* type = header(req, "Content-Type");
  const char* page = header(req, "X-Orvanta-Page");
  const bool raw = type && std::string_view(type).starts_with("application/octet-stream");
  // Only raw bodies with an announced size are streamed. JSON bodies must be whole to be parsed,
  // and "plugin:" calls always take the buffered way because on_body() is what leads to
  // run_plugin().
  if (const char* declared = header(req, "X-Orvanta-Body-Size"); declared && raw && !command->starts_with("plugin:")) {
    auto size = parse_body_size(declared);
    if (!size) {
      finish_text(req, 400, "refused: unreadable body size");
      return;
    }
    PageCall call;
    call.command = *command;
    call.headers = std::move(*call_headers);
    call.reply = std::make_shared<SchemeReply>(req);
    call.payload = Bytes();
    call.stream = std::make_shared<PageBodyStream>(webkit_uri_scheme_request_get_http_body(req), *size);
    // Name and reply are copied first because `call` is moved into the handler. If the handler
    // takes the call, it answers through its own share of the reply; if it returns false, the page
    // is told that the command is unknown.
    std::string name = call.command;
    auto reply = call.reply;
    if (!on_call || !on_call(std::move(call))) reply->reject(Json("Command " + name + " not found"));
    return;
  }
  // The request gets an extra reference because the read ends after this function has returned.
  auto* pending = new PendingCall{this,
                                  WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)),
                                  std::move(*command),
                                  page ? page : "",
                                  raw,
                                  std::move(*call_headers),
                                  g_memory_output_stream_new_resizable()};
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  if (!body) {
    // No body counts as an empty one; the still open `sink` is closed in on_body().
    on_body(pending);
    return;
  }
  // Large bodies are read without blocking the main thread.
  g_output_stream_splice_async(
      pending->sink, body,
      GOutputStreamSpliceFlags(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                               G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* pc = static_cast<PendingCall*>(p);
        GError* err = nullptr;
        g_output_stream_splice_finish(G_OUTPUT_STREAM(src), res, &err);
        // No SchemeReply exists yet at this point, so the request is answered directly and
        // everything PendingCall owns is released by hand.
        if (err) {
          finish_text(pc->req, 400, std::string("refused: unreadable body: ") + err->message);
          g_error_free(err);
          g_object_unref(pc->req);
          g_object_unref(pc->sink);
          delete pc;
          return;
        }
        pc->self->on_body(pc);
      },
      pending);
  // The running splice holds its own reference, so this one can go already.
  g_object_unref(body);
}

void WebShell::Impl::on_body(PendingCall* pc) {
  // The buffer can only be stolen from a closed stream. After a splice it is closed already and
  // this does nothing; a call without a body gets here with it open.
  g_output_stream_close(pc->sink, nullptr, nullptr);
  GBytes* bytes = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(pc->sink));
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
  // The reply takes its reference before the pending one is dropped; the other way round, the
  // request could be freed in between.
  auto reply = std::make_shared<SchemeReply>(pc->req);
  g_object_unref(pc->req);
  g_object_unref(pc->sink);
  std::unique_ptr<PendingCall> owned(pc);

  if (owned->command.starts_with("plugin:")) {
    // `data` points into `bytes`, so the text is copied before the unref. The same holds below,
    // where `bytes` is released only once the payload has been copied or parsed.
    std::string text(reinterpret_cast<const char*>(data), size);
    g_bytes_unref(bytes);
    run_plugin(owned->command, owned->raw ? std::string("{}") : text, owned->page, reply);
    return;
  }

  PageCall call;
  call.command = owned->command;
  call.headers = std::move(owned->headers);
  call.reply = reply;
  if (owned->raw) {
    call.payload = Bytes(data, data + size);
  } else {
    auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) {
      g_bytes_unref(bytes);
      reply->reject(Json("invalid arguments for command " + owned->command + ": " + parsed.error()));
      return;
    }
    Json args = std::move(parsed).value();
    std::string page = owned->page;
    // The page numbers its channels per page load. Replacing those numbers by hub handles before
    // the handler sees the arguments lets the backend send without knowing the page.
    rewrite_channel_refs(args, [&](std::uint64_t id) -> std::optional<std::uint64_t> {
      return hub->bind(page, id);
    });
    call.payload = std::move(args);
  }
  g_bytes_unref(bytes);
  std::string name = call.command;
  if (!on_call || !on_call(std::move(call))) reply->reject(Json("Command " + name + " not found"));
}

// ---- byte channels ----------------------------------------------------------

void WebShell::Impl::schedule_pump() {
  // Called on whichever thread sends. The exchange leaves at most one pump waiting in the main
  // loop.
  if (pump_scheduled.exchange(true)) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<Impl*>(p);
        // Cleared before pumping, so that a send arriving during the pump schedules another one
        // and is not missed.
        self->pump_scheduled = false;
        self->pump_channels();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void WebShell::Impl::pump_channels() {
  // Limits how many scripts the page has yet to finish. When the window is full the loop stops
  // with messages still queued, and the hub won't wake for them because its queue never became
  // empty; the completion callback therefore has to pump again.
  while (channel_in_flight < kChannelWindow) {
    std::vector<ChannelMessage> batch = hub->take(kChannelBatchBytes);
    if (batch.empty()) return;
    if (!view) continue;  // no page: the messages have nowhere to go
    std::string script = channel_batch_script(batch);
    ++channel_in_flight;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer p) {
          auto* self = static_cast<Impl*>(p);
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
          if (v) g_object_unref(v);
          // Counted down whether or not the script succeeded; a failed script would otherwise take
          // up a place in the window for good.
          --self->channel_in_flight;
          self->pump_channels();
        },
        this);
  }
}

// ---- facilities ---------------------------------------------------------------

void WebShell::Impl::run_plugin(const std::string& key, const std::string& body,
                                const std::string& page, const std::shared_ptr<CallReply>& reply) {
  CallReply& out = *reply;
  // Access is checked before the body is parsed and before any facility sees the call.
  if (!cfg.access.admits(key, "main", true)) {
    out.reject(Json(key + " not allowed"));
    return;
  }
  auto args = parse_json(body);
  // Unreadable arguments, or ones that are not an object, become an empty object, so each
  // operation reports what it misses itself.
  Json a = args && args->is_object() ? std::move(args).value() : Json::object();
  if (auto it = a.find("label"); it != a.end() && it->is_string() && *it != "main") {
    out.reject(Json("window not found"));
    return;
  }
  // "plugin:window|show" splits at index 13 into the operation "show" and, from index 7 with
  // length 6, the facility "window".
  std::string op = key.substr(key.find('|') + 1);
  std::string facility = key.substr(7, key.find('|') - 7);
  // Registered facilities come first, so one named "window" replaces the built-in below. It gets
  // the shared reply and may answer after this returns.
  if (auto served = facilities.find(facility); served != facilities.end() && served->second) {
    rewrite_channel_refs(a, [&](std::uint64_t id) -> std::optional<std::uint64_t> {
      return hub->bind(page, id);
    });
    served->second(op, std::move(a), reply);
    return;
  }
  // The built-in operations return true once they have answered, including with a rejection. False
  // means the operation is unknown and leads to the common rejection at the end.
  bool answered = false;
  if (facility == "window" && window) {
    answered = window_call(op, a, out);
  } else if (facility == "app") {
    answered = app_call(op, out);
  } else if (facility == "opener") {
    answered = opener_call(op, a, out);
  } else if (facility == "resources" && op == "close") {
    out.resolve_json("null");
    answered = true;
  } else if (facility == "event") {
    if (op == "listen") {
      out.resolve_json("0");
      answered = true;
    } else if (op == "unlisten") {
      out.resolve_json("null");
      answered = true;
    } else if (op == "emit" || op == "emit_to") {
      auto ev = a.find("event");
      if (ev == a.end() || !ev->is_string()) return out.reject(Json("emit expects an event name"));
      // A missing payload is passed on as null, so the listener still gets valid JSON.
      Json payload = a.contains("payload") ? a["payload"] : Json(nullptr);
      if (on_emit) on_emit(ev->get<std::string>(), compact_json(payload));
      out.resolve_json("null");
      answered = true;
    }
  }
  if (!answered) out.reject(Json(key + " is not available in this shell"));
}

}  // namespace orvanta::platform::webkit
