/*
 * Manages the account's conversation device on one server: it loads the stored device, checks it
 * against the server's device list, and registers or tops it up over HTTP. `ensure_device` drives
 * the flow: list the devices, load the stored rows, refuse a device stamped for another server,
 * then either build the state from what is stored or go through `register_new_device`. The key
 * store travels inside the stored blob, so the server stamp and the private parts of key packages
 * are saved along with it. When the pool is refilled, the new state is saved first and the
 * packages are uploaded after that.
 */
#include "client/conversations/device.hpp"

#include <nlohmann/json.hpp>

#include "client/app/log.hpp"
#include "sdk/wire/base64.hpp"
#include "sdk/records/records.hpp"
#include "sdk/wire/decode.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::wire {
// Maps the JSON of one listed device to `DeviceInfo`. The signature key arrives as Base64 text and
// is held as raw bytes, so it can be compared directly with the public key in the key store. A
// reply without `key_packages` still decodes and leaves the count empty.
template <>
struct Record<client::DeviceInfo> {
  using D = client::DeviceInfo;
  static constexpr std::string_view name = "DeviceInfo";
  static constexpr auto fields =
      std::make_tuple(field("id", &D::id), field("user", &D::user), field<Base64Codec>("signature_key", &D::signature_key),
                      field("created_ms", &D::created_ms), field("key_packages", &D::key_packages, Mark::Optional));
};
}  // namespace orvanta::wire

namespace orvanta::client {

namespace {

constexpr const char* kInvalidStored = "Gespeichertes Gerät für Unterhaltungen ist ungültig, melde ein neues an";

// The key-store entry that names the server a device belongs to. Servers
// whose addresses differ only in punctuation share an account key; this
// entry keeps their devices apart.
Bytes server_entry_key() { return e2ee::mls::KeyStore::entry_key("OrvantaServer", {}); }

// Has three outcomes that callers must keep apart: nullopt when the entry is absent, a string that
// names no server when the entry is malformed, and otherwise the stored address. Only an absent
// entry counts as "not stamped yet".
std::optional<std::string> stored_server(const e2ee::mls::KeyStore& store) {
  auto value = store.get(server_entry_key());
  if (!value) return std::nullopt;
  // The last argument turns exceptions off: broken JSON gives a discarded value, for which
  // is_object() is false, so the next check catches it.
  auto j = nlohmann::json::parse(value->begin(), value->end(), nullptr, false);
  if (!j.is_object() || !j.contains("base_url") || !j["base_url"].is_string()) return std::string();
  return j["base_url"].get<std::string>();
}

// Writes the same JSON shape that `stored_server` reads; the two must change together. The entry
// lives only in memory until the account state is saved.
void stamp_server(e2ee::mls::KeyStore& store, const std::string& base_url) {
  store.put(server_entry_key(), e2ee::to_bytes(nlohmann::json{{"base_url", base_url}}.dump()));
}

// {["signature_key":"<base64>",]"key_packages":["<base64>",...]}
std::string device_keys_body(const Bytes* signature_key, const std::vector<Bytes>& key_packages) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  // A null pointer leaves the field out. Registration passes the key, while a later upload passes
  // null because the path already names the device.
  if (signature_key) w.key("signature_key").base64(*signature_key);
  w.key("key_packages").array(key_packages, [&](const Bytes& p) { w.base64(p); });
  w.end_object();
  return out;
}

// This text is also the MLS credential identity: user 42 becomes the bytes "42". `check_stored`
// compares them byte for byte, so changing the format would make stored devices count as invalid.
std::string decimal(UserId user) { return std::to_string(user.value); }

struct Loaded {
  e2ee::mls::KeyStore key_store;
  e2ee::mls::Identity identity;
  Bytes signature_key;
};

// The stored device, when it is still the one the server knows for this
// user; none when it has to be replaced.
std::optional<Loaded> check_stored(const StoredDevice& stored, const std::vector<DeviceInfo>& devices, UserId user) {
  // Nothing is written here; each failed check just returns nullopt, which makes `ensure_device`
  // register a new device. The blob must decode, its key pair must be among its own entries, the
  // server must list the device, and the credential must name this user.
  auto blob = decode_device_blob(stored.mls);
  if (!blob) return std::nullopt;
  Loaded out;
  out.key_store.replace_all(std::move(blob->entries));
  auto signer = out.key_store.signature_key_pair(blob->signature_key);
  if (!signer) return std::nullopt;
  auto listed = std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.id == stored.device; });
  // The id alone is not enough: the server must hold the same public key as the local pair, or
  // signatures made here would not match what it hands to others.
  if (listed == devices.end() || listed->signature_key != signer->pub) return std::nullopt;
  if (blob->identity != e2ee::to_bytes(decimal(user))) return std::nullopt;
  out.identity = e2ee::mls::Identity{e2ee::mls::Credential::basic(std::move(blob->identity)), std::move(*signer)};
  out.signature_key = std::move(blob->signature_key);
  return out;
}

Task<Result<ConversationState, ConversationError>> register_new_device(DmStore store, api::ApiClient client,
                                                                       UserId user, OutgoingTexts outgoing) {
  // Everything that can fail locally, the key pair and the package batch, is made before the
  // server is asked, so such a failure leaves no device registered there.
  auto identity = e2ee::mls::Identity::generate(e2ee::to_bytes(decimal(user)));
  if (!identity) co_return unexpected(ConversationError::encryption(e2ee::E2eeError::mls(identity.error())));
  e2ee::mls::KeyStore key_store;
  key_store.put_signature_key_pair(identity->signer);
  stamp_server(key_store, client.base_url);
  auto packages = generate_key_packages(key_store, *identity);
  if (!packages) co_return unexpected(ConversationError::encryption(std::move(packages).error()));
  // Copied because the identity is moved into the state below, where the public key is needed once
  // more.
  Bytes public_key = identity->signer.pub;
  auto device = co_await register_device(client, public_key, std::move(*packages));
  if (!device) co_return unexpected(ConversationError::client(std::move(device).error()));
  // The group map starts empty, so a new device takes over no groups from the one it replaces. The
  // outgoing texts do carry over.
  ConversationState state{std::move(store), std::move(key_store), std::move(*identity), public_key, user, *device,
                          {}, {}, std::move(outgoing)};
  if (auto saved = save_account_state(state); !saved) co_return unexpected(std::move(saved).error());
  co_return state;
}

}  // namespace

// A client without a transport cannot reach its server; treat it as such
// instead of sending into nothing.
std::optional<api::ClientError> no_transport(const api::ApiClient& client) {
  if (client.http) return std::nullopt;
  return api::ClientError::unreachable("keine Verbindung zum Server");
}

wire::Decoded<std::vector<DeviceInfo>> device_infos_from_json(std::string_view text) {
  return wire::decode_json<std::vector<DeviceInfo>>(text);
}

// The client is taken by value, so the coroutine owns it while suspended and does not depend on
// the caller's object.
Task<Result<std::vector<DeviceInfo>, api::ClientError>> list_own_devices(api::ApiClient client) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  auto devices = co_await api::request_json<std::vector<DeviceInfo>>(std::move(client), api::Method::Get, "/devices");
  co_return devices;
}

Task<Result<DeviceId, api::ClientError>> register_device(api::ApiClient client, Bytes signature_key,
                                                         std::vector<Bytes> key_packages) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  std::optional<api::JsonBody> body = api::JsonBody{device_keys_body(&signature_key, key_packages)};
  auto created = co_await api::request_json<Created<DeviceId>>(std::move(client), api::Method::Post, "/devices",
                                                          std::move(body));
  if (!created) co_return unexpected(std::move(created).error());
  co_return created->id;
}

Task<Result<void, api::ClientError>> upload_key_packages(api::ApiClient client, DeviceId device,
                                                         std::vector<Bytes> key_packages) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  std::optional<api::JsonBody> body = api::JsonBody{device_keys_body(nullptr, key_packages)};
  // For device 7 the path is "/devices/7/key-packages".
  std::string path = "/devices/" + std::to_string(device.value) + "/key-packages";
  auto sent = co_await api::send_request(std::move(client), api::Method::Post, std::move(path), std::move(body));
  co_return sent;
}

e2ee::E2eeResult<std::vector<Bytes>> generate_key_packages(e2ee::mls::KeyStore& key_store,
                                                           const e2ee::mls::Identity& identity) {
  std::vector<Bytes> out;
  out.reserve(kKeyPackagesPerBatch);
  for (std::size_t i = 0; i < kKeyPackagesPerBatch; ++i) {
    // A failure midway returns no packages, but private parts made earlier in the loop stay in the
    // key store. The callers here then give up without saving that store.
    auto kp = e2ee::mls::generate_key_package(key_store, identity, e2ee::mls::kSuiteX25519Aes128Sha256Ed25519);
    if (!kp) return unexpected(e2ee::E2eeError::mls(kp.error()));
    out.push_back(e2ee::mls::serialize(*kp));
  }
  return out;
}

Task<Result<ConversationState, ConversationError>> ensure_device(DmStore store, api::ApiClient client, UserId user) {
  // The list is fetched before the store is read, so an unreachable server ends the call with the
  // stored device unchanged.
  auto devices = co_await list_own_devices(client);
  if (!devices) co_return unexpected(ConversationError::client(std::move(devices).error()));
  auto stored = load_account_state(store);
  if (!stored) co_return unexpected(ConversationError::store(std::move(stored).error()));
  // Texts still on their way when the program last ended; a new device
  // keeps them too, they are the user's own words.
  auto outgoing = load_outgoing(store);
  if (!outgoing) co_return unexpected(ConversationError::store(std::move(outgoing).error()));

  std::optional<Loaded> loaded;
  if (*stored) {
    // A device of another server under the same account key stays untouched:
    // neither used here nor replaced by a new registration.
    if (auto blob = decode_device_blob((*stored)->mls)) {
      e2ee::mls::KeyStore peek;
      peek.replace_all(std::move(blob->entries));
      auto owner = stored_server(peek);
      // A device without a stamp passes and gets its stamp further down.
      if (owner && *owner != client.base_url) {
        log_warn(kConversationsLog, "Gespeichertes Gerät für Unterhaltungen gehört zu " + *owner + ", nicht zu " +
                              client.base_url + "; es wird nicht verwendet");
        co_return unexpected(
            ConversationError::store("das Gerät in state.db gehört zu einem anderen Server (" + *owner + ")"));
      }
    }
    loaded = check_stored(**stored, *devices, user);
    if (!loaded) log_warn(kConversationsLog, kInvalidStored);
  }
  if (!loaded) {
    auto registered = co_await register_new_device(std::move(store), client, user, std::move(*outgoing));
    co_return registered;
  }

  // Read before the stored groups are moved out. From here on the store belongs to `state`, so
  // later saves go through `state`.
  const DeviceId device = (*stored)->device;
  ConversationState state{std::move(store),   std::move(loaded->key_store), std::move(loaded->identity),
                          loaded->signature_key, user,                         device,
                          std::move((*stored)->groups), {}, std::move(*outgoing)};
  // Private parts of key packages whose lifetime is over can no longer be
  // used to join; they only widen what a leaked store gives away.
  bool changed = e2ee::mls::prune_expired_key_packages(state.key_store, e2ee::mls::unix_now()) > 0;
  if (!stored_server(state.key_store)) {
    stamp_server(state.key_store, client.base_url);
    changed = true;
  }

  // The search cannot come back empty: `loaded` is set only if `check_stored` found this id in the
  // same list, which has not changed since.
  auto listed = std::find_if(devices->begin(), devices->end(), [&](const DeviceInfo& d) { return d.id == device; });
  const std::optional<std::uint32_t> pool = listed->key_packages;
  // With the limit at 4, a pool of 5 returns here, while a pool of 4 gets a batch of 20 and ends
  // at 24. An unknown pool size is refilled too.
  if (pool && *pool > kKeyPackageRefillAt) {
    // Only a pruned package or a fresh server stamp needs writing on this path; otherwise the
    // database is not touched.
    if (changed) {
      if (auto saved = save_account_state(state); !saved) co_return unexpected(std::move(saved).error());
    }
    co_return state;
  }
  auto packages = generate_key_packages(state.key_store, state.identity);
  if (!packages) co_return unexpected(ConversationError::encryption(std::move(packages).error()));
  // The private parts are on disk before the server can hand the packages out.
  if (auto saved = save_account_state(state); !saved) co_return unexpected(std::move(saved).error());
  auto uploaded = co_await upload_key_packages(client, device, std::move(*packages));
  // The state is already saved at this point, so a failed upload loses no keys. The caller gets
  // the error, and a later run checks the pool again.
  if (!uploaded) co_return unexpected(ConversationError::client(std::move(uploaded).error()));
  co_return state;
}

}  // namespace orvanta::client
