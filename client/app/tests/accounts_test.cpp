/*
 * Checks how saved logins are written to and read from accounts.json. The first two tests pin the
 * text format through serialize_accounts and parse_accounts alone. The others run save_accounts on
 * a data folder and look at what is left on disk: contents, modes, the temporary file, the file
 * moved aside and the console lines. Expected contents are mostly built with serialize_accounts,
 * so they depend on the exact layout test for the format itself.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "client/app/accounts.hpp"
#include "client/app/tests/test_support.hpp"

namespace orvanta::client {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Returns only the permission bits. A path that cannot be examined gives 0, so a missing file
// fails a comparison with 0600 instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(AccountsFileText, ExactLayout) {
  EXPECT_EQ(serialize_accounts({}), "{\n  \"version\": 1,\n  \"accounts\": []\n}");
  // The two entries cover the differing cases: a quote that needs escaping, "ä" written as it is,
  // and a name that is absent (null) or present. They also stay in the order given, with no line
  // break at the end.
  EXPECT_EQ(serialize_accounts({{"https://b.example", "bob", "t\"1", std::nullopt},
                                {"http://a:8443", "änne", "t2", "Server A"}}),
            "{\n"
            "  \"version\": 1,\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"server_url\": \"https://b.example\",\n"
            "      \"username\": \"bob\",\n"
            "      \"token\": \"t\\\"1\",\n"
            "      \"name\": null\n"
            "    },\n"
            "    {\n"
            "      \"server_url\": \"http://a:8443\",\n"
            "      \"username\": \"änne\",\n"
            "      \"token\": \"t2\",\n"
            "      \"name\": \"Server A\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(AccountsFileText, Reading) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted are members in any order, unknown members and a name that is null or left out.
  // Refused are another version, a missing or wrongly typed required member, a repeated member at
  // either level, text after the object and the array form.
  const Case cases[] = {
      {R"({"version":1,"accounts":[]})", true},
      {R"({"accounts":[{"token":"t","username":"u","server_url":"s","extra":1}],"version":1,"x":2})", true},
      {R"({"version":1,"accounts":[{"server_url":"s","username":"u","token":"t","name":null}]})", true},
      {R"({"version":2,"accounts":[]})", false},
      {R"({"version":1})", false},
      {R"({"accounts":[]})", false},
      {R"({"version":1,"accounts":[{"server_url":"s","username":"u"}]})", false},
      {R"({"version":1,"accounts":[{"server_url":"s","username":"u","token":5}]})", false},
      {R"({"version":1,"version":1,"accounts":[]})", false},
      {R"({"version":1,"accounts":[{"server_url":"s","server_url":"s","username":"u","token":"t"}]})", false},
      {R"({"version":1,"accounts":[]} x)", false},
      {R"([1,[]])", false},
  };
  for (const auto& c : cases) {
    // The text is printed with a failure, since the line number is the same for every case.
    EXPECT_EQ(parse_accounts(c.text).has_value(), c.ok) << c.text;
  }
  auto file = parse_accounts(R"({"version":1,"accounts":[{"server_url":"s","username":"u","token":"t","name":"n"}]})");
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->accounts.size(), 1u);
  EXPECT_EQ(file->accounts[0], (SavedAccount{"s", "u", "t", "n"}));
  // The message is pinned as well, as the table checks only whether reading succeeds.
  EXPECT_EQ(parse_accounts(R"({"version":1,"version":1,"accounts":[]})").error(),
            "duplicate field `version`");
}

TEST(SaveAccounts, WritesRememberedLoginsInInstanceOrderPrivately) {
  testing::TestApp t;
  // Each entry tests one rule. Instance 3 is not remembered and instance 4 has no token, so both
  // are left out; 5 is passed before 2 but must be written after it.
  save_accounts(t.app->paths(), {
                                    {5, true, "https://a", "anna", "ta", "A"},
                                    {2, true, "https://b", "bert", "tb", std::nullopt},
                                    {3, false, "https://c", "carl", "tc", "C"},
                                    {4, true, "https://d", "dora", std::nullopt, "D"},
                                });
  fs::path file = t.data_dir() / "accounts.json";
  EXPECT_EQ(read_file(file), serialize_accounts({{"https://b", "bert", "tb", std::nullopt},
                                                 {"https://a", "anna", "ta", "A"}}));
  // The file holds login tokens, so neither it nor its folder may be open to other users.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(t.data_dir()), 0700u);
  EXPECT_FALSE(fs::exists(t.data_dir() / "accounts.tmp"));

  // The last remembered login leaves: the file stays with an empty list.
  save_accounts(t.app->paths(), {});
  EXPECT_EQ(read_file(file), "{\n  \"version\": 1,\n  \"accounts\": []\n}");
}

TEST(SaveAccounts, OldTemporaryFileWithLooseModeIsTightened) {
  testing::TestApp t;
  // A mode passed when opening a file takes effect only if the file is created. A leftover at 0644
  // would therefore keep its mode unless the save sets it explicitly.
  write_file(t.data_dir() / "accounts.tmp", "junk");
  ::chmod((t.data_dir() / "accounts.tmp").c_str(), 0644);
  save_accounts(t.app->paths(), {{1, true, "s", "u", "secret", std::nullopt}});
  EXPECT_EQ(mode_of(t.data_dir() / "accounts.json"), 0600u);
}

TEST(SaveAccounts, UnreadableFileIsMovedAsideBeforeRewrite) {
  const char* unreadable[] = {
      "{\"version\": 1, \"accounts\": [",                       // cut off
      R"({"version": 2, "accounts": []})",                      // newer format
      R"({"version": 1, "accounts": [{"server_url": "s"}]})",  // entry without token
  };
  for (const char* text : unreadable) {
    // A new app for each text gives a new data folder, so a file moved aside in one round cannot
    // satisfy the checks of the next.
    testing::TestApp t;
    testing::ConsoleCapture console;
    write_file(t.data_dir() / "accounts.json", text);
    save_accounts(t.app->paths(), {{1, true, "s", "u", "t", std::nullopt}});
    // The old text must survive byte for byte, so that logins in a damaged or newer file are not
    // lost when the new list is written.
    EXPECT_EQ(read_file(t.data_dir() / "accounts.json.broken"), text);
    EXPECT_EQ(read_file(t.data_dir() / "accounts.json"),
              serialize_accounts({{"s", "u", "t", std::nullopt}}));
    EXPECT_TRUE(console.contains("accounts.json war nicht lesbar, liegt jetzt unter " +
                                 (t.data_dir() / "accounts.json.broken").string()))
        << text;
  }
}

TEST(SaveAccounts, ReadableFileIsSimplyReplaced) {
  testing::TestApp t;
  write_file(t.data_dir() / "accounts.json", serialize_accounts({{"x", "y", "z", std::nullopt}}));
  save_accounts(t.app->paths(), {});
  // Only a file that cannot be parsed is moved aside. Here the old login is dropped because the
  // new list is empty.
  EXPECT_FALSE(fs::exists(t.data_dir() / "accounts.json.broken"));
  EXPECT_EQ(read_file(t.data_dir() / "accounts.json"), serialize_accounts({}));
}

TEST(SaveAccounts, FailedWriteIsLoggedAndOldFileStays) {
  testing::TestApp t;
  const std::string before = serialize_accounts({{"x", "y", "z", std::nullopt}});
  write_file(t.data_dir() / "accounts.json", before);
  // Opening a directory for writing fails with EISDIR, whose system text ends the expected log
  // line. Unlike missing permissions, this also fails for root.
  fs::create_directories(t.data_dir() / "accounts.tmp");  // cannot be opened as a file
  testing::ConsoleCapture console;
  save_accounts(t.app->paths(), {{1, true, "s", "u", "t", std::nullopt}});
  EXPECT_EQ(read_file(t.data_dir() / "accounts.json"), before);
  EXPECT_TRUE(console.contains(
      " WARN orvanta_client_lib::accounts: Anmeldungen konnten nicht gespeichert werden: Is a directory"));
}

TEST(SaveAccounts, FailedWritesKeepTheOldFileAndLeaveNoTemporaryFile) {
  testing::TestApp t;
  const fs::path file = t.data_dir() / "accounts.json";
  const std::string before = serialize_accounts({{"x", "y", "z", std::nullopt}});
  write_file(file, before);
  testing::ConsoleCapture console;
  // The second function holds the checks made for a failed step: the old login is still in place
  // and no temporary file remains.
  auto failed = testing::fail_each_write_step_in_turn(
      [&] { save_accounts(t.app->paths(), {{1, true, "s", "u", "t", std::nullopt}}); },
      [&](WriteStep) {
        EXPECT_EQ(read_file(file), before);
        EXPECT_FALSE(fs::exists(t.data_dir() / "accounts.tmp"));
      });
  // Without this, a run in which no step failed would pass with the checks above never made.
  EXPECT_FALSE(failed.empty());
  // Each failed save logs exactly one line, and the successful one adds none.
  EXPECT_EQ(console.lines().size(), failed.size());
  EXPECT_TRUE(console.contains("Anmeldungen konnten nicht gespeichert werden: No space left on device"));
  // The new login is in place at the end, so a save without a failure must have followed the
  // failed ones.
  EXPECT_EQ(read_file(file), serialize_accounts({{"s", "u", "t", std::nullopt}}));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(t.data_dir() / "accounts.tmp"));
}

TEST(SaveAccounts, NoDataFolderWritesNothing) {
  // Declared before the paths because AppPaths keeps a pointer to it. With no known folders set
  // there is no data folder, and the save must end without a warning.
  testing::FixedFolders none;
  AppPaths paths(none, "net.orvanta.client", std::nullopt);
  testing::ConsoleCapture console;
  save_accounts(paths, {{1, true, "s", "u", "t", std::nullopt}});
  EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace orvanta::client
