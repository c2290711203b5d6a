// The conversation store: one SQLite file, state.db, in the profile's data
// folder, shared by every account (one user on one server) of the profile.
// Per account it keeps the registered device with its MLS state, the map
// from conversation to MLS group, the texts of conversation messages the
// client decrypted or sent, and the texts of messages on their way to the
// server. Opening a store also takes over, once, the older per-account JSON
// device file.
//
// The file holds private keys and decrypted texts: its folder is kept 0700,
// the file and SQLite's -wal and -shm files beside it 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "e2ee/e2ee_error.hpp"
#include "e2ee/mls/key_store.hpp"
#include "sdk/records/values.hpp"

namespace orvanta::client {

using Bytes = std::vector<std::uint8_t>;

// The store's tables, as executed on a new file.
extern const char* const kDmSchema;
inline constexpr std::uint32_t kDmSchemaVersion = 1;
// Files of version 2 hold the same tables; opening one sets it to version 1,
// so that every build that reads version 1 keeps reading the file.
inline constexpr std::uint32_t kDmSchemaVersionReset = 2;

struct DmOpenFailure;

// One account's connection to state.db. Every statement binds the account
// key as ?1; the connection sits behind a lock held for each operation.
class DmStore {
 public:
  DmStore(DmStore&&) noexcept;
  DmStore& operator=(DmStore&&) noexcept;
  ~DmStore();

  const std::string& account() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend Result<DmStore, DmOpenFailure> open_dm_store_checked(const std::filesystem::path&,
                                                                    const std::filesystem::path&, const std::string&);
  friend Result<DmStore, std::string> open_memory_dm_store();
  explicit DmStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens (or creates) the store file, brings its schema to the current
// version and imports the account's older device file when the store holds
// no device for the account yet. Failures are the texts of SQLite, the
// system, or the store's own German texts.
Result<DmStore, std::string> open_dm_store(const std::filesystem::path& path,
                                           const std::filesystem::path& legacy_path, const std::string& account);
// Why an open failed. `damaged` when the file is not a database SQLite can
// read: not a database at all, pages that fail SQLite's quick check, or an
// empty file (SQLite would take it for a new database and the state it held
// would be gone without a word).
struct DmOpenFailure {
  std::string text;
  bool damaged = false;
};
Result<DmStore, DmOpenFailure> open_dm_store_checked(const std::filesystem::path& path,
                                                     const std::filesystem::path& legacy_path,
                                                     const std::string& account);

// A damaged store file moved aside, with SQLite's -wal and -shm files.
struct SetAside {
  std::filesystem::path moved_to;  // "state.db.broken", or ".broken.2" … when that name is taken
  std::string reason;              // why the file could not be read
};
struct OpenedDmStore {
  DmStore store;
  std::optional<SetAside> set_aside;
};
// Opens the store like open_dm_store. A damaged file is never deleted nor
// overwritten: it is renamed to the first free "{path}.broken" name and a
// fresh store is opened in its place. Other failures (rights, a full disk,
// a newer schema version) leave the file where it is.
Result<OpenedDmStore, std::string> open_dm_store_or_set_aside(const std::filesystem::path& path,
                                                              const std::filesystem::path& legacy_path,
                                                              const std::string& account);

// Writes a copy of the whole store, as it reads now, to the first free
// "{path}.broken" name, readable by the owner only; the store stays open
// where it is.
Result<std::filesystem::path, std::string> copy_dm_store_aside(DmStore& store, const std::filesystem::path& path);
// Whether the store holds any row of the account, in any table.
Result<bool, std::string> account_has_rows(DmStore& store);
// The SHA-256, in hex, of the account's device row (or its absence) and
// group rows as they are stored, whatever they hold: the same record reads
// to the same digest at every start until a save replaces it.
Result<std::string, std::string> device_record_digest(DmStore& store);

// A store that lives in memory only, for a profile without a data folder;
// its account key is empty.
Result<DmStore, std::string> open_memory_dm_store();

// What the store holds of an account's device.
struct StoredDevice {
  DeviceId device;
  Bytes mls;  // a device state blob, as stored
  std::map<ChannelId, Bytes> groups;
  bool operator==(const StoredDevice&) const = default;
};

// None when the account has no device row.
Result<std::optional<StoredDevice>, std::string> load_account_state(DmStore& store);
Result<std::optional<std::string>, std::string> load_plaintext(DmStore& store, MessageId message);

// A conversation message this device encrypted before posting it, kept
// until the server's id for it is known. The server holds the very bytes
// that were posted, so their SHA-256 finds the message again after a crash
// or a lost reply.
struct OutgoingText {
  ChannelId conversation;
  std::string text;
  std::uint64_t created_ms = 0;  // wall clock when it was stored
  bool operator==(const OutgoingText&) const = default;
};
using OutgoingTexts = std::map<Bytes, OutgoingText>;  // by the digest of the posted MLS message

Result<OutgoingTexts, std::string> load_outgoing(DmStore& store);

// One save of an account, in one transaction: the device row is replaced,
// the group rows become exactly `groups`, the `pending` texts are added
// (existing texts of the same message are overwritten, none is deleted)
// and, when given, the outgoing rows become exactly `outgoing`.
struct AccountRows {
  DeviceId device;
  const Bytes& mls;
  const std::map<ChannelId, Bytes>& groups;
  const std::map<MessageId, std::string>& pending;
  const OutgoingTexts* outgoing = nullptr;
};
Result<void, std::string> write_account_rows(DmStore& store, const AccountRows& rows);

// The device state blob: "OVS1", then the credential identity, the signature
// public key and every key-store entry in ascending key order, each with a
// 32-bit big-endian length (the entries behind a 32-bit count).
Bytes encode_device_blob(std::string_view identity, const Bytes& signature_key,
                         const std::map<Bytes, Bytes>& entries);
struct DecodedBlob {
  Bytes identity;
  Bytes signature_key;
  std::map<Bytes, Bytes> entries;
};
// Refuses a short or foreign blob, a cut-off or over-long field and bytes
// after the last entry with invalid_device_state_error.
e2ee::E2eeResult<DecodedBlob> decode_device_blob(const Bytes& blob);
// E2eeError::Mls "ungültiger Gerätezustand".
e2ee::E2eeError invalid_device_state_error();

}  // namespace orvanta::client
