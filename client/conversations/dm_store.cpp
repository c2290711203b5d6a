/*
 * Keeps an account's conversation device, its groups, decrypted texts and unsent texts in a SQLite
 * file. Opening prepares the file and its rights, switches to WAL, checks the pages, adds missing
 * tables and then takes over an old device file if there is one. The load and write functions
 * share one connection and its cached statements, and hold the store's mutex while they use them.
 * Writing replaces the account's rows in one transaction, so a failure leaves the earlier rows in
 * place. The device itself is one length-prefixed blob, built and parsed by the pair of functions
 * at the end.
 */
#include "client/conversations/dm_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <sqlite3.h>

#include "client/app/json_util.hpp"
#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/conversations/legacy_file.hpp"
#include "e2ee/crypto.hpp"
#include "e2ee/error.hpp"

namespace orvanta::client {

// `migrate` rewrites this text by replacing "CREATE TABLE", so each statement must start with
// exactly those words. The account is the first key column in each table, which lets several
// accounts share one file.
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
    ") WITHOUT ROWID;\n"
    "CREATE TABLE dm_outgoing (\n"
    "    account TEXT NOT NULL,\n"
    "    digest BLOB NOT NULL,\n"
    "    conversation INTEGER NOT NULL,\n"
    "    text TEXT NOT NULL,\n"
    "    created_ms INTEGER NOT NULL,\n"
    "    PRIMARY KEY (account, digest)\n"
    ") WITHOUT ROWID;";

namespace {

constexpr std::string_view kTarget = log_target::kClient;

constexpr const char* kSelectDevice = "SELECT device, mls FROM dm_devices WHERE account = ?1";
constexpr const char* kSelectGroups = "SELECT conversation, group_id FROM dm_groups WHERE account = ?1";
constexpr const char* kSelectText = "SELECT text FROM dm_plaintext WHERE account = ?1 AND message = ?2";
// The upsert keeps one device row per account: registering a new device overwrites the old id and
// blob instead of adding a second row.
constexpr const char* kUpsertDevice =
    "INSERT INTO dm_devices (account, device, mls) VALUES (?1, ?2, ?3) ON CONFLICT (account) DO UPDATE SET device = "
    "excluded.device, mls = excluded.mls";
constexpr const char* kDeleteGroups = "DELETE FROM dm_groups WHERE account = ?1";
// A plain INSERT, so a row that is still there would be a key conflict. `write_account_rows`
// therefore deletes the account's groups first.
constexpr const char* kInsertGroup = "INSERT INTO dm_groups (account, conversation, group_id) VALUES (?1, ?2, ?3)";
// Writing a text again under the same message id replaces it, so pending texts can be saved twice
// without an error.
constexpr const char* kInsertText = "INSERT OR REPLACE INTO dm_plaintext (account, message, text) VALUES (?1, ?2, ?3)";
// Asks all four tables but stops at the first hit, since only the existence of a row matters.
constexpr const char* kAnyAccountRow =
    "SELECT 1 FROM dm_devices WHERE account = ?1 UNION ALL SELECT 1 FROM dm_groups WHERE account = ?1 UNION ALL "
    "SELECT 1 FROM dm_plaintext WHERE account = ?1 UNION ALL SELECT 1 FROM dm_outgoing WHERE account = ?1 LIMIT 1";
// The digest depends on row order, so it is fixed here instead of being left to the query plan.
// Ids sort as signed numbers, which puts those from 2^63 upward first; the order is still the same
// each time.
constexpr const char* kSelectGroupsInOrder =
    "SELECT conversation, group_id FROM dm_groups WHERE account = ?1 ORDER BY conversation";
constexpr const char* kSelectOutgoing =
    "SELECT digest, conversation, text, created_ms FROM dm_outgoing WHERE account = ?1";
constexpr const char* kDeleteOutgoing = "DELETE FROM dm_outgoing WHERE account = ?1";
constexpr const char* kInsertOutgoing =
    "INSERT INTO dm_outgoing (account, digest, conversation, text, created_ms) VALUES (?1, ?2, ?3, ?4, ?5)";

std::string os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

// Owns the connection and its statements. Callers must hold `mu` around a statement and the
// reading of its columns, because a cached statement is one shared object: asking for the same
// text again resets it.
struct DmStore::Impl {
  std::string account;
  sqlite3* db = nullptr;
  std::mutex mu;
  // Statements prepared once per connection, by their text's address.
  std::map<const char*, sqlite3_stmt*> cache;
  // The extended result code of the last failure reported through error()
  // or exec(): tells a damaged file from other failures.
  mutable int failure_code = SQLITE_OK;

  // Statements are finalized before the connection closes, since an open statement would keep the
  // connection alive past sqlite3_close_v2.
  ~Impl() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
  }

  // Besides returning the text, this records the result code for `damaged`. Call it right after
  // the failing SQLite call, because the next call on the connection can replace both.
  std::string error() const {
    if (!db) return "SQLite: kein Speicher";
    failure_code = sqlite3_extended_errcode(db);
    return sqlite3_errmsg(db);
  }

  bool damaged() const {
    // The low byte of an extended code is the primary code. SQLITE_CORRUPT_INDEX, for example, is
    // 779, and 779 & 0xFF gives 11, which is SQLITE_CORRUPT.
    const int primary = failure_code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  }

  // The cached statement, reset and with the account key bound as ?1.
  Result<sqlite3_stmt*, std::string> statement(const char* sql) {
    // The key is the pointer, not the text. Pass the named constants above; a string built at run
    // time could reuse an address and get the wrong statement.
    sqlite3_stmt*& stmt = cache[sql];
    if (!stmt) {
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        // The empty slot is removed so the cache holds only prepared statements. `stmt` refers
        // into the map and must not be used after this.
        cache.erase(sql);
        return unexpected(error());
      }
    }
    // A statement keeps its position and its old parameters from the last use. Both are cleared so
    // that a parameter someone forgets to bind is NULL and not a leftover value.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (sqlite3_bind_text(stmt, 1, account.data(), static_cast<int>(account.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return unexpected(error());
    return stmt;
  }

  Result<void, std::string> exec(const char* sql) {
    char* message = nullptr;
    if (int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message); rc != SQLITE_OK) {
      std::string text = message ? message : error();
      // SQLite's own message skips `error`, so the code is recorded here as well. If the
      // connection reports no error, the return value of the call is kept instead.
      failure_code = sqlite3_extended_errcode(db);
      if (failure_code == SQLITE_OK) failure_code = rc;
      sqlite3_free(message);
      return unexpected(std::move(text));
    }
    return {};
  }

  // Runs a statement that returns no rows to its end.
  Result<void, std::string> run(sqlite3_stmt* stmt) {
    // Steps once, which completes an INSERT or DELETE. The reset follows at once so that no write
    // statement is still open when COMMIT runs; it also keeps the step's error available for
    // `error`.
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return unexpected(error());
    return {};
  }

  void rollback_if_open() {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail.
    // Autocommit being off shows that one is still open. A successful rollback leaves
    // `failure_code` alone, so `damaged` still judges the original error.
    if (!sqlite3_get_autocommit(db)) (void)exec("ROLLBACK");
  }
};

namespace {

// The largest id, 2^64 - 1, is stored as -1, and `column_id` casts it back to the same value.
// Comparing for equality works as usual, but SQL ordering sees the signed number.
Result<void, std::string> bind_id(DmStore::Impl& s, sqlite3_stmt* stmt, int index, std::uint64_t id) {
  // Ids are unsigned 64-bit; SQLite keeps the same 64 bits as a signed number.
  if (sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(id)) != SQLITE_OK) return unexpected(s.error());
  return {};
}

// SQLite turns a null data pointer into NULL, which the NOT NULL columns would reject. An empty
// vector may have a null pointer, so a non-null one is passed with length 0.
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

// The type is checked first because SQLite would otherwise convert silently, for instance text
// that is not a number into 0.
Result<std::uint64_t, std::string> column_id(sqlite3_stmt* stmt, int index, std::string_view name) {
  if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) return unexpected(wrong_type(name));
  return static_cast<std::uint64_t>(sqlite3_column_int64(stmt, index));
}

Result<Bytes, std::string> column_blob(sqlite3_stmt* stmt, int index, std::string_view name) {
  if (sqlite3_column_type(stmt, index) != SQLITE_BLOB) return unexpected(wrong_type(name));
  // The pointer is valid only until the statement is stepped or reset, so the bytes are copied out
  // here. For an empty blob SQLite returns a null pointer, which becomes an empty vector.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
  return p ? Bytes(p, p + n) : Bytes();
}

// Uses its own statement instead of the cache, since it runs once per opening and needs no
// account.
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
  // The error text is fetched before the statement is finalized. A step that ends without a row is
  // a failure too, although SQLite reports no error for it.
  std::string failure = rc == SQLITE_ROW ? std::string() : rc == SQLITE_DONE ? "PRAGMA journal_mode: keine Zeile" : s.error();
  sqlite3_finalize(stmt);
  if (!failure.empty()) return unexpected(std::move(failure));
  return {};
}

// SQLite's quick check of every page (without the index cross-checks of
// the full integrity check): a file whose pages are garbled or cut off is
// found here, at the start, instead of at some later read of a text.
Result<void, std::string> quick_check(DmStore::Impl& s) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s.db, "PRAGMA quick_check(1)", -1, &stmt, nullptr) != SQLITE_OK) return unexpected(s.error());
  int rc = sqlite3_step(stmt);
  std::string failure;
  // Damage can show in two ways: as a row whose text is not "ok", or as an error from the step
  // itself.
  if (rc == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    std::string verdict = t ? t : "";
    if (verdict != "ok") {
      failure = verdict;
      // The query succeeded, so SQLite has no error to report. The code is set by hand, or
      // `damaged` would answer false and the file would not be moved aside.
      s.failure_code = SQLITE_CORRUPT;
    }
  } else {
    failure = rc == SQLITE_DONE ? "PRAGMA quick_check: keine Zeile" : s.error();
  }
  sqlite3_finalize(stmt);
  if (!failure.empty()) return unexpected(std::move(failure));
  return {};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. The replacement used here contains the searched
  // words, so starting again at the same place would never end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Tells a file that carries the current version but lacks this table from a complete one;
// `migrate` then adds what is missing. No row means false, and anything other than a row or a
// normal end is an error.
Result<bool, std::string> has_outgoing_table(DmStore::Impl& s) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s.db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'dm_outgoing'", -1, &stmt,
                         nullptr) != SQLITE_OK)
    return unexpected(s.error());
  int rc = sqlite3_step(stmt);
  Result<bool, std::string> out = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) out = unexpected(s.error());
  sqlite3_finalize(stmt);
  return out;
}

Result<void, std::string> migrate(DmStore::Impl& s, const std::filesystem::path& path) {
  auto version = read_user_version(s);
  if (!version) return unexpected(std::move(version).error());
  // A file above this limit is refused before anything in it is changed. Up to the limit, the
  // batch below ends by writing `kDmSchemaVersion`, whatever number was there.
  if (*version > kDmSchemaVersionReset) {
    return unexpected(path.string() + ": Version " + std::to_string(*version) + " wird nicht unterstützt (erwartet " +
                      std::to_string(kDmSchemaVersion) + ")");
  }
  // The version number alone does not settle it: the file is left as it is only when the outgoing
  // table exists too.
  if (*version == kDmSchemaVersion) {
    auto complete = has_outgoing_table(s);
    if (!complete) return unexpected(std::move(complete).error());
    if (*complete) return {};
  }
  // Every CREATE TABLE of the batch carries IF NOT EXISTS: the tables a file
  // has stay as they are, with their rows, and the missing ones are added.
  const std::string indent = "\n                 ";
  // Tables and version change in one transaction, so a crash leaves either the old state or the
  // complete new one. IMMEDIATE takes the write lock at the start, so another process cannot write
  // between these steps.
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
    // Replaces the rights even if the folder existed before, which takes away any access that
    // group or others had. A bare file name has no folder part and skips this block.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);
    if (ec) return unexpected("Rechte von " + folder.string() + " nicht gesetzt: " + ec.message());
  }
  // Creating the file here instead of leaving it to SQLite gives it narrow rights from its first
  // moment. The mode counts only for a new file, hence the fchmod after it. There is no O_TRUNC,
  // so existing content stays.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(os_error("Öffnen von", path, errno));
  int rc = ::fchmod(fd, 0600);
  // Saved at once, because close may overwrite errno.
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
  // SQLite usually hands out a connection even when opening fails; it holds the message, and
  // `Impl` closes it. Without one, only the result code can be turned into text.
  if (rc != SQLITE_OK) return unexpected(impl->db ? impl->error() : std::string(sqlite3_errstr(rc)));
  return impl;
}

// `missing` separates a file that is not there, which is normal, from an empty one; both return an
// empty string. Any other failure to open is an error.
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
    // A signal can interrupt the read before any data arrives; that is no failure, and the read is
    // repeated.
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
  // `back` must hold a value; the caller checks that. The caller must not hold the store's mutex
  // either, since `load_plaintext` locks it for each text.
  if (back->device.value != file.device || back->mls != file.mls) return false;
  std::map<ChannelId, Bytes> groups;
  for (const auto& [id, group] : file.groups) groups.emplace(ChannelId(id), group.id);
  if (back->groups != groups) return false;
  // Looks up each text of the file on its own, so rows the store holds beyond these do not count
  // as a difference.
  for (const auto& [id, text] : file.plaintext) {
    auto stored = load_plaintext(store, MessageId(id));
    if (!stored || !*stored || **stored != text) return false;
  }
  return true;
}

// Moves the old device file into the database. The order protects the only copy: write, read back,
// compare, and delete the file only when everything matched. An error stops the opening, while a
// missing or unreadable file does not.
Result<void, std::string> import_legacy_file(DmStore& store, const std::filesystem::path& legacy_path) {
  bool missing = false;
  auto content = read_whole_file(legacy_path, missing);
  if (!content) return unexpected(std::move(content).error());
  if (missing) return {};
  auto existing = load_account_state(store);
  if (!existing) return unexpected(std::move(existing).error());
  const std::string shown = legacy_path.string();
  // The database wins. Its device may have moved on since the file was written, so the file is
  // neither read nor deleted.
  if (*existing) {
    log_warn(kTarget, shown + " wird nicht gelesen, das Gerät liegt schon in der Datenbank");
    return {};
  }
  auto file = decode_legacy_file(*content);
  if (!file) log_warn(kTarget, "Gerätedatei unlesbar: " + file.error().text());
  // An unreadable file or another version is logged and left on disk, and the store opens without
  // a device from it.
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
  // Reads through the normal load path, so the check also covers the conversion of ids and blobs
  // and not just the success of the write.
  auto back = load_account_state(store);
  if (!back) return unexpected(std::move(back).error());
  if (!*back) return unexpected(std::string("Gerät fehlt nach dem Schreiben"));
  if (!same_as_file(store, *file, *back)) return unexpected(shown + " nicht vollständig übernommen");
  std::error_code ec;
  // remove returns false without an error code when the file is already gone, so both results are
  // tested.
  if (!std::filesystem::remove(legacy_path, ec) || ec)
    return unexpected("Löschen von " + shown + ": " + (ec ? ec.message() : std::string("nicht vorhanden")));
  log_info(kTarget, "Gerätedatei " + shown + " in die Datenbank übernommen");
  return {};
}

}  // namespace

// The special members are defined here because `Impl` must be a complete type for unique_ptr to
// destroy it. After a move the source has no `Impl`, so its account and statements may no longer
// be used.
DmStore::DmStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DmStore::DmStore(DmStore&&) noexcept = default;
DmStore& DmStore::operator=(DmStore&&) noexcept = default;
DmStore::~DmStore() = default;
const std::string& DmStore::account() const { return impl_->account; }

Result<DmStore, DmOpenFailure> open_dm_store_checked(const std::filesystem::path& path,
                                                     const std::filesystem::path& legacy_path,
                                                     const std::string& account) {
  // SQLite takes an empty file for a new database. The store never leaves
  // one behind once it has written (switching to WAL writes the header), so
  // an empty file is a store that lost its content.
  std::error_code ec;
  // This must come before `prepare_files`, which creates an empty file when there is none;
  // afterwards a new store and an emptied one would look alike.
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec)
    return unexpected(DmOpenFailure{"leere Datei", true});
  if (auto files = prepare_files(path); !files) return unexpected(DmOpenFailure{std::move(files).error()});
  auto impl = open_connection(path.string(), account);
  if (!impl) return unexpected(DmOpenFailure{std::move(impl).error()});
  // Refers to the object on the heap, so it stays valid when the unique_ptr is moved.
  DmStore::Impl& s = **impl;
  // The order matters. The timeout comes first so the later steps wait up to 5 seconds for a lock
  // instead of failing at once. The page check comes before `migrate`, so no tables are written
  // into a file found to be damaged.
  auto steps = [&]() -> Result<void, std::string> {
    if (sqlite3_busy_timeout(s.db, 5000) != SQLITE_OK) return unexpected(s.error());
    if (auto wal = set_wal(s); !wal) return wal;
    // In WAL mode, FULL syncs the log at each commit, so a committed state also survives a power
    // cut. That matters for keys whose public halves are already on the server.
    if (auto sync = s.exec("PRAGMA synchronous='FULL'"); !sync) return sync;
    if (auto checked = quick_check(s); !checked) return checked;
    return migrate(s, path);
  };
  // `damaged` judges the last recorded code: a garbled file answers true, a locked one false.
  // Returning destroys the connection, so the file is closed before the caller renames it.
  if (auto opened = steps(); !opened) return unexpected(DmOpenFailure{std::move(opened).error(), s.damaged()});
  DmStore store(std::move(*impl));
  // The import locks the mutex through the load and write functions, so it runs on the finished
  // store and without a lock held here.
  if (auto imported = import_legacy_file(store, legacy_path); !imported)
    return unexpected(DmOpenFailure{std::move(imported).error()});
  return store;
}

// For callers that only want the message: whether the file was damaged is dropped, and nothing is
// moved aside.
Result<DmStore, std::string> open_dm_store(const std::filesystem::path& path, const std::filesystem::path& legacy_path,
                                           const std::string& account) {
  auto store = open_dm_store_checked(path, legacy_path, account);
  if (!store) return unexpected(std::move(store).error().text);
  return std::move(*store);
}

namespace {

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

// The first of "{path}.broken", "{path}.broken.2", … under which neither
// a file nor its -wal or -shm file exists.
Result<std::filesystem::path, std::string> free_aside_name(const std::filesystem::path& path, int from = 1) {
  std::error_code ec;
  for (int n = from; n <= 100; ++n) {
    std::filesystem::path target = with_suffix(path, n == 1 ? ".broken" : ".broken." + std::to_string(n));
    bool taken = false;
    // The side names are tested too. A leftover "-wal" beside a free name would otherwise end up
    // next to a database it does not belong to.
    for (const char* side : {"", "-wal", "-shm"}) taken = taken || std::filesystem::exists(with_suffix(target, side), ec);
    if (!taken) return target;
  }
  return unexpected("kein freier Name für " + path.string() + ".broken");
}

// Moves the store file and its -wal and -shm files to the first free
// "{path}.broken" name. The log files move too: left behind, SQLite would
// replay the old log into the fresh file.
Result<std::filesystem::path, std::string> move_aside(const std::filesystem::path& path) {
  std::error_code ec;
  for (int n = 1; n <= 100; ++n) {
    auto target = free_aside_name(path, n);
    if (!target) return target;
    // RENAME_NOREPLACE: a name taken in the meantime is skipped, never overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0) {
      // Another process took the name after it was found free. The next round searches again from
      // a higher number, so the loop ends after at most 100 attempts.
      if (errno == EEXIST) continue;
      return unexpected(os_error("Umbenennen von", path, errno));
    }
    // A missing side file is normal, for instance after a clean close. One that exists but cannot
    // be renamed stops everything with an error, so no fresh store is created beside an old log.
    for (const char* side : {"-wal", "-shm"}) {
      const std::filesystem::path from = with_suffix(path, side);
      if (!std::filesystem::exists(from, ec)) continue;
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, with_suffix(*target, side).c_str(), RENAME_NOREPLACE) != 0)
        return unexpected(os_error("Umbenennen von", from, errno));
    }
    return target;
  }
  return unexpected("kein freier Name für " + path.string() + ".broken");
}

}  // namespace

Result<OpenedDmStore, std::string> open_dm_store_or_set_aside(const std::filesystem::path& path,
                                                              const std::filesystem::path& legacy_path,
                                                              const std::string& account) {
  // The sessions of several servers open the same file; one of them moves a
  // damaged file aside, the others then find the fresh one.
  static std::mutex one_at_a_time;
  // Covers the whole sequence of opening, moving and opening again. Without it, a second session
  // in this process could move aside the fresh file the first one had just made. The lock does not
  // reach other processes.
  std::lock_guard lock(one_at_a_time);
  auto first = open_dm_store_checked(path, legacy_path, account);
  if (first) return OpenedDmStore{std::move(*first), std::nullopt};
  // Only damage justifies a new file. With a locked database or missing rights the content is
  // still there, so the error goes back to the caller.
  if (!first.error().damaged) return unexpected(std::move(first).error().text);
  const std::string reason = std::move(first).error().text;
  auto moved = move_aside(path);
  if (!moved) return unexpected(reason + "; " + std::move(moved).error());
  log_warn(kTarget, path.string() + " ist nicht lesbar (" + reason + ") und liegt jetzt als " + moved->string());
  // The second opening finds no file and creates one. An old device file that is still on disk is
  // imported here, because the first attempt failed before reaching the import. A second failure
  // is returned without another move.
  auto fresh = open_dm_store_checked(path, legacy_path, account);
  if (!fresh) return unexpected(std::move(fresh).error().text);
  // Hands back the new name and the reason along with the store, so the caller can tell that this
  // store started afresh.
  return OpenedDmStore{std::move(*fresh), SetAside{std::move(*moved), reason}};
}

Result<std::filesystem::path, std::string> copy_dm_store_aside(DmStore& store, const std::filesystem::path& path) {
  DmStore::Impl& s = store.impl();
  // VACUUM cannot run inside a transaction. `write_account_rows` holds the same mutex from BEGIN
  // to COMMIT, so none of its transactions is open here.
  std::lock_guard lock(s.mu);
  auto target = free_aside_name(path);
  if (!target) return target;
  sqlite3_stmt* stmt = nullptr;
  // VACUUM INTO writes a complete database in one file, including changes that are still only in
  // the log. Copying the main file by itself would miss those.
  if (sqlite3_prepare_v2(s.db, "VACUUM INTO ?1", -1, &stmt, nullptr) != SQLITE_OK) return unexpected(s.error());
  const std::string name = target->string();
  int rc = sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  // A failed bind skips the step and leaves a code other than SQLITE_DONE, so this one test covers
  // both calls.
  std::string failure = rc == SQLITE_DONE ? std::string() : s.error();
  sqlite3_finalize(stmt);
  if (!failure.empty()) return unexpected("Kopie nach " + name + ": " + failure);
  std::error_code ec;
  std::filesystem::permissions(*target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return unexpected("Rechte von " + name + " nicht gesetzt: " + ec.message());
  return target;
}

// True if the account has a row in any of the four tables, so unsent texts or groups count even
// without a device.
Result<bool, std::string> account_has_rows(DmStore& store) {
  DmStore::Impl& s = store.impl();
  std::lock_guard lock(s.mu);
  auto stmt = s.statement(kAnyAccountRow);
  if (!stmt) return unexpected(std::move(stmt).error());
  int rc = sqlite3_step(*stmt);
  sqlite3_reset(*stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return unexpected(s.error());
  return rc == SQLITE_ROW;
}

namespace {

// A column's storage class and bytes, each with its length.
void put_column(Bytes& out, sqlite3_stmt* stmt, int index) {
  // The type must be read first, because asking for the blob converts a number to text. An integer
  // 42 gives the type byte 1, eight length bytes with the value 2, then "42": 11 bytes in all.
  out.push_back(static_cast<std::uint8_t>(sqlite3_column_type(stmt, index)));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
  // Writes the length as eight bytes, highest first. Without it, the column values "ab","c" and
  // "a","bc" would produce the same bytes.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((n >> shift) & 0xFF));
  if (p) out.insert(out.end(), p, p + n);
}

// Appends every row of the statement, each behind a 1; a 0 ends them.
Result<void, std::string> put_rows(DmStore::Impl& s, Bytes& out, sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // The marks keep rows and queries apart: two rows start with 1 each and a 0 follows them,
    // while an empty result is just the 0. Content therefore cannot slide from one query into the
    // next unnoticed.
    out.push_back(1);
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) put_column(out, stmt, i);
  }
  std::string failure = rc == SQLITE_DONE ? std::string() : s.error();
  sqlite3_reset(stmt);
  out.push_back(0);
  if (!failure.empty()) return unexpected(std::move(failure));
  return {};
}

}  // namespace

// Returns a hex SHA-256 over the account's device row and groups, so two states can be compared
// without handing out their content. Texts and outgoing entries are not included, so saving those
// alone does not change it.
Result<std::string, std::string> device_record_digest(DmStore& store) {
  DmStore::Impl& s = store.impl();
  std::lock_guard lock(s.mu);
  Bytes rows;
  // The device comes first, then the groups. Both loops run under one lock, so no write through
  // this store can fall between them.
  for (const char* sql : {kSelectDevice, kSelectGroupsInOrder}) {
    auto stmt = s.statement(sql);
    if (!stmt) return unexpected(std::move(stmt).error());
    if (auto put = put_rows(s, rows, *stmt); !put) return unexpected(std::move(put).error());
  }
  const Bytes digest = e2ee::digest(e2ee::HashAlg::Sha256, e2ee::view(rows));
  e2ee::wipe(rows);
  return e2ee::to_hex(digest);
}

Result<DmStore, std::string> open_memory_dm_store() {
  auto impl = open_connection(":memory:", std::string());
  if (!impl) return unexpected(std::move(impl).error());
  // A memory database starts without tables, so the plain schema is enough and neither file
  // rights, page check nor migration is needed. Its content ends with the connection.
  if (auto schema = (*impl)->exec(kDmSchema); !schema) return unexpected(std::move(schema).error());
  return DmStore(std::move(*impl));
}

// Tells three cases apart: no device row gives an empty optional, a readable one gives the device
// with its groups, and a failure or a wrong column type gives an error. Groups without a device
// row are not reported.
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
  // The id and blob are already copies, so the statement can be reset before the results are
  // checked, and no error path leaves it open.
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
  // A break inside the loop leaves `rc` at SQLITE_ROW, so the failure text is tested first and
  // keeps the more precise message.
  if (failure.empty() && rc != SQLITE_DONE) failure = s.error();
  sqlite3_reset(*groups);
  if (!failure.empty()) return unexpected(std::move(failure));
  return std::optional<StoredDevice>(std::move(out));
}

// An unknown message gives an empty optional and no error, so callers can tell "no text stored"
// from "text not readable".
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
      // Uses the byte count and not the terminating zero, so a text that contains a zero byte
      // comes back whole. SQLite does not check encodings, hence the UTF-8 test that follows.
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

// Returns the unsent texts of the account keyed by digest. One unreadable row fails the whole call
// instead of being skipped, so a text cannot drop out without notice.
Result<OutgoingTexts, std::string> load_outgoing(DmStore& store) {
  DmStore::Impl& s = store.impl();
  std::lock_guard lock(s.mu);
  auto stmt = s.statement(kSelectOutgoing);
  if (!stmt) return unexpected(std::move(stmt).error());
  OutgoingTexts out;
  std::string failure;
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    auto digest = column_blob(*stmt, 0, "digest");
    auto conversation = column_id(*stmt, 1, "conversation");
    auto created = column_id(*stmt, 3, "created_ms");
    if (!digest || !conversation || !created || sqlite3_column_type(*stmt, 2) != SQLITE_TEXT) {
      failure = !digest ? digest.error() : !conversation ? conversation.error() : !created ? created.error()
                                                                                        : wrong_type("text");
      break;
    }
    // Pointer first, then length: sqlite3_column_text settles the format that sqlite3_column_bytes
    // then measures.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(*stmt, 2));
    std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(*stmt, 2)));
    out.insert_or_assign(std::move(*digest), OutgoingText{ChannelId(*conversation), std::move(text), *created});
  }
  if (failure.empty() && rc != SQLITE_DONE) failure = s.error();
  sqlite3_reset(*stmt);
  if (!failure.empty()) return unexpected(std::move(failure));
  return out;
}

// Writes the account's rows as one unit. Device and groups are replaced, texts are added to those
// already stored, and outgoing texts are touched only when the caller passes them. The mutex is
// held throughout, so callers must not hold it.
Result<void, std::string> write_account_rows(DmStore& store, const AccountRows& rows) {
  DmStore::Impl& s = store.impl();
  std::lock_guard lock(s.mu);
  // The steps sit in a lambda so that each early return ends up at the single rollback below.
  auto steps = [&]() -> Result<void, std::string> {
    if (auto begun = s.exec("BEGIN DEFERRED"); !begun) return begun;
    auto device = s.statement(kUpsertDevice);
    if (!device) return unexpected(std::move(device).error());
    if (auto b = bind_id(s, *device, 2, rows.device.value); !b) return b;
    if (auto b = bind_blob(s, *device, 3, rows.mls); !b) return b;
    if (auto done = s.run(*device); !done) return done;
    // Groups are cleared and written again, which also removes conversations that are no longer in
    // the map. Inside the transaction, other connections do not see the gap.
    auto clear = s.statement(kDeleteGroups);
    if (!clear) return unexpected(std::move(clear).error());
    if (auto done = s.run(*clear); !done) return done;
    for (const auto& [conversation, group] : rows.groups) {
      // Fetched again in each round on purpose: the call resets the statement and clears the
      // previous row's values. The preparation itself happens only once.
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
    // Not set means "leave the stored ones alone"; set but empty deletes them all. Mixing up the
    // two would lose unsent texts.
    if (rows.outgoing) {
      auto clear_outgoing = s.statement(kDeleteOutgoing);
      if (!clear_outgoing) return unexpected(std::move(clear_outgoing).error());
      if (auto done = s.run(*clear_outgoing); !done) return done;
      for (const auto& [digest, entry] : *rows.outgoing) {
        auto insert = s.statement(kInsertOutgoing);
        if (!insert) return unexpected(std::move(insert).error());
        if (auto b = bind_blob(s, *insert, 2, digest); !b) return b;
        if (auto b = bind_id(s, *insert, 3, entry.conversation.value); !b) return b;
        if (sqlite3_bind_text64(*insert, 4, entry.text.data(), entry.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
            SQLITE_OK)
          return unexpected(s.error());
        if (auto b = bind_id(s, *insert, 5, entry.created_ms); !b) return b;
        if (auto done = s.run(*insert); !done) return done;
      }
    }
    return s.exec("COMMIT");
  };
  auto done = steps();
  // Also covers a failed COMMIT, which can leave the transaction open. The next BEGIN on this
  // connection would then fail.
  if (!done) s.rollback_if_open();
  return done;
}

// The one error for a blob that cannot be decoded; it does not say which field was wrong.
e2ee::E2eeError invalid_device_state_error() { return e2ee::E2eeError::mls("ungültiger Gerätezustand"); }

namespace {
void put_u32(Bytes& out, std::size_t v) {
  // Highest byte first, whatever the machine's byte order: 258 becomes 0, 0, 1, 2. Only the low 32
  // bits are written, so lengths and counts must stay below 2^32.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
}
void put_field(Bytes& out, const std::uint8_t* p, std::size_t n) {
  put_u32(out, n);
  out.insert(out.end(), p, p + n);
}

// Reads the blob's fields front to back; any overrun marks it broken.
struct BlobReader {
  // Only a reference, so the blob must outlive the reader. `at` never passes the end of the blob,
  // which keeps the subtractions below from wrapping around.
  const Bytes& in;
  std::size_t at = 0;
  bool ok = true;

  std::uint32_t u32() {
    // Once `ok` is false it stays false and each further read returns nothing. Callers can
    // therefore read several fields in a row and check once at the end.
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
    // Compares the length with what is left instead of adding it to `at`, so a huge length cannot
    // overflow, and it is rejected before memory is reserved for it.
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

// Layout: four fixed bytes, identity, signature key, entry count, then key and value of each
// entry, every field behind its 32-bit length. Identity "42" with an empty key and no entries
// takes 4 + 6 + 4 + 4 = 18 bytes. The map is sorted, so equal content gives equal bytes.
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
  // The four bytes must match those written by `encode_device_blob`. The size is tested first, so
  // memcmp does not read past a shorter blob.
  if (blob.size() < 4 || std::memcmp(blob.data(), kMagic, 4) != 0) return unexpected(invalid_device_state_error());
  BlobReader r{blob, 4};
  DecodedBlob out;
  out.identity = r.field();
  out.signature_key = r.field();
  std::uint32_t count = r.u32();
  // The count comes from the data and may be far too large. The loop ends at the first field that
  // overruns the blob, not after that many rounds.
  for (std::uint32_t i = 0; r.ok && i < count; ++i) {
    Bytes key = r.field();
    Bytes value = r.field();
    // An entry is stored only if both of its fields were complete. If a key occurs twice, the
    // later value wins.
    if (r.ok) out.entries.insert_or_assign(std::move(key), std::move(value));
  }
  // Bytes left over after the last entry also make the blob invalid, so a wrong count does not
  // pass as a shorter but valid key store.
  if (!r.ok || r.at != blob.size()) return unexpected(invalid_device_state_error());
  return out;
}

}  // namespace orvanta::client
