/*
 * Exercises the settings from the file on disk to the effects of a change. load_settings reads and
 * repairs the document, setup_core puts it into a Store, and update_settings merges a section,
 * writes the file and announces the result. The tests drive the real file system inside a
 * temporary folder and provoke failures with folders in the way, a file in place of the data
 * folder, or injected write errors. The last tests cover how the system section is read and what
 * setup_core reports at start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "client/app/app.hpp"
#include "client/app/core.hpp"
#include "client/app/log.hpp"
#include "client/app/settings.hpp"
#include "client/app/tests/test_support.hpp"

namespace orvanta::client {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(SettingsLoad, FileContentsAtStart) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    Json expected;
    bool moved_aside;
  };
  // Only a whole, non-negative version is kept, so 0 and 7 stay, while -1, 1.0, 1e2, "1" and a
  // missing one become 1 and the other members survive. A root that is not an object counts as
  // broken even when it parses, as "[]" does: the result is the bare default and the file is moved
  // aside.
  const Case cases[] = {
      {"no file", std::nullopt, {{"version", 1}}, false},
      {"kept unchanged", R"({"version": 7, "keymap": {}})", {{"version", 7}, {"keymap", Json::object()}}, false},
      {"zero version stays", R"({"version": 0})", {{"version", 0}}, false},
      {"negative version", R"({"version": -1, "a": {"b": 1}})", {{"version", 1}, {"a", {{"b", 1}}}}, false},
      {"decimal point", R"({"version": 1.0})", {{"version", 1}}, false},
      {"exponent", R"({"version": 1e2})", {{"version", 1}}, false},
      {"text version", R"({"version": "1", "x": 5})", {{"version", 1}, {"x", 5}}, false},
      {"missing version", R"({"x": null})", {{"version", 1}, {"x", nullptr}}, false},
      {"array", "[]", {{"version", 1}}, true},
      {"not json", "{\"version\": 1,", {{"version", 1}}, true},
      {"empty file", "", {{"version", 1}}, true},
      {"too deep", std::string(200, '[') + std::string(200, ']'), {{"version", 1}}, true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::ConsoleCapture console;
    if (c.file) write_file(dir.path() / "settings.json", *c.file);
    // An older broken file is present in every case. It must be replaced when the new one is moved
    // aside and stay untouched otherwise.
    write_file(dir.path() / "settings.json.broken", "older");
    LoadedSettings loaded = load_settings(dir.path());
    EXPECT_EQ(loaded.data, c.expected) << c.what;
    EXPECT_EQ(loaded.path, dir.path() / "settings.json") << c.what;
    if (c.moved_aside) {
      EXPECT_FALSE(fs::exists(dir.path() / "settings.json")) << c.what;
      EXPECT_EQ(read_file(dir.path() / "settings.json.broken"), *c.file) << c.what;
      EXPECT_TRUE(console.contains(" WARN orvanta_client_lib::settings: settings.json war kaputt, "
                                   "liegt jetzt unter " +
                                   (dir.path() / "settings.json.broken").string()))
          << c.what;
    } else {
      EXPECT_EQ(read_file(dir.path() / "settings.json.broken"), "older") << c.what;
      EXPECT_TRUE(console.lines().empty()) << c.what;
    }
  }
}

TEST(SettingsLoad, UnreadableFileIsLeftAloneAndNothingIsWritten) {
  testing::TestApp t;
  fs::create_directories(t.data_dir() / "settings.json");  // reading fails: a folder
  testing::ConsoleCapture console;
  setup_core(*t.app);
  EXPECT_TRUE(console.contains("settings.json ließ sich nicht lesen"));
  auto store = t.app->states().get<Store>();
  // With no path the store lives in memory only. What could not be read may still hold good
  // settings, so later updates must not write over it.
  EXPECT_EQ(store->path(), std::nullopt);
  auto changed = update_settings(*t.app, *store, "ui", Json{{"a", 1}});
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(fs::is_directory(t.data_dir() / "settings.json"));
  EXPECT_FALSE(fs::exists(t.data_dir() / "settings.json.broken"));
  // The update still took effect in memory, on top of the default document.
  EXPECT_EQ(store->snapshot(), (Json{{"ui", {{"a", 1}}}, {"version", 1}}));
}

TEST(SettingsLoad, BrokenFileThatCannotBeMovedAside) {
  testing::TempDir dir;
  write_file(dir.path() / "settings.json", "kaputt");
  // A non-empty folder in the way makes the rename fail.
  write_file(dir.path() / "settings.json.broken" / "inside", "x");
  testing::ConsoleCapture console;
  LoadedSettings loaded = load_settings(dir.path());
  EXPECT_EQ(loaded.data, (Json{{"version", 1}}));
  EXPECT_TRUE(console.contains(" WARN orvanta_client_lib::settings: Kaputte settings.json ließ sich "
                               "nicht beiseitelegen: Is a directory"));
  // The start goes on with defaults, but the only copy of the user's content stays where it was.
  EXPECT_EQ(read_file(dir.path() / "settings.json"), "kaputt");
}

TEST(SettingsLoad, NoDataFolderMeansMemoryOnly) {
  // A missing folder is no error: the default document comes back with no path to write to.
  LoadedSettings loaded = load_settings(std::nullopt);
  EXPECT_EQ(loaded.path, std::nullopt);
  EXPECT_EQ(loaded.data, (Json{{"version", 1}}));
}

// Starts each test from a known file and an empty event list. The file must exist before
// setup_core, which loads it and registers the Store that is then looked up. Events recorded
// during setup are dropped, so a test counts only what its own updates raise. The section "system"
// holds the number 5 on purpose, to show what a merge does with a stored value that is not an
// object.
class SettingsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(t.data_dir() / "settings.json",
               R"({"version": 1, "system": 5, "keymap": {"a": "x", "b": "y"}})");
    setup_core(*t.app);
    store = t.app->states().get<Store>();
    t.sink->take();
  }
  testing::TestApp t;
  std::shared_ptr<Store> store;
};

TEST_F(SettingsUpdate, MergesOneLevelAndWritesSortedPrettyFile) {
  // The stored 5 cannot be merged into, so it gives way and the section consists of the new values
  // alone.
  auto r = update_settings(*t.app, *store, "system", Json::parse(R"({"tray": true, "shortcuts": {"mute": "Ctrl+KeyM"}})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json::parse(R"({"shortcuts": {"mute": "Ctrl+KeyM"}, "tray": true})"));
  // In a merge null means remove: from a and b, "a" goes, "b" stays and "c" is added. Removing
  // "zz", which was never there, is no error and leaves no null behind.
  r = update_settings(*t.app, *store, "keymap", Json::parse(R"({"a": null, "c": {"deep": []}, "zz": null})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json::parse(R"({"b": "y", "c": {"deep": []}})"));
  // The whole text is compared, which fixes the sorted keys, the two-space indent and the missing
  // line break at the end.
  EXPECT_EQ(read_file(t.data_dir() / "settings.json"),
            "{\n"
            "  \"keymap\": {\n"
            "    \"b\": \"y\",\n"
            "    \"c\": {\n"
            "      \"deep\": []\n"
            "    }\n"
            "  },\n"
            "  \"system\": {\n"
            "    \"shortcuts\": {\n"
            "      \"mute\": \"Ctrl+KeyM\"\n"
            "    },\n"
            "    \"tray\": true\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
  // A nested object replaces the stored one whole.
  r = update_settings(*t.app, *store, "system", Json::parse(R"({"shortcuts": {"deafen": "F5"}})"));
  // "mute" is gone because merging stops at the members of the section. To keep it, a caller has
  // to send the full shortcuts object.
  EXPECT_EQ((*r)["shortcuts"], Json::parse(R"({"deafen": "F5"})"));
  EXPECT_FALSE(fs::exists(t.data_dir() / "settings.json.tmp"));
}

TEST_F(SettingsUpdate, FailedWritesKeepTheOldFileAndLeaveNoTemporaryFile) {
  const fs::path file = t.data_dir() / "settings.json";
  ASSERT_TRUE(update_settings(*t.app, *store, "ui", Json{{"zoom", 1}}).has_value());
  const std::string before = read_file(file);
  Result<Json, UiError> last;
  // The same update is repeated with a later step failing each time, until one run gets through.
  // So last holds an error inside the callback and the success of the final run after it.
  auto failed = testing::fail_each_write_step_in_turn(
      [&] { last = update_settings(*t.app, *store, "ui", Json{{"zoom", 2}}); },
      [&](WriteStep) {
        // A failed ASSERT leaves only this lambda, not the test, so the remaining steps are still
        // tried.
        ASSERT_FALSE(last.has_value());
        EXPECT_EQ(last.error(), ui_error(UiErrorCode::Internal, "settings.json: No space left on device (os error 28)"));
        // Compared byte for byte with the file from before the first failure: whichever step
        // fails, zoom is still 1 on disk.
        EXPECT_EQ(read_file(file), before);
        EXPECT_FALSE(fs::exists(t.data_dir() / "settings.json.tmp"));
      });
  // Without this the test could pass without checking anything: if no step ever met the injected
  // fault, the callback would not have run.
  EXPECT_FALSE(failed.empty());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Json::parse(read_file(file))["ui"], (Json{{"zoom", 2}}));
  EXPECT_FALSE(fs::exists(t.data_dir() / "settings.json.tmp"));
}

TEST_F(SettingsUpdate, RefusedSectionsAndValues) {
  struct Case {
    std::string section;
    Json values;
    std::string detail;
  };
  // "version" is refused as a section because it is the document's own number, and an object
  // merged there would replace it. Values must be an object, so an array, a text and null are
  // refused alike; null removes members inside a section, not the section itself.
  const Case cases[] = {
      {"", Json::object(), "Ungültiger Abschnitt „“"},
      {"version", Json{{"a", 1}}, "Ungültiger Abschnitt „version“"},
      {"ui", Json::array({1, 2}), "Einstellungen müssen ein Objekt sein"},
      {"ui", "x", "Einstellungen müssen ein Objekt sein"},
      {"ui", nullptr, "Einstellungen müssen ein Objekt sein"},
  };
  const std::string before = read_file(t.data_dir() / "settings.json");
  for (const auto& c : cases) {
    auto r = update_settings(*t.app, *store, c.section, c.values);
    ASSERT_FALSE(r.has_value()) << c.section;
    EXPECT_EQ(r.error(), ui_error(UiErrorCode::InvalidInput, c.detail));
  }
  // A refused update leaves no trace, neither in the file nor as an event.
  EXPECT_EQ(read_file(t.data_dir() / "settings.json"), before);
  EXPECT_TRUE(t.sink->take().empty());
  // The reserved name is compared exactly, so another letter case is an ordinary section.
  EXPECT_TRUE(update_settings(*t.app, *store, "Version", Json{{"a", 1}}).has_value());
}

TEST_F(SettingsUpdate, AnnouncesChangeAndAppliesSystemSection) {
  auto system = t.app->states().get<SystemState>();
  ASSERT_TRUE(update_settings(*t.app, *store, "system", Json{{"tray", true}}).has_value());
  auto events = t.sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "orvanta://settings_changed");
  // The event carries the section as merged. The tray flag below is read without waiting, so the
  // change has to be applied before update_settings returns.
  EXPECT_EQ(events[0].second, R"({"section":"system","value":{"tray":true}})");
  EXPECT_TRUE(system->tray.load());

  // null removes the member, and a missing tray reads as its default, false.
  ASSERT_TRUE(update_settings(*t.app, *store, "system", Json{{"tray", nullptr}}).has_value());
  EXPECT_FALSE(system->tray.load());

  ASSERT_TRUE(update_settings(*t.app, *store, "system", Json{{"tray", true}}).has_value());
  // The update succeeds because values are stored without checking their shape. The section now
  // holds tray true beside an unreadable debugLog and is refused as a whole when applied, which
  // switches the tray off.
  ASSERT_TRUE(update_settings(*t.app, *store, "system", Json{{"debugLog", "yes"}}).has_value());
  EXPECT_FALSE(system->tray.load()) << "a wrong shape applies every default";
}

TEST_F(SettingsUpdate, ListenersHearEachChangeWithTheSectionAsItNowIs) {
  std::vector<std::pair<std::string, Json>> heard;
  // heard is checked right after the updates with no waiting, so listeners run inside
  // update_settings.
  store->on_change([&](std::string_view section, const Json& value) { heard.emplace_back(section, value); });
  ASSERT_TRUE(update_settings(*t.app, *store, "keymap", Json{{"a", nullptr}, {"c", "z"}}).has_value());
  EXPECT_FALSE(update_settings(*t.app, *store, "version", Json{{"a", 1}}).has_value());
  EXPECT_FALSE(update_settings(*t.app, *store, "keymap", Json::array()).has_value());
  ASSERT_EQ(heard.size(), 1u) << "refused changes are not announced";
  EXPECT_EQ(heard[0].first, "keymap");
  // The listener gets the merged section, not the values sent: "a" is removed, "b" is still there
  // from the file and "c" is new.
  EXPECT_EQ(heard[0].second, (Json{{"b", "y"}, {"c", "z"}}));
}

TEST_F(SettingsUpdate, FailedWriteKeepsMergeInMemoryWithoutEvent) {
  // Turn the data folder into a file so that no write can succeed.
  fs::path dir = t.data_dir();
  fs::remove_all(dir);
  write_file(dir, "not a folder");
  testing::ConsoleCapture console;
  auto r = update_settings(*t.app, *store, "ui", Json{{"a", 1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, UiErrorCode::Internal);
  ASSERT_TRUE(r.error().detail.has_value());
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(r.error().detail->rfind("settings.json: Not a directory", 0), 0u) << *r.error().detail;
  EXPECT_TRUE(console.contains("settings.json konnte nicht gespeichert werden: Not a directory"));
  // Page and memory differ after a failed write: the caller gets the error and no event is raised,
  // yet the store keeps the merged value.
  EXPECT_TRUE(t.sink->take().empty());
  EXPECT_EQ(store->snapshot()["ui"], (Json{{"a", 1}}));
}

TEST_F(SettingsUpdate, BlockedTemporaryFileLeavesOldFile) {
  const std::string before = read_file(t.data_dir() / "settings.json");
  // A folder under the temporary name keeps the write from creating its file, so it fails before
  // settings.json is touched.
  fs::create_directories(t.data_dir() / "settings.json.tmp");
  testing::ConsoleCapture console;
  EXPECT_FALSE(update_settings(*t.app, *store, "ui", Json{{"a", 1}}).has_value());
  EXPECT_EQ(read_file(t.data_dir() / "settings.json"), before);
  fs::remove_all(t.data_dir() / "settings.json.tmp");
  // The next successful write stores the earlier merge too.
  ASSERT_TRUE(update_settings(*t.app, *store, "ui", Json{{"b", 2}}).has_value());
  // "a" comes from the failed update. It stayed in memory, and a write stores the whole document,
  // so it reaches the disk together with "b".
  EXPECT_EQ(Json::parse(read_file(t.data_dir() / "settings.json"))["ui"], (Json{{"a", 1}, {"b", 2}}));
}

TEST(SettingsUpdate2, WithoutPathNothingIsWrittenButChangeIsAnnounced) {
  testing::FixedFolders none;
  auto sink = std::make_shared<testing::RecordingSink>();
  // Shell and opener are created before the App that is handed them, so they are destroyed after
  // it.
  auto shell = platform::make_headless_shell();
  testing::RecordingOpener opener;
  App app(AppConfig{}, none, std::nullopt, sink, *shell, opener, {});
  setup_core(app);
  auto store = app.states().get<Store>();
  EXPECT_TRUE(update_settings(app, *store, "ui", Json{{"a", 1}}).has_value());
  EXPECT_EQ(sink->take().size(), 1u);
}

TEST(SystemSettings, Reading) {
  SystemSettings defaults;
  SystemSettings custom;
  custom.hardware_acceleration = false;
  custom.tray = true;
  custom.shortcuts = {{"mute", "Ctrl+KeyM"}};
  struct Case {
    const char* text;
    std::optional<SystemSettings> expected;  // nullopt: the read fails
  };
  // The section may also be an array, read by position: first hardwareAcceleration, second tray,
  // sixth shortcuts. A short array leaves the rest at their defaults, so [false, true] sets two
  // members and [] none, while a seventh element makes the read fail. In an object unknown members
  // are ignored, but a known one with a wrong type fails the read, and null counts as wrong, not
  // as missing.
  const Case cases[] = {
      {R"({})", defaults},
      {R"({"hardwareAcceleration": false, "tray": true, "shortcuts": {"mute": "Ctrl+KeyM"}, "other": 1})", custom},
      {R"([false, true, false, false, true, {"mute": "Ctrl+KeyM"}])", custom},
      {R"([false, true])", [] { SystemSettings s; s.hardware_acceleration = false; s.tray = true; return s; }()},
      {R"([])", defaults},
      {R"([true, false, false, false, true, {}, 1])", std::nullopt},
      {R"({"tray": "yes"})", std::nullopt},
      {R"({"tray": null})", std::nullopt},
      {R"({"shortcuts": []})", std::nullopt},
      {R"({"shortcuts": {"mute": 5}})", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = deserialize_system_settings(Json::parse(c.text));
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
}

TEST(SystemSettings, OneBadMemberMakesEverythingDefault) {
  testing::TestApp t;
  write_file(t.data_dir() / "settings.json",
             R"({"system": {"tray": "yes", "hardwareAcceleration": false}})");
  CoreStart start = setup_core(*t.app);
  // hardwareAcceleration was readable as false but is dropped as well: settings are taken whole or
  // not at all.
  EXPECT_EQ(start.system, SystemSettings{});
}

TEST(CoreStart, AutostartArgumentAndDataFolderModes) {
  testing::TestApp with({}, {"--x", "--autostart"});
  // The argument counts at any position but only as an exact match, so "--autostart=1" does not
  // switch it on.
  EXPECT_TRUE(setup_core(*with.app).autostart);
  testing::TestApp without({}, {"--autostart=1"});
  EXPECT_FALSE(setup_core(*without.app).autostart);

  auto store = without.app->states().get<Store>();
  ASSERT_TRUE(update_settings(*without.app, *store, "ui", Json{{"a", 1}}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(without.data_dir().c_str(), &st), 0);
  // The mask drops the file type bits. The fixture makes no data folder itself, so the mode is the
  // one the client gave it: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace orvanta::client
