#include "client/conversations/dm_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <sqlite3.h>

#include "client/app/json_util.hpp"
#include "client/app/log.hpp"
#include "client/conversations/legacy_file.hpp"

namespace orvanta::client {

const char* const kDmSchema =
    "CREATE TABLE dm_devices (\n"
    "    account TEXT PRIMARY KEY,\n"
    "    device INTEGER NOT NULL,\n"
    "    mls BLOB NOT NULL\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE dm_groups (\n"
    "    account TEXT NOT NULL,\n"
    "    conversation INTEGER NOT NULL,\n"
    "    group_id BLOB NOT NULL,\n"
    "    PRIMARY KEY (account, conversation)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE dm_plaintext (\n"
    "    account TEXT NOT NULL,\n"
    "    message INTEGER NOT NULL,\n"
    "    text TEXT NOT NULL,\n"
    "    PRIMARY KEY (account, message)\n"
    ") WITHOUT ROWID;";

namespace {

constexpr std::string_view kTarget = "orvanta_client_lib";

constexpr const char* kSelectDevice = "SELECT device, mls FROM dm_devices WHERE account = ?1";
constexpr const char* kSelectGroups = "SELECT conversation, group_id FROM dm_groups WHERE account = ?1";
constexpr const char* kSelectText = "SELECT text FROM dm_plaintext WHERE account = ?1 AND message = ?2";
constexpr const char* kUpsertDevice =
    "INSERT INTO dm_devices (account, device, mls) VALUES (?1, ?2, ?3) ON CONFLICT (account) DO UPDATE SET device = "
    "excluded.device, mls = excluded.mls";
constexpr const char* kDeleteGroups = "DELETE FROM dm_groups WHERE account = ?1";
constexpr const char* kInsertGroup = "INSERT INTO dm_groups (account, conversation, group_id) VALUES (?1, ?2, ?3)";
constexpr const char* kInsertText = "INSERT OR REPLACE INTO dm_plaintext (account, message, text) VALUES (?1, ?2, ?3)";

std::string os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

struct DmStore::Impl {
  std::string account;
  sqlite3* db = nullptr;
  std::mutex mu;
  // Statements prepared once per connection, by their text's address.
  std::map<const char*, sqlite3_stmt*> cache;

  ~Impl() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
  }

  std::string error() const { return db ? sqlite3_errmsg(db) : "SQLite: kein Speicher"; }

  // The cached statement, reset and with the account key bound as ?1.
  Result<sqlite3_stmt*, std::string> statement(const char* sql) {
    sqlite3_stmt*& stmt = cache[sql];
    if (!stmt) {
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        cache.erase(sql);
        return unexpected(error());
      }
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (sqlite3_bind_text(stmt, 1, account.data(), static_cast<int>(account.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return unexpected(error());
    return stmt;
  }

  Result<void, std::string> exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : error();
      sqlite3_free(message);
      return unexpected(std::move(text));
    }
    return {};
  }

  // Runs a statement that returns no rows to its end.
  Result<void, std::string> run(sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return unexpected(error());
    return {};
  }

  void rollback_if_open() {
    if (!sqlite3_get_autocommit(db)) (void)exec("ROLLBACK");
  }
};

namespace {

Result<void, std::string> bind_id(DmStore::Impl& s, sqlite3_stmt* stmt, int index, std::uint64_t id) {
  // Ids are unsigned 64-bit; SQLite keeps the same 64 bits as a signed number.
  if (sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(id)) != SQLITE_OK) return unexpected(s.error());
  return {};
}

Result<void, std::string> bind_blob(DmStore::Impl& s, sqlite3_stmt* stmt, int index, const Bytes& b) {
  // A zero-length blob is still a blob, not NULL.
  if (sqlite3_bind_blob64(stmt, index, b.empty() ? "" : static_cast<const void*>(b.data()), b.size(),
                          SQLITE_TRANSIENT) != SQLITE_OK)
    return unexpected(s.error());
  return {};
}

std::string wrong_type(std::string_view column) {
  return "Spalte " + std::string(column) + " hat einen unerwarteten Typ";
}

Result<std::uint64_t, std::string> column_id(sqlite3_stmt* stmt, int index, std::string_view name) {
  if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) return unexpected(wrong_type(name));
  return static_cast<std::uint64_t>(sqlite3_column_int64(stmt, index));
}

Result<Bytes, std::string> column_blob(sqlite3_stmt* stmt, int index, std::string_view name) {
  if (sqlite3_column_type(stmt, index) != SQLITE_BLOB) return unexpected(wrong_type(name));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
  return p ? Bytes(p, p + n) : Bytes();
}

Result<std::uint32_t, std::string> read_user_version(DmStore::Impl& s) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s.db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) return unexpected(s.error());
  Result<std::uint32_t, std::string> out = unexpected(std::string("PRAGMA user_version: keine Zeile"));
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    sqlite3_int64 v = sqlite3_column_int64(stmt, 0);
    if (v < 0 || v > static_cast<sqlite3_int64>(UINT32_MAX)) {
      out = unexpected("PRAGMA user_version: " + std::to_string(v) + " ist keine gültige Version");
    } else {
      out = static_cast<std::uint32_t>(v);
    }
  } else {
    out = unexpected(s.error());
  }
  sqlite3_finalize(stmt);
  return out;
}

// "PRAGMA journal_mode = WAL" must answer with a row; which mode it reports
// is not examined (an in-memory or read-only medium keeps its own).
Result<void, std::string> set_wal(DmStore::Impl& s) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s.db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) != SQLITE_OK)
    return unexpected(s.error());
  int rc = sqlite3_step(stmt);
  std::string failure = rc == SQLITE_ROW ? std::string() : rc == SQLITE_DONE ? "PRAGMA journal_mode: keine Zeile" : s.error();
  sqlite3_finalize(stmt);
  if (!failure.empty()) return unexpected(std::move(failure));
  return {};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Result<void, std::string> migrate(DmStore::Impl& s, const std::filesystem::path& path) {
  auto version = read_user_version(s);
  if (!version) return unexpected(std::move(version).error());
  if (*version == kDmSchemaVersion) return {};
  if (*version != 0) {
    return unexpected(path.string() + ": Version " + std::to_string(*version) + " wird nicht unterstützt (erwartet " +
                      std::to_string(kDmSchemaVersion) + ")");
  }
  const std::string indent = "\n                 ";
  std::string batch = "BEGIN IMMEDIATE;" + indent +
                      replace_all(kDmSchema, "CREATE TABLE", "CREATE TABLE IF NOT EXISTS") + indent +
                      "PRAGMA user_version = " + std::to_string(kDmSchemaVersion) + ";" + indent + "COMMIT;";
  auto done = s.exec(batch.c_str());
  if (!done) {
    s.rollback_if_open();
    return done;
  }
  return {};
}

// The folder holds private keys: it is created, and kept, readable by the
// owner only; so are the store file and its log files.
Result<void, std::string> prepare_files(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return unexpected("Ordner " + folder.string() + " nicht angelegt: " + ec.message());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    if (ec) return unexpected("Rechte von " + folder.string() + " nicht gesetzt: " + ec.message());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(os_error("Öffnen von", path, errno));
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return unexpected(os_error("Rechte von", path, err));
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path side = path;
    side += suffix;
    if (std::filesystem::exists(side, ec))
      std::filesystem::permissions(side, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
  }
  return {};
}

Result<std::unique_ptr<DmStore::Impl>, std::string> open_connection(const std::string& name, std::string account) {
  auto impl = std::make_unique<DmStore::Impl>();
  impl->account = std::move(account);
  int rc = sqlite3_open_v2(name.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return unexpected(impl->db ? impl->error() : std::string(sqlite3_errstr(rc)));
  return impl;
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return unexpected(os_error("Lesen von", path, errno));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return unexpected(os_error("Lesen von", path, err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether the store now holds exactly what the file held.
bool same_as_file(DmStore& store, const LegacyFile& file, const std::optional<StoredDevice>& back) {
  if (back->device.value != file.device || back->mls != file.mls) return false;
  std::map<ChannelId, Bytes> groups;
  for (const auto& [id, group] : file.groups) groups.emplace(ChannelId(id), group.id);
  if (back->groups != groups) return false;
  for (const auto& [id, text] : file.plaintext) {
    auto stored = load_plaintext(store, MessageId(id));
    if (!stored || !*stored || **stored != text) return false;
  }
  return true;
}

Result<void, std::string> import_legacy_file(DmStore& store, const std::filesystem::path& legacy_path) {
  bool missing = false;
  auto content = read_whole_file(legacy_path, missing);
  if (!content) return unexpected(std::move(content).error());
  if (missing) return {};
  auto existing = load_account_state(store);
  if (!existing) return unexpected(std::move(existing).error());
  const std::string shown = legacy_path.string();
  if (*existing) {
    log_warn(kTarget, shown + " wird nicht gelesen, das Gerät liegt schon in der Datenbank");
    return {};
  }
  auto file = decode_legacy_file(*content);
  if (!file) log_warn(kTarget, "Gerätedatei unlesbar: " + file.error().text());
  if (!file || file->version != 1) {
    log_warn(kTarget, "Gerätedatei " + shown + " unlesbar, wird nicht übernommen");
    return {};
  }
  std::map<ChannelId, Bytes> groups;
  for (const auto& [id, group] : file->groups) groups.emplace(ChannelId(id), group.id);
  std::map<MessageId, std::string> texts;
  for (const auto& [id, text] : file->plaintext) texts.emplace(MessageId(id), text);
  auto written = write_account_rows(store, AccountRows{DeviceId(file->device), file->mls, groups, texts});
  if (!written) return written;
  auto back = load_account_state(store);
  if (!back) return unexpected(std::move(back).error());
  if (!*back) return unexpected(std::string("Gerät fehlt nach dem Schreiben"));
  if (!same_as_file(store, *file, *back)) return unexpected(shown + " nicht vollständig übernommen");
  std::error_code ec;
  if (!std::filesystem::remove(legacy_path, ec) || ec)
    return unexpected("Löschen von " + shown + ": " + (ec ? ec.message() : std::string("nicht vorhanden")));
  log_info(kTarget, "Gerätedatei " + shown + " in die Datenbank übernommen");
  return {};
}

}  // namespace

DmStore::DmStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DmStore::DmStore(DmStore&&) noexcept = default;
DmStore& DmStore::operator=(DmStore&&) noexcept = default;
DmStore::~DmStore() = default;
const std::string& DmStore::account() const { return impl_->account; }

Result<DmStore, std::string> open_dm_store(const std::filesystem::path& path, const std::filesystem::path& legacy_path,
                                           const std::string& account) {
  if (auto files = prepare_files(path); !files) return unexpected(std::move(files).error());
  auto impl = open_connection(path.string(), account);
  if (!impl) return unexpected(std::move(impl).error());
  DmStore::Impl& s = **impl;
  if (sqlite3_busy_timeout(s.db, 5000) != SQLITE_OK) return unexpected(s.error());
  if (auto wal = set_wal(s); !wal) return unexpected(std::move(wal).error());
  if (auto sync = s.exec("PRAGMA synchronous='FULL'"); !sync) return unexpected(std::move(sync).error());
  if (auto schema = migrate(s, path); !schema) return unexpected(std::move(schema).error());
  DmStore store(std::move(*impl));
  if (auto imported = import_legacy_file(store, legacy_path); !imported) return unexpected(std::move(imported).error());
  return store;
}

Result<DmStore, std::string> open_memory_dm_store() {
  auto impl = open_connection(":memory:", std::string());
  if (!impl) return unexpected(std::move(impl).error());
  if (auto schema = (*impl)->exec(kDmSchema); !schema) return unexpected(std::move(schema).error());
  return DmStore(std::move(*impl));
}

Result<std::optional<StoredDevice>, std::string> load_account_state(DmStore& store) {
  DmStore::Impl& s = store.impl();
  std::lock_guard lock(s.mu);
  auto device = s.statement(kSelectDevice);
  if (!device) return unexpected(std::move(device).error());
  int rc = sqlite3_step(*device);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(*device);
    return std::optional<StoredDevice>();
  }
  if (rc != SQLITE_ROW) {
    std::string e = s.error();
    sqlite3_reset(*device);
    return unexpected(std::move(e));
  }
  StoredDevice out;
  auto id = column_id(*device, 0, "device");
  auto mls = column_blob(*device, 1, "mls");
  sqlite3_reset(*device);
  if (!id) return unexpected(std::move(id).error());
  if (!mls) return unexpected(std::move(mls).error());
  out.device = DeviceId(*id);
  out.mls = std::move(*mls);

  auto groups = s.statement(kSelectGroups);
  if (!groups) return unexpected(std::move(groups).error());
  std::string failure;
  while ((rc = sqlite3_step(*groups)) == SQLITE_ROW) {
    auto conversation = column_id(*groups, 0, "conversation");
    auto group = column_blob(*groups, 1, "group_id");
    if (!conversation || !group) {
      failure = !conversation ? conversation.error() : group.error();
      break;
    }
    out.groups[ChannelId(*conversation)] = std::move(*group);
  }
  if (failure.empty() && rc != SQLITE_DONE) failure = s.error();
  sqlite3_reset(*groups);
  if (!failure.empty()) return unexpected(std::move(failure));
  return std::optional<StoredDevice>(std::move(out));
}

Result<std::optional<std::string>, std::string> load_plaintext(DmStore& store, MessageId message) {
  DmStore::Impl& s = store.impl();
  std::lock_guard lock(s.mu);
  auto stmt = s.statement(kSelectText);
  if (!stmt) return unexpected(std::move(stmt).error());
  if (auto bound = bind_id(s, *stmt, 2, message.value); !bound) return unexpected(std::move(bound).error());
  int rc = sqlite3_step(*stmt);
  Result<std::optional<std::string>, std::string> out = std::optional<std::string>();
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(*stmt, 0) != SQLITE_TEXT) {
      out = unexpected(wrong_type("text"));
    } else {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(*stmt, 0));
      std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(*stmt, 0)));
      if (is_valid_utf8(text)) {
        out = std::optional<std::string>(std::move(text));
      } else {
        out = unexpected(std::string("Spalte text ist kein gültiges UTF-8"));
      }
    }
  } else if (rc != SQLITE_DONE) {
    out = unexpected(s.error());
  }
  sqlite3_reset(*stmt);
  return out;
}

Result<void, std::string> write_account_rows(DmStore& store, const AccountRows& rows) {
  DmStore::Impl& s = store.impl();
  std::lock_guard lock(s.mu);
  auto steps = [&]() -> Result<void, std::string> {
    if (auto begun = s.exec("BEGIN DEFERRED"); !begun) return begun;
    auto device = s.statement(kUpsertDevice);
    if (!device) return unexpected(std::move(device).error());
    if (auto b = bind_id(s, *device, 2, rows.device.value); !b) return b;
    if (auto b = bind_blob(s, *device, 3, rows.mls); !b) return b;
    if (auto done = s.run(*device); !done) return done;
    auto clear = s.statement(kDeleteGroups);
    if (!clear) return unexpected(std::move(clear).error());
    if (auto done = s.run(*clear); !done) return done;
    for (const auto& [conversation, group] : rows.groups) {
      auto insert = s.statement(kInsertGroup);
      if (!insert) return unexpected(std::move(insert).error());
      if (auto b = bind_id(s, *insert, 2, conversation.value); !b) return b;
      if (auto b = bind_blob(s, *insert, 3, group); !b) return b;
      if (auto done = s.run(*insert); !done) return done;
    }
    for (const auto& [message, text] : rows.pending) {
      auto insert = s.statement(kInsertText);
      if (!insert) return unexpected(std::move(insert).error());
      if (auto b = bind_id(s, *insert, 2, message.value); !b) return b;
      if (sqlite3_bind_text64(*insert, 3, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return unexpected(s.error());
      if (auto done = s.run(*insert); !done) return done;
    }
    return s.exec("COMMIT");
  };
  auto done = steps();
  if (!done) s.rollback_if_open();
  return done;
}

e2ee::E2eeError invalid_device_state_error() { return e2ee::E2eeError::mls("ungültiger Gerätezustand"); }

namespace {
void put_u32(Bytes& out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
}
void put_field(Bytes& out, const std::uint8_t* p, std::size_t n) {
  put_u32(out, n);
  out.insert(out.end(), p, p + n);
}

// Reads the blob's fields front to back; any overrun marks it broken.
struct BlobReader {
  const Bytes& in;
  std::size_t at = 0;
  bool ok = true;

  std::uint32_t u32() {
    if (!ok || in.size() - at < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in[at++];
    return v;
  }
  Bytes field() {
    std::uint32_t n = u32();
    if (!ok || in.size() - at < n) {
      ok = false;
      return {};
    }
    Bytes out(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return out;
  }
};
}  // namespace

Bytes encode_device_blob(std::string_view identity, const Bytes& signature_key, const std::map<Bytes, Bytes>& entries) {
  Bytes out = {'O', 'V', 'S', '1'};
  put_field(out, reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size());
  put_field(out, signature_key.data(), signature_key.size());
  put_u32(out, entries.size());
  for (const auto& [key, value] : entries) {
    put_field(out, key.data(), key.size());
    put_field(out, value.data(), value.size());
  }
  return out;
}

e2ee::E2eeResult<DecodedBlob> decode_device_blob(const Bytes& blob) {
  static constexpr std::uint8_t kMagic[4] = {'O', 'V', 'S', '1'};
  if (blob.size() < 4 || std::memcmp(blob.data(), kMagic, 4) != 0) return unexpected(invalid_device_state_error());
  BlobReader r{blob, 4};
  DecodedBlob out;
  out.identity = r.field();
  out.signature_key = r.field();
  std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; r.ok && i < count; ++i) {
    Bytes key = r.field();
    Bytes value = r.field();
    if (r.ok) out.entries.insert_or_assign(std::move(key), std::move(value));
  }
  if (!r.ok || r.at != blob.size()) return unexpected(invalid_device_state_error());
  return out;
}

}  // namespace orvanta::client
