// The conversation store on disk: the file a new profile gets, schema
// versions, saving and loading an account, the device state blob, and the
// one-time import of the older device file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/conversations/conversation_state.hpp"
#include "client/conversations/legacy_file.hpp"
#include "client/conversations/store_report.hpp"
#include "client/conversations/tests/conversation_test_support.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::client {
namespace {

using testing::LogLines;
using testing::Peek;
using testing::TempDir;
using Json = nlohmann::json;

// As a signed 64-bit value this is -16, so it proves that ids above the signed range survive the
// trip through SQLite's INTEGER columns.
constexpr std::uint64_t kHigh = 0xFFFF'FFFF'FFFF'FFF0ull;  // stored as a negative integer

// The default initialisers run in declaration order: folder is built from tmp, db and legacy from
// folder. Keep tmp first. None of the folders below tmp is created here, so a test that writes a
// file by hand has to create its folder beforehand.
struct Paths {
  TempDir tmp;
  std::filesystem::path folder = tmp.path() / "profile" / "data";
  std::filesystem::path db = folder / "state.db";
  std::filesystem::path legacy = folder / "devices" / "acc-7.json";
};

// A failed open is reported with ADD_FAILURE because the ASSERT macros return void and cannot be
// used in a function that returns a value. The import of the older file runs inside this call too,
// so a LogLines meant to see it must exist earlier.
DmStore open_ok(const Paths& p, const std::string& account = "acc-7") {
  auto s = open_dm_store(p.db, p.legacy, account);
  if (!s) ADD_FAILURE() << s.error();
  return std::move(*s);
}

// Builds an account in memory around an open store and takes over the connection; nothing reaches
// the disk until save_account_state. The identity text "7" matches UserId(7).
ConversationState new_state(DmStore store, std::uint64_t device) {
  auto id = e2ee::mls::Identity::generate(e2ee::to_bytes("7"));
  EXPECT_TRUE(id.has_value());
  e2ee::mls::KeyStore ks;
  ks.put_signature_key_pair(id->signer);
  // The public key is copied out before the return line moves the identity away.
  Bytes pub = id->signer.pub;
  return ConversationState{std::move(store), std::move(ks), std::move(*id), pub, UserId(7), DeviceId(device), {}, {}};
}

// Device 1 with conversation 2, saved.
ConversationState saved_with_one_group(const Paths& p) {
  // The returned state keeps the connection open. Callers that only want the file drop the result
  // in a block of its own, which closes the store.
  auto state = new_state(open_ok(p), 1);
  state.groups[ChannelId(2)] = {2};
  EXPECT_TRUE(save_account_state(state).has_value());
  return state;
}

TEST(DmStoreFile, NewProfileGetsPrivateFilesSchemaAndVersion) {
  Paths p;
  {
    // The inner block ends the connection before the modes and contents are checked below.
    DmStore store = open_ok(p);
    auto state = new_state(std::move(store), 1);
    state.pending[MessageId(1)] = "hallo";
    ASSERT_TRUE(save_account_state(state).has_value());
    // SQLite's log files exist while the connection is open.
    for (const char* suffix : {"-wal", "-shm"}) {
      auto side = p.db;
      // += appends to the file name itself and gives state.db-wal, where / would have started a
      // new path component.
      side += suffix;
      ASSERT_TRUE(std::filesystem::exists(side)) << suffix;
      EXPECT_EQ(testing::mode_of(side), 0600u) << suffix;
    }
  }
  EXPECT_EQ(testing::mode_of(p.folder), 0700u);
  EXPECT_EQ(testing::mode_of(p.db), 0600u);

  // A second connection sees what is recorded in the file. WAL mode is a lasting property of the
  // database, so it shows here although the store has been closed.
  Peek peek(p.db);
  EXPECT_EQ(peek.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(peek.one("PRAGMA user_version"), "1");
  // The list covers everything in the schema, so an extra index or helper table fails the test as
  // well as a missing table.
  EXPECT_EQ(peek.rows("SELECT type, name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"table|dm_devices", "table|dm_groups", "table|dm_outgoing", "table|dm_plaintext"}));
  // SQLite keeps the text of a CREATE TABLE with its line breaks and spaces, so even a change of
  // layout in the schema statement has to be repeated here.
  EXPECT_EQ(peek.one("SELECT sql FROM sqlite_master WHERE name = 'dm_groups'"),
            "CREATE TABLE dm_groups (\n    account TEXT NOT NULL,\n    conversation INTEGER NOT NULL,\n"
            "    group_id BLOB NOT NULL,\n    PRIMARY KEY (account, conversation)\n) WITHOUT ROWID");
  const auto before = peek.rows("SELECT sql FROM sqlite_master");

  // A second open changes nothing.
  { DmStore again = open_ok(p); }
  EXPECT_EQ(peek.rows("SELECT sql FROM sqlite_master"), before);
  EXPECT_EQ(peek.one("PRAGMA user_version"), "1");
  EXPECT_EQ(peek.one("SELECT text FROM dm_plaintext"), "hallo");
}

// Each case prepares a file with raw SQL and then opens it as a store. Version 0, 1 and 2 files
// must end up at version 1 with four tables; versions beyond that and negative ones must be
// refused without a table being added.
TEST(DmStoreFile, VersionsDecideWhetherTheFileOpens) {
  struct Case {
    const char* setup;                   // run on the file before the store opens it
    std::optional<std::string> failure;  // "{path}" stands for the store's path
  };
  // user_version is a signed 32-bit number, so the refused cases include its largest value and a
  // negative one. The negative one fails while the version is being read and its message carries
  // no path.
  const Case cases[] = {
      // Tables of an interrupted first open, version still 0: completed.
      {"CREATE TABLE dm_devices (account TEXT PRIMARY KEY, device INTEGER NOT NULL, mls BLOB NOT NULL) WITHOUT ROWID;",
       std::nullopt},
      // A file of version 1 gains the table of outgoing texts; its rows stay.
      {"CREATE TABLE dm_devices (account TEXT PRIMARY KEY, device INTEGER NOT NULL, mls BLOB NOT NULL) WITHOUT ROWID;"
       "CREATE TABLE dm_groups (account TEXT NOT NULL, conversation INTEGER NOT NULL, group_id BLOB NOT NULL,"
       " PRIMARY KEY (account, conversation)) WITHOUT ROWID;"
       "CREATE TABLE dm_plaintext (account TEXT NOT NULL, message INTEGER NOT NULL, text TEXT NOT NULL,"
       " PRIMARY KEY (account, message)) WITHOUT ROWID;"
       "INSERT INTO dm_plaintext VALUES ('acc-7', 1, 'alt'); PRAGMA user_version = 1;",
       std::nullopt},
      // A file of version 2 with all four tables opens with its rows and
      // goes back to version 1.
      {"CREATE TABLE dm_devices (account TEXT PRIMARY KEY, device INTEGER NOT NULL, mls BLOB NOT NULL) WITHOUT ROWID;"
       "CREATE TABLE dm_groups (account TEXT NOT NULL, conversation INTEGER NOT NULL, group_id BLOB NOT NULL,"
       " PRIMARY KEY (account, conversation)) WITHOUT ROWID;"
       "CREATE TABLE dm_plaintext (account TEXT NOT NULL, message INTEGER NOT NULL, text TEXT NOT NULL,"
       " PRIMARY KEY (account, message)) WITHOUT ROWID;"
       "CREATE TABLE dm_outgoing (account TEXT NOT NULL, digest BLOB NOT NULL, conversation INTEGER NOT NULL,"
       " text TEXT NOT NULL, created_ms INTEGER NOT NULL, PRIMARY KEY (account, digest)) WITHOUT ROWID;"
       "INSERT INTO dm_plaintext VALUES ('acc-7', 1, 'alt'); PRAGMA user_version = 2;",
       std::nullopt},
      {"PRAGMA user_version = 3;", "{path}: Version 3 wird nicht unterstützt (erwartet 1)"},
      {"PRAGMA user_version = 2147483647;", "{path}: Version 2147483647 wird nicht unterstützt (erwartet 1)"},
      {"PRAGMA user_version = -1;", "PRAGMA user_version: -1 ist keine gültige Version"},
  };
  for (const auto& c : cases) {
    Paths p;
    std::filesystem::create_directories(p.folder);
    {
      // Peek is closed at the end of this block, so the store opens a file that no other
      // connection holds.
      Peek setup(p.db);
      ASSERT_TRUE(setup.exec(c.setup)) << setup.error();
    }
    auto store = open_dm_store(p.db, p.legacy, "acc-7");
    if (c.failure) {
      ASSERT_FALSE(store.has_value()) << c.setup;
      std::string expected = *c.failure;
      // Six is the length of "{path}". The temporary folder differs from case to case, so the real
      // path can only be filled in here.
      if (expected.rfind("{path}", 0) == 0) expected = p.db.string() + expected.substr(6);
      EXPECT_EQ(store.error(), expected);
      // The refused files start without tables, so a count of 0 shows that the version is checked
      // before the schema is created.
      EXPECT_EQ(Peek(p.db).rows("SELECT name FROM sqlite_master WHERE name LIKE 'dm_%'").size(), 0u);
    } else {
      ASSERT_TRUE(store.has_value()) << store.error();
      Peek peek(p.db);
      EXPECT_EQ(peek.one("PRAGMA user_version"), "1");
      EXPECT_EQ(peek.rows("SELECT name FROM sqlite_master ORDER BY name").size(), 4u);
      // The expected text follows from the setup: cases that insert 'alt' must still return it
      // after the upgrade or downgrade, the interrupted first open has no row and must give
      // nullopt.
      EXPECT_EQ(load_plaintext(*store, MessageId(1)).value(),
                std::string(c.setup).find("'alt'") != std::string::npos ? std::optional<std::string>("alt")
                                                                         : std::nullopt);
    }
  }
}

// The plain open reports the damage and leaves the bytes alone; moving the file away is left to
// open_dm_store_or_set_aside.
TEST(DmStoreFile, FileThatIsNoDatabaseFailsToOpen) {
  Paths p;
  std::filesystem::create_directories(p.folder);
  testing::write_file(p.db, std::string(4096, 'x'));
  auto store = open_dm_store(p.db, p.legacy, "acc-7");
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().find("not a database"), std::string::npos) << store.error();
  EXPECT_EQ(testing::read_file(p.db), std::string(4096, 'x'));
}

// What a damaged file becomes, starting from a store with a device, a
// group and a text.
struct Damage {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  std::string (*apply)(const std::string& old);
};
// The damages differ in how far SQLite gets with the file. The garbled case subtracts 4096 from
// the size, so it needs a saved store of more than one page; a shorter file would make the
// unsigned subtraction wrap.
const Damage kDamages[] = {
    {"random bytes",
     [](const std::string& old) {
       std::string out(old.size(), '\0');
       // A fixed seed gives the same "random" bytes on every run.
       unsigned x = 12345;
       // Unsigned arithmetic wraps at 32 bits by definition. The shift skips the low bits, which
       // repeat quickly in such a generator. First step: x becomes 3554416254, shifted by 16 that
       // is 54236, and its low byte 0xDC is the first output byte.
       for (char& c : out) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
       return out;
     }},
    {"truncated to half", [](const std::string& old) { return old.substr(0, old.size() / 2); }},
    {"zero bytes", [](const std::string&) { return std::string(); }},
    // Every page after the first (the schema) overwritten: the header is
    // sound and the file opens, only its tables are garbage.
    {"garbled pages",
     [](const std::string& old) { return old.substr(0, 4096) + std::string(old.size() - 4096, '\xA5'); }},
};

TEST(DmStoreSetAside, DamagedFileIsMovedAsideWithItsBytesAndAFreshStoreOpens) {
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.name);
    // A new profile for each damage keeps the name state.db.broken free every time.
    Paths p;
    {
      auto state = saved_with_one_group(p);
      state.pending[MessageId(3)] = "alt";
      ASSERT_TRUE(save_account_state(state).has_value());
    }
    // The store was closed by the block above. Closing the last connection moves SQLite's log into
    // the main file, so these bytes hold the whole store and no leftover log can bring the old
    // pages back.
    const std::string damaged = d.apply(testing::read_file(p.db));
    testing::write_file(p.db, damaged);

    auto opened = open_dm_store_or_set_aside(p.db, p.legacy, "acc-7");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // Two cases would pass a mere open: an empty file is a valid new database to SQLite, and the
    // garbled one has a sound header. Both must still be recognised as damage.
    ASSERT_TRUE(opened->set_aside.has_value());
    EXPECT_EQ(opened->set_aside->moved_to, p.folder / "state.db.broken");
    EXPECT_FALSE(opened->set_aside->reason.empty());
    // The comparison is with the damaged bytes, not the sound ones: the file is moved without any
    // attempt at repair.
    EXPECT_EQ(testing::read_file(p.folder / "state.db.broken"), damaged);
    // The fresh store is empty and in use.
    EXPECT_EQ(load_account_state(opened->store).value(), std::nullopt);
    // Device 2 differs from device 1 of the damaged store, so the row read below can only come
    // from the fresh file.
    auto state = new_state(std::move(opened->store), 2);
    ASSERT_TRUE(save_account_state(state).has_value());
    EXPECT_EQ(Peek(p.db).one("SELECT device FROM dm_devices"), "2");
  }
}

TEST(DmStoreSetAside, SecondDamageTakesTheNextNameAndKeepsTheFirst) {
  Paths p;
  std::filesystem::create_directories(p.folder);
  // An empty file counts as damaged, as in the "zero bytes" case.
  testing::write_file(p.db, "");
  // Only the log of the first name exists, not state.db.broken itself. SQLite finds a log by the
  // database's name, so a file moved to that name would be paired with a foreign log.
  testing::write_file(p.folder / "state.db.broken-wal", "a log left by someone");
  // The opened store is a temporary and closes at the end of this statement, leaving a fresh
  // state.db for the block below.
  ASSERT_TRUE(open_dm_store_or_set_aside(p.db, p.legacy, "acc-7").has_value());
  // The first name has a log file beside it: the next free name is taken.
  EXPECT_TRUE(std::filesystem::exists(p.folder / "state.db.broken.2"));
  // The store's own log goes with it, so the fresh file never replays it.
  {
    auto open = open_dm_store(p.db, p.legacy, "acc-7");
    ASSERT_TRUE(open.has_value());
    // state holds the connection until the block ends, so the log file is still there when the
    // main file is overwritten.
    auto state = new_state(std::move(*open), 4);
    ASSERT_TRUE(save_account_state(state).has_value());
    ASSERT_TRUE(std::filesystem::exists(p.folder / "state.db-wal"));
    testing::write_file(p.db, std::string(8192, 'x'));
    auto again = open_dm_store_or_set_aside(p.db, p.legacy, "acc-7");
    ASSERT_TRUE(again.has_value()) << again.error();
    // The first name is blocked by its log and .2 was used above, so the search arrives at .3.
    EXPECT_EQ(again->set_aside->moved_to, p.folder / "state.db.broken.3");
    EXPECT_TRUE(std::filesystem::exists(p.folder / "state.db.broken.3-wal"));
    // Device 4 was saved through the log. If that log had stayed beside the new state.db, the
    // device could turn up again here.
    EXPECT_EQ(load_account_state(again->store).value(), std::nullopt);
  }
  EXPECT_EQ(testing::read_file(p.folder / "state.db.broken-wal"), "a log left by someone");
}

// A version the program does not know is no damage: the set-aside variant passes on the error of
// the plain open and touches neither the file nor its name.
TEST(DmStoreSetAside, FailuresOtherThanDamageLeaveTheFileWhereItIs) {
  Paths p;
  { saved_with_one_group(p); }
  { ASSERT_TRUE(Peek(p.db).exec("PRAGMA user_version = 3")); }
  const std::string bytes = testing::read_file(p.db);
  auto opened = open_dm_store_or_set_aside(p.db, p.legacy, "acc-7");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find("Version 3 wird nicht unterstützt"), std::string::npos) << opened.error();
  EXPECT_EQ(testing::read_file(p.db), bytes);
  EXPECT_FALSE(std::filesystem::exists(p.folder / "state.db.broken"));
}

// Covers the check for a device record that cannot be read and the copy made of such a store.
// Unlike a damaged file, the database itself is sound here, so it is copied and stays in use
// instead of being moved.
TEST(DmStoreSetAside, UnreadableDeviceRecordIsFoundAndCopiedAsideWhole) {
  struct Case {
    const char* name;
    const char* sql;  // run on a store with device 1 and conversation 2
    bool unreadable;
  };
  // Group rows without a device row count as unreadable, while an account with neither is simply
  // new. The cast in the appended case is needed because || yields text: without it the column
  // type would change and not just the content.
  const Case cases[] = {
      {"as saved", "SELECT 1", false},
      {"random bytes", "UPDATE dm_devices SET mls = randomblob(length(mls))", true},
      {"cut in half", "UPDATE dm_devices SET mls = substr(mls, 1, length(mls) / 2)", true},
      {"one byte appended", "UPDATE dm_devices SET mls = CAST(mls || x'00' AS BLOB)", true},
      {"row missing beside its groups", "DELETE FROM dm_devices", true},
      {"nothing of the account", "DELETE FROM dm_devices; DELETE FROM dm_groups", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    { saved_with_one_group(p); }
    { ASSERT_TRUE(Peek(p.db).exec(c.sql)); }
    // Reads both tables completely, with blobs as hex so that they compare as text. The connection
    // is closed again on return.
    const auto rows = [](const std::filesystem::path& db) {
      Peek peek(db);
      return std::make_pair(peek.rows("SELECT account, device, hex(mls) FROM dm_devices"),
                            peek.rows("SELECT account, conversation, hex(group_id) FROM dm_groups"));
    };
    // Taken before the store is opened, so a change made by the open itself would show in the
    // comparisons below.
    const auto before = rows(p.db);
    DmStore store = open_ok(p);
    // The result has two layers: the outer one fails if the check could not be carried out, the
    // inner optional holds the reason why the record is unreadable and is empty for a sound one.
    auto found = unreadable_device_record(store);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->has_value(), c.unreadable) << found->value_or("");
    if (!c.unreadable) continue;
    auto copy = copy_dm_store_aside(store, p.db);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(*copy, p.folder / "state.db.broken");
    EXPECT_EQ(testing::mode_of(*copy), 0600u);
    EXPECT_EQ(rows(*copy), before);
    // The store stays open where it was; a second copy takes the next name.
    EXPECT_EQ(copy_dm_store_aside(store, p.db).value(), p.folder / "state.db.broken.2");
    EXPECT_EQ(rows(p.db), before);
  }
}

// The digest that recognises an unreadable record at a later start: the
// same for the same rows however often the store is opened, another once
// the account's device or group rows change, untouched by other accounts.
TEST(DmStoreSetAside, RecordDigestFollowsTheAccountsDeviceAndGroupRows) {
  Paths p;
  { saved_with_one_group(p); }
  // Opens the store anew on every call, so equal results also prove that opening does not alter
  // the rows. ADD_FAILURE is used because the lambda returns a string.
  const auto digest = [&](const std::string& account = "acc-7") {
    DmStore store = open_ok(p, account);
    auto d = device_record_digest(store);
    if (!d) {
      ADD_FAILURE() << d.error();
      return std::string();
    }
    return *d;
  };
  const std::string saved = digest();
  EXPECT_EQ(saved.size(), 64u);
  EXPECT_EQ(digest(), saved);
  // Ten bytes are no complete record any more. The digest must work without decoding it, since
  // unreadable records are the ones it has to recognise.
  ASSERT_TRUE(Peek(p.db).exec("UPDATE dm_devices SET mls = substr(mls, 1, 10)"));
  const std::string cut = digest();
  EXPECT_NE(cut, saved);
  EXPECT_EQ(digest(), cut);
  ASSERT_TRUE(Peek(p.db).exec("INSERT INTO dm_groups VALUES ('acc-8', 5, x'05'); "
                              "INSERT INTO dm_devices VALUES ('acc-8', 9, x'09')"));
  EXPECT_EQ(digest(), cut);
  // With the device row gone the digest rests on the group rows alone and must still be produced.
  ASSERT_TRUE(Peek(p.db).exec("DELETE FROM dm_devices WHERE account = 'acc-7'"));
  const std::string row_missing = digest();
  EXPECT_NE(row_missing, cut);
  // The group id was saved as the single byte 2; a change of that one byte has to give another
  // digest.
  ASSERT_TRUE(Peek(p.db).exec("UPDATE dm_groups SET group_id = x'03' WHERE account = 'acc-7'"));
  EXPECT_NE(digest(), row_missing);
  EXPECT_NE(digest("acc-8"), digest());
}

TEST(DmStoreSetAside, LossesAreReportedPerAccountUntilSettled) {
  Paths p;
  std::filesystem::create_directories(p.folder);
  EXPECT_EQ(unsettled_store_loss(p.folder, "acc-7"), std::nullopt);
  // A loss without an account concerns the whole file and therefore every account; the next one
  // names acc-7 and concerns only that account.
  ASSERT_TRUE(record_store_loss(p.folder, {p.folder / "state.db.broken", "leere Datei", std::nullopt}).has_value());
  ASSERT_TRUE(record_store_loss(p.folder, {p.folder / "state.db.broken.2", "kaputt", "acc-7"}).has_value());
  EXPECT_EQ(testing::mode_of(store_report_path(p.folder)), 0600u);

  // Folds the answer into one string, file name and reason, so that the checks below compare both
  // at once.
  const auto kept = [&](const std::string& account) -> std::string {
    auto loss = unsettled_store_loss(p.folder, account);
    return loss ? loss->kept_at.filename().string() + " " + loss->reason : "none";
  };
  // The account's own loss is the latest; every other account lost the file.
  EXPECT_EQ(kept("acc-7"), "state.db.broken.2 kaputt");
  EXPECT_EQ(kept("acc-8"), "state.db.broken leere Datei");
  // Settling covers every loss that acc-7 could see, the shared one included. Otherwise the older
  // shared loss would surface now that the newer one is done. For acc-8 the shared loss stays
  // open.
  ASSERT_TRUE(settle_store_losses(p.folder, "acc-7").has_value());
  EXPECT_EQ(kept("acc-7"), "none");
  EXPECT_EQ(kept("acc-8"), "state.db.broken leere Datei");
  // A loss after the settlement is reported again.
  ASSERT_TRUE(record_store_loss(p.folder, {p.folder / "state.db.broken.3", "neu", std::nullopt}).has_value());
  EXPECT_EQ(kept("acc-7"), "state.db.broken.3 neu");
  // A note that cannot be read reports nothing, and the next loss replaces it.
  testing::write_file(store_report_path(p.folder), "{kaputt");
  EXPECT_EQ(kept("acc-8"), "none");
  ASSERT_TRUE(record_store_loss(p.folder, {p.folder / "state.db.broken.4", "wieder", std::nullopt}).has_value());
  EXPECT_EQ(kept("acc-8"), "state.db.broken.4 wieder");
}

// A note that does not read as the program writes it is kept aside as it
// was, with a warning; the report goes on from a fresh note. A note as the
// program writes it, members it does not know included, reads as before.
TEST(DmStoreSetAside, NoteThatDoesNotReadIsKeptAsideAndAFreshOneTakesItsPlace) {
  // A sound loss as the starting point. Cases built from it change one member only, so each is
  // refused for a single reason.
  const Json loss = {{"kept_at", "/p/state.db.broken"}, {"reason", "kaputt"}, {"settled", Json::array()}};
  const auto with = [&](const char* key, const Json& value) {
    Json changed = loss;
    // A discarded value serves as the sign for "remove this member". null cannot play that part
    // because it is itself one of the tested values.
    if (value.is_discarded()) {
      changed.erase(key);
    } else {
      changed[key] = value;
    }
    return Json{{"losses", Json::array({changed})}}.dump();
  };
  const Json gone = Json(Json::value_t::discarded);
  // "account" and "record" may be absent, as the base loss shows, but if present they need the
  // right type; null does not count as absent.
  const std::pair<const char*, std::string> malformed[] = {
      {"kept_at a number", with("kept_at", 5)},
      {"kept_at missing", with("kept_at", gone)},
      {"reason an array", with("reason", Json::array({"kaputt"}))},
      {"reason null", with("reason", nullptr)},
      {"account a number", with("account", 7)},
      {"account null", with("account", nullptr)},
      {"record a number", with("record", 1)},
      {"settled an object", with("settled", Json::object())},
      {"settled holding null", with("settled", Json::array({nullptr}))},
      {"a loss that is a number", R"({"losses":[1]})"},
      {"losses a text", R"({"losses":"viele"})"},
      {"no losses", "{}"},
      {"an array", "[]"},
      {"null", "null"},
      {"not JSON", "{kaputt"},
      {"empty", ""},
  };
  for (const auto& [name, text] : malformed) {
    SCOPED_TRACE(name);
    Paths p;
    std::filesystem::create_directories(p.folder);
    const auto note = store_report_path(p.folder);
    const auto kept = p.folder / "state.db.set-aside.broken";
    testing::write_file(note, text);
    // Starts collecting before the first read, because that read moves the note and writes the
    // warning.
    LogLines log;
    EXPECT_EQ(unsettled_store_loss(p.folder, "acc-7"), std::nullopt);
    EXPECT_EQ(testing::read_file(kept), text);
    EXPECT_EQ(log.count("liegt jetzt als " + kept.string()), 1u);
    EXPECT_FALSE(std::filesystem::exists(note));
    // Once aside, it is neither read again nor overwritten.
    EXPECT_EQ(unsettled_store_loss(p.folder, "acc-7"), std::nullopt);
    // Recording must create a new note, since the old one has been moved away by now.
    ASSERT_TRUE(record_store_loss(p.folder, {p.folder / "state.db.broken.2", "neu", "acc-7"}).has_value());
    auto reported = unsettled_store_loss(p.folder, "acc-7");
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->reason, "neu");
    ASSERT_TRUE(settle_store_losses(p.folder, "acc-7").has_value());
    EXPECT_EQ(unsettled_store_loss(p.folder, "acc-7"), std::nullopt);
    EXPECT_EQ(testing::read_file(kept), text);
    // Still one line after two more reads, a record and a settlement: the warning belongs to the
    // move and is not repeated.
    EXPECT_EQ(log.count("Gerätezustand"), 1u);
  }

  // Settled and unsettled losses as written, one of them without "settled"
  // and one with a member of its own: read, not set aside.
  Paths p;
  std::filesystem::create_directories(p.folder);
  testing::write_file(store_report_path(p.folder),
                      R"({"losses":[{"kept_at":"/p/a","reason":"eins","settled":["acc-7"]},)"
                      R"({"kept_at":"/p/b","reason":"zwei","account":"acc-8","settled":[],"seen":3},)"
                      R"({"kept_at":"/p/c","reason":"drei"}],"version":2})");
  LogLines log;
  // For acc-7 "eins" is settled and "zwei" belongs to acc-8, which leaves "drei". A loss without
  // "settled" is settled for nobody.
  EXPECT_EQ(unsettled_store_loss(p.folder, "acc-7").value().reason, "drei");
  // All three losses are open for acc-8. The last one wins, even over "zwei", which names the
  // account itself.
  EXPECT_EQ(unsettled_store_loss(p.folder, "acc-8").value().reason, "drei");
  EXPECT_EQ(unsettled_store_loss(p.folder, "acc-8").value().account, std::nullopt);
  ASSERT_TRUE(settle_store_losses(p.folder, "acc-8").has_value());
  EXPECT_EQ(unsettled_store_loss(p.folder, "acc-8"), std::nullopt);
  EXPECT_EQ(unsettled_store_loss(p.folder, "acc-7").value().reason, "drei");
  EXPECT_FALSE(std::filesystem::exists(p.folder / "state.db.set-aside.broken"));
  EXPECT_EQ(log.count("Gerätezustand"), 0u);
}

// Two accounts share one file through separate connections, so a save that touched rows beyond its
// own account would show up in the other's map.
TEST(DmStoreSave, OutgoingRowsAreExactlyTheMapAndSurviveAnImport) {
  Paths p;
  auto state = new_state(open_ok(p), 1);
  auto other = new_state(open_ok(p, "other-9"), 5);
  other.outgoing[Bytes{9}] = OutgoingText{ChannelId(1), "fremd", 1};
  ASSERT_TRUE(save_account_state(other).has_value());

  // The large number is used once as conversation and once as time, since both columns must carry
  // the full 64 bits. The empty text must come back as an empty text.
  state.outgoing = {{Bytes{1, 2}, OutgoingText{ChannelId(kHigh), "grün", 10}},
                    {Bytes{3}, OutgoingText{ChannelId(2), "", kHigh}}};
  ASSERT_TRUE(save_account_state(state).has_value());
  EXPECT_EQ(load_outgoing(state.store).value(), state.outgoing);
  // A save does more than add rows: an entry missing from the map must disappear from the table.
  // Unlike pending, the map itself is not emptied by the save.
  state.outgoing.erase(Bytes{3});
  ASSERT_TRUE(save_account_state(state).has_value());
  EXPECT_EQ(load_outgoing(state.store).value(), state.outgoing);
  EXPECT_EQ(load_outgoing(other.store).value(), other.outgoing);

  // Rows written without outgoing texts (the import of a device file) keep them.
  Bytes mls = {1};
  // Leaving the outgoing texts out means "do not touch", which differs from saving an empty map;
  // that would delete the rows.
  ASSERT_TRUE(write_account_rows(state.store, AccountRows{DeviceId(1), mls, {}, {}}).has_value());
  EXPECT_EQ(load_outgoing(state.store).value(), state.outgoing);
}

TEST(DmStoreSave, RoundTripReplacesGroupsAndKeepsOtherAccounts) {
  Paths p;
  auto state = new_state(open_ok(p), kHigh);
  auto other = new_state(open_ok(p, "other-9"), 5);
  other.groups[ChannelId(1)] = {9};
  ASSERT_TRUE(save_account_state(other).has_value());

  // The empty group id has to return as an entry with no bytes and not as a missing group.
  state.groups = {{ChannelId(kHigh), {1, 2}}, {ChannelId(3), {}}};
  state.pending = {{MessageId(kHigh), "grün"}, {MessageId(4), "x"}};
  ASSERT_TRUE(save_account_state(state).has_value());
  // Texts leave pending only once they are in the file; the failing save further down shows the
  // other half of this rule.
  EXPECT_TRUE(state.pending.empty());

  auto loaded = load_account_state(state.store);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->device, DeviceId(kHigh));
  EXPECT_EQ((*loaded)->groups, state.groups);
  EXPECT_EQ(load_plaintext(state.store, MessageId(kHigh)).value(), std::optional<std::string>("grün"));
  EXPECT_EQ(load_plaintext(state.store, MessageId(5)).value(), std::nullopt);
  // Reads the raw column: kHigh appears there as -16, and load_account_state has to turn it back.
  EXPECT_EQ(Peek(p.db).one("SELECT device FROM dm_devices WHERE account = 'acc-7'"), std::to_string(
                                                                                            static_cast<std::int64_t>(kHigh)));

  // An empty map leaves no group row for the account; texts stay.
  state.groups.clear();
  ASSERT_TRUE(save_account_state(state).has_value());
  Peek peek(p.db);
  EXPECT_EQ(peek.rows("SELECT account, conversation FROM dm_groups"), (std::vector<std::string>{"other-9|1"}));
  // Groups are replaced on each save, texts only accumulate. pending was empty at the second save,
  // yet both texts of the first are still there.
  EXPECT_EQ(peek.one("SELECT count(*) FROM dm_plaintext WHERE account = 'acc-7'"), "2");
}

TEST(DmStoreSave, FailedSaveKeepsPendingForTheNextOne) {
  Paths p;
  auto state = saved_with_one_group(p);
  Peek peek(p.db);
  // Without its table the text cannot be written, so the save fails after device and groups have
  // been changed in memory as well.
  ASSERT_TRUE(peek.exec("ALTER TABLE dm_plaintext RENAME TO away"));

  // Device, group and text all differ from what is on disk, so a save that got through only in
  // part would be noticed.
  state.device = DeviceId(2);
  state.groups = {{ChannelId(3), {3}}};
  state.pending[MessageId(10)] = "später";
  auto failed = save_account_state(state);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ConversationError::Kind::Store);
  // rfind with start position 0 only tries the beginning, which makes this a test for the prefix;
  // SQLite's own message follows it.
  EXPECT_EQ(failed.error().text().rfind("Gerätezustand nicht gespeichert: ", 0), 0u) << failed.error().text();
  EXPECT_EQ(state.pending.size(), 1u);
  // Nothing of the failed save reached the file.
  EXPECT_EQ(peek.one("SELECT device FROM dm_devices"), "1");
  EXPECT_EQ(peek.rows("SELECT conversation FROM dm_groups"), (std::vector<std::string>{"2"}));

  ASSERT_TRUE(peek.exec("ALTER TABLE away RENAME TO dm_plaintext"));
  // The same state is saved again without refilling anything, which works only because the failed
  // save kept the text.
  ASSERT_TRUE(save_account_state(state).has_value());
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(peek.one("SELECT message, text FROM dm_plaintext"), "10|später");
  EXPECT_EQ(peek.rows("SELECT conversation FROM dm_groups"), (std::vector<std::string>{"3"}));
}

TEST(DmStoreSave, ValuesOfAnotherColumnTypeFailTheRead) {
  Paths p;
  auto state = saved_with_one_group(p);
  Peek peek(p.db);
  // SQLite column types are only preferences: a text that is no number stays text in an INTEGER
  // column. Read as a number it would quietly become 0, so the load has to check the type and
  // fail.
  ASSERT_TRUE(peek.exec("UPDATE dm_groups SET conversation = 'zwei'"));
  EXPECT_FALSE(load_account_state(state.store).has_value());
  // A blob is likewise stored unchanged in a TEXT column and must not be handed out as a message.
  ASSERT_TRUE(peek.exec("INSERT INTO dm_plaintext VALUES ('acc-7', 5, x'ff00')"));
  EXPECT_FALSE(load_plaintext(state.store, MessageId(5)).has_value());
}

TEST(DmStoreMemory, ServesOneAccountWithoutAFile) {
  auto store = open_memory_dm_store();
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(store->account(), "");
  auto state = new_state(std::move(*store), 3);
  state.pending[MessageId(1)] = "a";
  ASSERT_TRUE(save_account_state(state).has_value());
  // The rows can only be read back through the same store, as there is no file that a second
  // connection could open.
  EXPECT_EQ(load_account_state(state.store).value()->device, DeviceId(3));
}

TEST(DeviceBlob, LayoutOfAnEmptyKeyStore) {
  Bytes blob = encode_device_blob("7", {0xAA, 0xBB}, {});
  // Four bytes of magic, then identity and second field, each behind a four-byte length with the
  // high byte first, then a four-byte count of entries: 4 + (4 + 1) + (4 + 2) + 4 = 19 bytes.
  EXPECT_EQ(blob, (Bytes{'O', 'V', 'S', '1', 0, 0, 0, 1, '7', 0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 0}));
  auto back = decode_device_blob(blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->identity, Bytes{'7'});
  EXPECT_TRUE(back->entries.empty());
}

TEST(DeviceBlob, DamagedBlobsAreRefused) {
  const std::map<Bytes, Bytes> entries = {{{'b'}, {1, 2}}, {{'a'}, {}}};
  // Offsets used below: magic 0 to 3, identity length 4 to 7, "12" at 8 and 9, second length 10 to
  // 13, its bytes 14 to 16, count 17 to 20, first key length 21 to 24, first key at 25. Other
  // arguments here would shift them.
  const Bytes good = encode_device_blob("12", {1, 2, 3}, entries);
  ASSERT_TRUE(decode_device_blob(good).has_value());
  EXPECT_EQ(decode_device_blob(good)->entries, entries);
  // Entries are written in ascending key order: "a" before "b".
  EXPECT_EQ(good[25], 'a');

  struct Case {
    const char* what;
    Bytes blob;
  };
  // Works on a copy, so every case starts from the sound blob.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // The identity length becomes 0x7F000002, far beyond the end, and must be checked before any
  // bytes are taken. The count goes from 2 to 3 with no third entry behind it. The last case stops
  // at byte 17, where the count should begin.
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {'O', 'V', 'S'}},
      {"magic's last byte", with([](Bytes& b) { b[3] = '2'; })},
      {"one byte appended", with([](Bytes& b) { b.push_back(0); })},
      {"last byte cut off", with([](Bytes& b) { b.pop_back(); })},
      {"identity length past the end", with([](Bytes& b) { b[4] = 0x7F; })},
      {"count one too high", with([](Bytes& b) { b[20] = 3; })},
      {"count field cut off", Bytes(good.begin(), good.begin() + 17)},
  };
  for (const auto& c : cases) {
    auto r = decode_device_blob(c.blob);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(e2ee::display_e2ee_error(r.error()), "MLS: ungültiger Gerätezustand") << c.what;
  }
}

// ---- the older device file ----------------------------------------------------

std::string legacy_json(std::uint64_t device, const Bytes& mls, const std::string& extra = "") {
  return R"({"version":1,"device":)" + std::to_string(device) + R"(,"mls":")" + wire::base64_encode(mls) +
         R"(","groups":{"5":{"id":"AQI="},"18446744073709551615":{"id":""}},"plaintext":{"9":"alt","10":"ä"})" + extra +
         "}";
}

TEST(LegacyImport, ValidFileIsTakenOverOnceAndDeleted) {
  Paths p;
  const Bytes mls = encode_device_blob("7", {1}, {});
  std::filesystem::create_directories(p.legacy.parent_path());
  // A member the reader does not know is accepted, while a missing or repeated one is refused in
  // the next test.
  testing::write_file(p.legacy, legacy_json(kHigh, mls, R"(,"unknown":true)"));
  LogLines log;
  DmStore store = open_ok(p);
  EXPECT_FALSE(std::filesystem::exists(p.legacy));
  EXPECT_EQ(log.count("INFO orvanta_client_lib: Gerätedatei " + p.legacy.string() + " in die Datenbank übernommen"),
            1u);
  // The rows come from the database, as the file is already gone at this point. That also means a
  // later open has nothing left to import.
  auto loaded = load_account_state(store);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->device, DeviceId(kHigh));
  EXPECT_EQ((*loaded)->mls, mls);
  EXPECT_EQ((*loaded)->groups,
            (std::map<ChannelId, Bytes>{{ChannelId(5), {1, 2}}, {ChannelId(18446744073709551615ull), {}}}));
  EXPECT_EQ(load_plaintext(store, MessageId(10)).value(), std::optional<std::string>("ä"));
}

TEST(LegacyImport, FilesThatAreNotTakenOver) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::size_t unreadable;              // "Gerätedatei unlesbar: " lines
    std::size_t not_taken;               // "... unlesbar, wird nicht übernommen" lines
    const char* reader_text = "";        // part of the reader's message
  };
  const Bytes mls = encode_device_blob("7", {1}, {});
  const std::string valid = legacy_json(3, mls);
  // The two counts separate reading from taking over: the version 2 file reads without an error,
  // hence 0 and 1, while malformed ones give both lines. A second "version" is an error even
  // though both values agree.
  const Case cases[] = {
      {"no file", std::nullopt, 0, 0},
      {"empty file", std::string(), 1, 1, "line 1 column 0"},
      {"version 2", R"({"version":2,"device":1,"mls":"","groups":{},"plaintext":{}})", 0, 1},
      {"repeated member", R"({"version":1,"version":1})", 1, 1, "duplicate field `version`"},
      {"missing member", R"({"version":1,"device":1,"mls":"","groups":{}})", 1, 1, "missing field `plaintext`"},
      {"group key not a number", R"({"version":1,"device":1,"mls":"","groups":{"x":{"id":""}},"plaintext":{}})",
       1, 1},
      {"trailing value", valid + " {}", 1, 1},
  };
  for (const auto& c : cases) {
    Paths p;
    if (c.content) {
      std::filesystem::create_directories(p.legacy.parent_path());
      testing::write_file(p.legacy, *c.content);
    }
    LogLines log;
    // open_ok fails the test if the open is refused, so a bad older file must not keep the account
    // from getting a store.
    DmStore store = open_ok(p);
    EXPECT_EQ(log.count("WARN orvanta_client_lib: Gerätedatei unlesbar: "), c.unreadable) << c.what;
    if (*c.reader_text) EXPECT_EQ(log.count(c.reader_text), 1u) << c.what;
    EXPECT_EQ(log.count("Gerätedatei " + p.legacy.string() + " unlesbar, wird nicht übernommen"), c.not_taken)
        << c.what;
    // Having no older file is the normal case and must not leave a line in the log.
    if (!c.content) EXPECT_TRUE(log.lines().empty()) << c.what;
    // The file is deleted only after a successful import; a refused one stays where it was.
    EXPECT_EQ(std::filesystem::exists(p.legacy), c.content.has_value()) << c.what;
    EXPECT_EQ(load_account_state(store).value(), std::nullopt) << c.what;
  }
}

TEST(LegacyImport, ArrayFormIsAccepted) {
  Paths p;
  std::filesystem::create_directories(p.legacy.parent_path());
  // The members stand in a fixed order: version, device, mls, groups, plaintext, and a group is an
  // array holding just its id. "Bw==" is the byte 7. "AAE=" gives the bytes 0 and 1, which are no
  // device blob, so neither import nor load decodes the state.
  testing::write_file(p.legacy, R"([1, 4, "AAE=", {"6": ["Bw=="]}, {}])");
  DmStore store = open_ok(p);
  auto loaded = load_account_state(store).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->device, DeviceId(4));
  EXPECT_EQ(loaded->groups, (std::map<ChannelId, Bytes>{{ChannelId(6), {7}}}));
}

// The database wins over the older file, and nothing is merged: device 42 stays and text 9, which
// only the file holds, must not appear.
TEST(LegacyImport, AccountWithADeviceKeepsItsRowsAndTheFile) {
  Paths p;
  {
    auto state = new_state(open_ok(p), 42);
    ASSERT_TRUE(save_account_state(state).has_value());
  }
  std::filesystem::create_directories(p.legacy.parent_path());
  testing::write_file(p.legacy, legacy_json(3, {}));
  LogLines log;
  DmStore store = open_ok(p);
  EXPECT_EQ(log.count("WARN orvanta_client_lib: " + p.legacy.string() +
                      " wird nicht gelesen, das Gerät liegt schon in der Datenbank"),
            1u);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(p.legacy));
  EXPECT_EQ(load_account_state(store).value()->device, DeviceId(42));
  EXPECT_EQ(load_plaintext(store, MessageId(9)).value(), std::nullopt);
}

// The path exists but cannot be read as a file. That fails the open, whereas a file with unusable
// content only causes a warning.
TEST(LegacyImport, UnreadableFileFailsTheOpen) {
  Paths p;
  std::filesystem::create_directories(p.legacy);  // a folder where the file should be
  auto store = open_dm_store(p.db, p.legacy, "acc-7");
  EXPECT_FALSE(store.has_value());
}

}  // namespace
}  // namespace orvanta::client
