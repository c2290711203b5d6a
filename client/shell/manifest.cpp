/*
 * Turns the manifest text into a Manifest, or into an error text at the first check that fails, so
 * a caller never gets a half-filled value. Product, version, identifier and the window list are
 * required; the remaining members fall back to defaults or are passed over. Deep-link schemes and
 * updater settings are taken from the facilities section, which is also kept whole.
 */
#include "client/shell/manifest.hpp"

namespace orvanta::client::shell {

namespace {

Result<std::string, std::string> text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return unexpected(std::string("manifest: `") + key + "` must be a text");
  return it->get<std::string>();
}

// "MAJOR.MINOR.PATCH" with an optional pre-release or build suffix.
bool semantic_version(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 3) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    // A number needs at least one digit and no leading zero: in "1.02.3" the part "02" is two long
    // and starts with 0, so it fails, while the single 0 in "1.0.3" passes.
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    ++parts;
    if (parts < 3) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  // "1.2.3" ends here and "1.2.3-beta" stops at the dash, so both pass; "1.2.3x" doesn't.
  return i == v.size() || v[i] == '-' || v[i] == '+';
}

}  // namespace

Result<Manifest, std::string> parse_manifest(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return unexpected("manifest is not JSON: " + parsed.error());
  const Json& m = *parsed;
  if (!m.is_object()) return unexpected(std::string("manifest must be a JSON object"));

  Manifest out;
  auto product = text_member(m, "product");
  auto version = text_member(m, "version");
  auto identifier = text_member(m, "identifier");
  if (!product) return unexpected(product.error());
  if (!version) return unexpected(version.error());
  if (!identifier) return unexpected(identifier.error());
  if (!semantic_version(*version)) return unexpected("manifest: version `" + *version + "` is not a semantic version");
  out.config.product_name = *product;
  out.config.version = *version;
  out.config.identifier = *identifier;
  if (auto d = m.find("description"); d != m.end() && d->is_string()) out.description = *d;
  if (auto d = m.find("developmentUrl"); d != m.end() && d->is_string()) out.development_url = *d;

  auto windows = m.find("windows");
  if (windows == m.end() || !windows->is_array()) return unexpected(std::string("manifest: `windows` must be a list"));
  // An empty list is accepted, and members missing from an entry take the defaults given here.
  for (const auto& w : *windows) {
    if (!w.is_object()) return unexpected(std::string("manifest: a window entry must be an object"));
    WindowEntry e;
    e.label = w.value("label", "");
    e.page = w.value("page", "index.html");
    e.title = w.value("title", "");
    e.width = w.value("width", 800.0);
    e.height = w.value("height", 600.0);
    e.min_width = w.value("minWidth", 0.0);
    e.min_height = w.value("minHeight", 0.0);
    e.visible = w.value("visible", true);
    out.windows.push_back(std::move(e));
  }

  auto facilities = m.find("facilities");
  // An absent or unsuitable section becomes an empty object, so the lookups below work without
  // further checks.
  out.facilities = facilities != m.end() && facilities->is_object() ? *facilities : Json::object();
  out.config.deep_link_schemes.clear();
  if (auto dl = out.facilities.find("deep-link"); dl != out.facilities.end()) {
    // Points into `out.facilities`, which must not change while the schemes are copied. Entries
    // that aren't strings are skipped.
    const Json* schemes = nullptr;
    if (dl->contains("desktop") && (*dl)["desktop"].contains("schemes")) schemes = &(*dl)["desktop"]["schemes"];
    if (schemes && schemes->is_array()) {
      for (const auto& s : *schemes) {
        if (s.is_string()) out.config.deep_link_schemes.push_back(s.get<std::string>());
      }
    }
  }
  if (auto up = out.facilities.find("updater"); up != out.facilities.end()) {
    // Update descriptions are fetched over HTTPS only.
    if (auto eps = up->find("endpoints"); eps != up->end() && eps->is_array()) {
      // One unsuitable endpoint rejects the whole manifest, not just that entry.
      for (const auto& e : *eps) {
        if (!e.is_string() || !e.get<std::string>().starts_with("https://")) {
          return unexpected(std::string("manifest: every update endpoint must be an https:// address"));
        }
      }
    }
    out.config.updater = *up;
  }
  return out;
}

}  // namespace orvanta::client::shell
