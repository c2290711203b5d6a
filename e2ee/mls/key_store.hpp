// The key store: a map of byte-string keys to byte-string values holding a
// device's MLS objects (signature key pair, private parts of key packages,
// group states). Each key is a label naming the kind of object, the JSON
// text of the object's identifying key and the version bytes 0x00 0x01.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "e2ee/crypto.hpp"

namespace orvanta::e2ee::mls {

class KeyStore {
 public:
  KeyStore() = default;
  KeyStore(const KeyStore& o);
  KeyStore& operator=(const KeyStore& o);
  ~KeyStore();

  void put(Bytes key, Bytes value);
  std::optional<Bytes> get(BytesView key) const;
  bool erase(BytesView key);
  std::size_t size() const;
  // All entries in ascending bytewise order of their keys.
  std::map<Bytes, Bytes> entries() const;
  void replace_all(std::map<Bytes, Bytes> entries);

  // label || {"value":[b0,b1,...]} || 0x00 0x01
  static Bytes entry_key(std::string_view label, BytesView id);

  // The signature key pair entry, keyed by its public key; the value is the
  // JSON object {"private":[..],"public":[..],"signature_scheme":"ED25519"}.
  void put_signature_key_pair(const KeyPair& kp);
  Res<KeyPair> signature_key_pair(BytesView public_key) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<Bytes, Bytes> map_;
};

}  // namespace orvanta::e2ee::mls
