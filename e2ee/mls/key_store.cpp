/*
 * Keeps byte-string entries in a map behind a shared mutex: readers share the lock, writers hold
 * it alone. Stored values are wiped before they are overwritten, erased or dropped. The signature
 * key pair methods only translate to and from JSON and reach the map through put and get, so they
 * must not hold the lock themselves.
 */
#include "e2ee/mls/key_store.hpp"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace orvanta::e2ee::mls {

KeyStore::KeyStore(const KeyStore& o) {
  std::shared_lock l(o.mu_);
  map_ = o.map_;
}

KeyStore& KeyStore::operator=(const KeyStore& o) {
  if (this == &o) return *this;
  // entries() releases the other store's lock before replace_all takes ours. The two are never
  // held together, so a = b and b = a on two threads cannot deadlock.
  auto copy = o.entries();
  replace_all(std::move(copy));
  return *this;
}

KeyStore::~KeyStore() {
  for (auto& [k, v] : map_) wipe(v);
}

void KeyStore::put(Bytes key, Bytes value) {
  std::unique_lock l(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    // Move assignment would free the old buffer with its bytes intact, so it is wiped first.
    wipe(it->second);
    it->second = std::move(value);
  } else {
    map_.emplace(std::move(key), std::move(value));
  }
}

std::optional<Bytes> KeyStore::get(BytesView key) const {
  std::shared_lock l(mu_);
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::nullopt;
  // The copy is made before the lock is released; wiping it is up to the caller.
  return it->second;
}

bool KeyStore::erase(BytesView key) {
  std::unique_lock l(mu_);
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return false;
  wipe(it->second);
  map_.erase(it);
  return true;
}

std::size_t KeyStore::size() const {
  std::shared_lock l(mu_);
  return map_.size();
}

std::map<Bytes, Bytes> KeyStore::entries() const {
  std::shared_lock l(mu_);
  return map_;
}

void KeyStore::replace_all(std::map<Bytes, Bytes> entries) {
  std::unique_lock l(mu_);
  for (auto& [k, v] : map_) wipe(v);
  map_ = std::move(entries);
}

// Keys and values are stored, so their bytes must stay as they are: compact
// JSON with the members in name order (nlohmann's object order), byte
// strings as arrays of numbers.
Bytes KeyStore::entry_key(std::string_view label, BytesView id) {
  // For the label "SignatureKeyPair" and the id bytes 1, 2 the key is the text
  // SignatureKeyPair{"value":[1,2]} followed by the two version bytes.
  const nlohmann::json value = {{"value", Bytes(id.begin(), id.end())}};
  Bytes out = to_bytes(std::string(label) + value.dump());
  out.push_back(0x00);
  out.push_back(0x01);
  return out;
}

void KeyStore::put_signature_key_pair(const KeyPair& kp) {
  nlohmann::json pair = {{"private", kp.priv}, {"public", kp.pub}, {"signature_scheme", "ED25519"}};
  std::string v = pair.dump();
  Bytes value = to_bytes(v);
  std::fill(v.begin(), v.end(), '\0');
  for (auto& e : pair["private"]) e = 0;
  put(entry_key("SignatureKeyPair", kp.pub), std::move(value));
}

Res<KeyPair> KeyStore::signature_key_pair(BytesView public_key) const {
  auto v = get(entry_key("SignatureKeyPair", public_key));
  if (!v) return fail(Errc::InvalidArgument, "signature key pair not found");
  // With exceptions turned off, bad text yields a discarded value, which is tested below.
  auto j = nlohmann::json::parse(v->begin(), v->end(), nullptr, false);
  wipe(*v);
  if (j.is_discarded() || !j.is_object()) return fail(Errc::Decode, "malformed signature key pair");
  auto bytes_of = [&](const char* name) -> std::optional<Bytes> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_array()) return std::nullopt;
    Bytes out;
    for (const auto& e : *it) {
      // Negative numbers and fractions fail the first test, and 256 fails the second instead of
      // being narrowed to 0.
      if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    return out;
  };
  auto priv = bytes_of("private");
  auto pub = bytes_of("public");
  auto scheme = j.find("signature_scheme");
  if (!priv || !pub || scheme == j.end() || !scheme->is_string())
    return fail(Errc::Decode, "malformed signature key pair");
  if (scheme->get<std::string>() != "ED25519") return fail(Errc::Unsupported, "unsupported signature scheme");
  // The stored public key must equal the one asked for, so an entry filed under another key is
  // refused.
  if (priv->size() != 32 || *pub != Bytes(public_key.begin(), public_key.end()))
    return fail(Errc::Decode, "malformed signature key pair");
  // Clear the parsed copy of the private key held by the JSON value.
  for (auto& e : j["private"]) e = 0;
  return KeyPair(std::move(*priv), std::move(*pub));
}

}  // namespace orvanta::e2ee::mls
