/*
 * Finds a newer version, downloads its package, verifies it and puts it in place of the program.
 * read_updater_config yields the endpoints and the key; check_for_update takes the manifest from
 * the first endpoint that answers, and parse_manifest turns it into an offer if the version is
 * newer. download_and_install then fetches the offered package, checks it against key and version,
 * and writes only after that. Addresses are tested for HTTPS at each of these stages and again in
 * CurlFetcher, which also limits redirects. Nothing is remembered between calls, so the caller
 * carries configuration and offer along.
 */
#include "client/updater/updater.hpp"

#include "client/app/atomic_file.hpp"
#include "sdk/api/curl_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace orvanta::client::updater {

namespace {

// Only `s` is folded, so `p` must be given in lower case. The cast matters because tolower is
// undefined for negative char values.
bool starts_with_ci(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

// `pre` holds the dot-separated pre-release identifiers; an empty list means a release.
struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned long long> number(std::string_view s) {
  // Eighteen digits always fit, so stoull cannot throw. "0" passes, "01" does not.
  if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  return std::stoull(std::string(s));
}

// Keeps empty parts, so "1..2" gives three of them and parse_version can refuse the middle one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto p = s.find(sep);
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  // Has to come before the search for a dash, because metadata may contain one: "1.0.0+a-b" is a
  // release.
  text = text.substr(0, text.find('+'));  // build metadata does not count
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // A dash with nothing after it, as in "1.0.0-", is malformed rather than a release.
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Does no checking of its own, so the bytes must already be verified. The temporary name is the
// target's with ".update" appended, which keeps it in the same folder, and it is removed when the
// replacement fails.
Result<void, std::string> write_executable(const std::filesystem::path& path, const std::string& bytes) {
  auto tmp = path;
  tmp += ".update";
  if (auto done = replace_file(path, tmp, bytes, 0755); !done) {
    ::unlink(tmp.c_str());
    return unexpected("ersetzen " + path.string() + ": " + done.error());
  }
  return {};
}

}  // namespace

bool is_https_url(std::string_view url) {
  if (!starts_with_ci(url, "https://")) return false;
  std::string_view rest = url.substr(8);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // Covers the whole address, so blanks and control characters are refused in path and query as
  // well.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

Result<UpdaterConfig, std::string> read_updater_config(const Json& updater) {
  if (!updater.is_object()) return unexpected(std::string("Updates sind nicht eingerichtet"));
  UpdaterConfig config;
  auto eps = updater.find("endpoints");
  if (eps == updater.end() || !eps->is_array() || eps->empty()) {
    return unexpected(std::string("Updates sind nicht eingerichtet"));
  }
  for (const auto& e : *eps) {
    // The type test has to come first, since get<std::string>() throws on other JSON types.
    if (!e.is_string() || !is_https_url(e.get<std::string>())) {
      return unexpected("Update-Adresse ist nicht HTTPS: " + (e.is_string() ? e.get<std::string>() : e.dump()));
    }
    config.endpoints.push_back(e.get<std::string>());
  }
  auto pk = updater.find("pubkey");
  if (pk == updater.end() || !pk->is_string()) return unexpected(std::string("Updates sind nicht eingerichtet"));
  auto key = parse_public_key(pk->get<std::string>());
  if (!key) return unexpected(key.error());
  config.key = *key;
  return config;
}

// Gives -1, 0 or 1 for `a` below, equal to or above `b`, and nothing when either is not a version,
// so callers must not take an empty result for equality.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto cmp3 = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp3(va->major, vb->major)) return c;
  if (int c = cmp3(va->minor, vb->minor)) return c;
  if (int c = cmp3(va->patch, vb->patch)) return c;
  // A pre-release comes before the release.
  if (va->pre.empty() || vb->pre.empty()) return cmp3(va->pre.empty(), vb->pre.empty());
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    bool nx = numeric(x), ny = numeric(y);
    int c;
    // Digits compare by length first and then as text, which needs no conversion and cannot
    // overflow: "2" against "10" is -1 by length. A numeric identifier ranks below any other, so
    // 1.0.0-1 comes before 1.0.0-alpha.
    if (nx && ny) c = cmp3(x.size(), y.size()) ? cmp3(x.size(), y.size()) : cmp3(x.compare(y), 0);
    else if (nx != ny) c = nx ? -1 : 1;
    else c = cmp3(x.compare(y), 0);
    if (c) return c;
  }
  // All shared identifiers are equal here and the longer list wins: alpha comes before alpha.1.
  return cmp3(va->pre.size(), vb->pre.size());
}

// The key looked up under "platforms" in the manifest, such as "linux-x86_64". If uname fails it
// is "linux-unknown".
std::string current_target() {
  utsname u{};
  std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  return "linux-" + machine;
}

// Has three outcomes: an error for an unusable manifest, an empty optional when nothing newer is
// announced, and an offer.
Result<std::optional<UpdateOffer>, std::string> parse_manifest(std::string_view json,
                                                               std::string_view current,
                                                               std::string_view target) {
  auto parsed = parse_json(json);
  if (!parsed || !parsed->is_object()) return unexpected(std::string("Update-Manifest ist ungültig"));
  const Json& m = *parsed;
  auto version = m.find("version");
  if (version == m.end() || !version->is_string()) {
    return unexpected(std::string("Update-Manifest ohne Version"));
  }
  std::string announced = version->get<std::string>();
  // verify_update compares the announced version with the signed one as text, so "v0.5.0" has to
  // become "0.5.0" here.
  if (!announced.empty() && announced[0] == 'v') announced.erase(0, 1);
  auto order = compare_versions(announced, current);
  if (!order) return unexpected("Update-Manifest: ungültige Version " + announced);
  // Decided before the packages are looked at, so a manifest that is not newer needs no entry for
  // this target.
  if (*order <= 0) return std::optional<UpdateOffer>();
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) {
    return unexpected(std::string("Update-Manifest ohne Pakete"));
  }
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return unexpected("Update-Manifest ohne Paket für " + std::string(target));
  }
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string() || sig == entry->end() || !sig->is_string()) {
    return unexpected(std::string("Update-Manifest: Paket unvollständig"));
  }
  if (!is_https_url(url->get<std::string>())) {
    return unexpected("Paketadresse ist nicht HTTPS: " + url->get<std::string>());
  }
  UpdateOffer offer{announced, url->get<std::string>(), sig->get<std::string>(), {}};
  // Notes are optional, and a value that is not text is ignored instead of failing the offer.
  if (auto notes = m.find("notes"); notes != m.end() && notes->is_string()) offer.notes = *notes;
  return std::optional<UpdateOffer>(std::move(offer));
}

namespace {

// Each get() uses its own curl handle and State, so requests share only the size limit and the
// extra root.
class CurlFetcher final : public Fetcher {
 public:
  CurlFetcher(std::size_t max_bytes, std::string extra_root)
      : max_(max_bytes), extra_root_(std::move(extra_root)) {}

  Result<std::string, std::string> get(const std::string& url, const ProgressFn& progress) override {
    if (!is_https_url(url)) return unexpected("Adresse ist nicht HTTPS: " + url);
    const api::Curl* lib = api::libcurl();
    if (!lib) return unexpected(api::libcurl_unavailable());
    // The deleter is the library's own cleanup function, so the handle is released on every return
    // below.
    std::unique_ptr<CURL, decltype(lib->easy_cleanup)> curl(lib->easy_init(), lib->easy_cleanup);
    if (!curl) return unexpected(std::string("HTTP-Client nicht verfügbar"));
    // Lives on the stack, which suffices because on_data runs only during easy_perform.
    State st{this, &progress};
    CURL* c = curl.get();
    lib->easy_setopt(c, CURLOPT_URL, url.c_str());
    // The two options cover the first request and the redirects. Without the second, a redirect
    // could lead from HTTPS to plain HTTP.
    lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib->easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Makes HTTP statuses of 400 and above an error instead of a body, which lets check_for_update
    // move on to the next endpoint.
    lib->easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    lib->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // Gives up when less than 1 byte per second arrives for 60 seconds. No limit is set on the
    // total time, so a slow but steady download can finish.
    lib->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlFetcher::on_data);
    lib->easy_setopt(c, CURLOPT_WRITEDATA, &st);
    lib->easy_setopt(c, CURLOPT_USERAGENT, "Orvanta-Updater");
    // The system's roots stay trusted through the certificate folder.
    if (!extra_root_.empty()) lib->easy_setopt(c, CURLOPT_CAINFO, extra_root_.c_str());
    st.curl = c;
    CURLcode rc = lib->easy_perform(c);
    if (rc != CURLE_OK) {
      // An abort by on_data reaches this point as a general write error; the flag restores the
      // real reason.
      if (st.too_big) return unexpected(std::string("Download zu groß"));
      return unexpected(std::string(lib->easy_strerror(rc)));
    }
    // An empty body may never reach on_data, so Started is made up for here and still comes before
    // Finished.
    if (!st.started && progress) progress({DownloadEvent::Kind::Started, std::nullopt, 0});
    if (progress) progress({DownloadEvent::Kind::Finished, std::nullopt, 0});
    return std::move(st.body);
  }

 private:
  struct State {
    CurlFetcher* self;
    const ProgressFn* progress;
    CURL* curl = nullptr;
    std::string body;
    bool started = false;
    bool too_big = false;
  };

  // libcurl goes on only if the return value equals the bytes it passed; the 0 returned for an
  // oversized body stops the transfer.
  static size_t on_data(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    size_t len = size * n;
    if (!st->started) {
      st->started = true;
      // A negative total means that the server named no length, and Started then carries none.
      curl_off_t total = -1;
      api::libcurl()->easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      if (*st->progress) {
        (*st->progress)({DownloadEvent::Kind::Started,
                         total >= 0 ? std::optional<std::uint64_t>(total) : std::nullopt, 0});
      }
    }
    // Tested before appending, so the body never grows past the limit; exactly max_ bytes are
    // still accepted. It counts what arrives, whatever length was announced.
    if (st->body.size() + len > st->self->max_) {
      st->too_big = true;
      return 0;
    }
    st->body.append(data, len);
    if (*st->progress) (*st->progress)({DownloadEvent::Kind::Progress, std::nullopt, len});
    return len;
  }

  std::size_t max_;
  std::string extra_root_;
};

}  // namespace

std::unique_ptr<Fetcher> make_https_fetcher(std::size_t max_bytes, std::string extra_root_file) {
  return std::make_unique<CurlFetcher>(max_bytes, std::move(extra_root_file));
}

Result<std::optional<UpdateOffer>, std::string> check_for_update(const UpdaterConfig& config,
                                                                 std::string_view current,
                                                                 Fetcher& fetcher) {
  // The error returned when the endpoint list is empty; otherwise the last failed endpoint
  // replaces it.
  std::string last_error = "keine Update-Adresse";
  for (const auto& endpoint : config.endpoints) {
    if (!is_https_url(endpoint)) {
      last_error = "Update-Adresse ist nicht HTTPS: " + endpoint;
      continue;
    }
    auto body = fetcher.get(endpoint, {});
    if (!body) {
      last_error = body.error();
      continue;
    }
    // The first endpoint that answers decides. If its manifest is unusable, that error is returned
    // and later endpoints are not asked.
    return parse_manifest(*body, current, current_target());
  }
  return unexpected(last_error);
}

Result<void, std::string> download_and_install(const UpdaterConfig& config, const UpdateOffer& offer,
                                               Fetcher& fetcher, const ProgressFn& progress,
                                               const std::filesystem::path& install_path) {
  if (!is_https_url(offer.url)) return unexpected("Paketadresse ist nicht HTTPS: " + offer.url);
  // Parsed before the download, so a malformed signature costs no transfer.
  auto sig = parse_signature(offer.signature);
  if (!sig) return unexpected(sig.error());
  auto bytes = fetcher.get(offer.url, progress);
  if (!bytes) return unexpected(bytes.error());
  // The package stays in memory from download to writing, so the bytes checked here are the ones
  // installed. Moving the write ahead of this would replace the program with unverified data.
  if (auto ok = verify_update(config.key, *sig, *bytes, offer.version); !ok) return ok;
  return write_executable(install_path, *bytes);
}

}  // namespace orvanta::client::updater
