// The account's conversation device on a server: an MLS client with an
// Ed25519 signature key pair, a basic credential (the own user id in
// decimal) and its key store. The server knows it by id, signature key and
// a pool of unclaimed key packages that other devices claim to add it to
// conversations. `ensure_device` runs when a server's session starts
// without conversation state: it checks the stored device against the
// server, registers a new one when there is none or it is no longer valid,
// and refills the pool when it runs low.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/app/runtime.hpp"
#include "client/conversations/conversation_state.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/records/values.hpp"

namespace orvanta::client {

// Parameters every device shares, and peers rely on.
inline constexpr std::size_t kKeyPackagesPerBatch = 20;
// The pool is refilled when the server holds this many or fewer unclaimed
// key packages for the device (or does not say how many).
inline constexpr std::uint32_t kKeyPackageRefillAt = 4;

// One registered device as the server lists it.
struct DeviceInfo {
  DeviceId id;
  UserId user;
  Bytes signature_key;
  std::uint64_t created_ms = 0;
  std::optional<std::uint32_t> key_packages;  // unclaimed key packages; none when not told
  bool operator==(const DeviceInfo&) const = default;
};

wire::Decoded<std::vector<DeviceInfo>> device_infos_from_json(std::string_view text);

// GET /devices: the devices of the logged-in user.
Task<Result<std::vector<DeviceInfo>, api::ClientError>> list_own_devices(api::ApiClient client);
// POST /devices {"signature_key", "key_packages"}: the new device's id.
Task<Result<DeviceId, api::ClientError>> register_device(api::ApiClient client, Bytes signature_key,
                                                         std::vector<Bytes> key_packages);
// POST /devices/{device}/key-packages {"key_packages"}.
Task<Result<void, api::ClientError>> upload_key_packages(api::ApiClient client, DeviceId device,
                                                         std::vector<Bytes> key_packages);

// A batch of key packages (bare TLS-encoded KeyPackages); their private
// parts go into the key store.
e2ee::E2eeResult<std::vector<Bytes>> generate_key_packages(e2ee::mls::KeyStore& key_store,
                                                           const e2ee::mls::Identity& identity);

// The account's state with a device that the server knows, or the failure.
// A stored device of another server (the same account key, another base
// URL) is never used nor replaced.
Task<Result<ConversationState, ConversationError>> ensure_device(DmStore store, api::ApiClient client, UserId user);

// A client without a transport cannot reach its server: the error to give
// instead of sending into nothing.
std::optional<api::ClientError> no_transport(const api::ApiClient& client);

}  // namespace orvanta::client

namespace orvanta::api {
template <>
struct ReplyDecoder<std::vector<client::DeviceInfo>> {
  static wire::Decoded<std::vector<client::DeviceInfo>> decode(std::string_view body) {
    return client::device_infos_from_json(body);
  }
};
}  // namespace orvanta::api
