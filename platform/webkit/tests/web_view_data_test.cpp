/*
 * Runs adopt_web_view_data on real files and checks both what it reports and what is on disk
 * afterwards. Each test gets its own root under the temporary directory, with the earlier and the
 * current folder side by side in it. A test seeds the folders, makes the call, then compares the
 * moved and failed lists with the files found in each place. Every seeded file has known text, so
 * a lost or overwritten file shows up as a mismatch.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/webkit/web_view_data.hpp"

namespace orvanta::platform::webkit {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An existing file is replaced. The stream is a temporary, so the text is flushed and the file
// closed before the function returns.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The names in a folder; empty when it does not exist.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // If the folder cannot be opened, the iterator equals the end at once; an error while stepping
  // ends the loop instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

class AdoptWebViewData : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test runs going on at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() /
            ("orvanta-webview-data-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // SetUp creates neither this folder nor the current one; they exist only once a test writes into
  // them.
  fs::path earlier() const { return root_ / "orvanta"; }
  fs::path current() const { return root_ / "net.orvanta.client"; }
  // What an earlier run of the web view left: local storage and the general
  // storage with an origin's IndexedDB.
  void earlier_web_view() {
    // Three files, but only two top-level entries, "localstorage" and "storage": moves and
    // failures are counted per entry, hence the 2 in later checks.
    write_text(earlier() / "localstorage/http_page_0.localstorage", "voice prefs");
    write_text(earlier() / "storage/salt", "salt");
    write_text(earlier() / "storage/origin/IndexedDB/db.sqlite3", "db");
  }
  fs::path root_;
};

TEST_F(AdoptWebViewData, TheWebViewsEntriesMoveWithTheirContentsAndTheEmptyFolderGoes) {
  earlier_web_view();
  DataAdoption done = adopt_web_view_data(earlier(), current());
  EXPECT_EQ(std::set<std::string>(done.moved.begin(), done.moved.end()),
            (std::set<std::string>{"localstorage", "storage"}));
  EXPECT_TRUE(done.failed.empty());
  EXPECT_EQ(read_text(current() / "localstorage/http_page_0.localstorage"), "voice prefs");
  EXPECT_EQ(read_text(current() / "storage/salt"), "salt");
  EXPECT_EQ(read_text(current() / "storage/origin/IndexedDB/db.sqlite3"), "db");
  EXPECT_FALSE(fs::exists(earlier()));

  // Once: a later start finds the data in place and moves nothing.
  earlier_web_view();
  // Text that differs from the adopted copy shows whether the second call overwrote anything.
  write_text(earlier() / "localstorage/http_page_0.localstorage", "older");
  done = adopt_web_view_data(earlier(), current());
  EXPECT_TRUE(done.moved.empty());
  EXPECT_EQ(read_text(current() / "localstorage/http_page_0.localstorage"), "voice prefs");
  EXPECT_EQ(read_text(earlier() / "localstorage/http_page_0.localstorage"), "older");
}

// The current folder is also the program's own local data folder (its log,
// its profiles): what is there stays, and so does what in the earlier folder
// is not the web view's.
TEST_F(AdoptWebViewData, WhatIsNotTheWebViewsStaysWhereItIs) {
  earlier_web_view();
  write_text(earlier() / "notes.txt", "someone else's");
  write_text(earlier() / "profiles/work/settings.json", "{}");
  write_text(current() / "logs/debug.log", "log");
  // Web view data nested inside a profile does not mark the current folder as in use, as only
  // top-level names are looked up.
  write_text(current() / "profiles/work/webview/storage/salt", "work's own");
  DataAdoption done = adopt_web_view_data(earlier(), current());
  EXPECT_EQ(done.moved.size(), 2u);
  EXPECT_EQ(names(earlier()), (std::set<std::string>{"notes.txt", "profiles"}));
  EXPECT_EQ(read_text(earlier() / "profiles/work/settings.json"), "{}");
  EXPECT_EQ(names(current()), (std::set<std::string>{"localstorage", "storage", "logs", "profiles"}));
  EXPECT_EQ(read_text(current() / "logs/debug.log"), "log");
  EXPECT_EQ(read_text(current() / "profiles/work/webview/storage/salt"), "work's own");
}

TEST_F(AdoptWebViewData, NothingMovesWhenTheCurrentFolderHoldsAnyOfTheWebViewsDataOrTheEarlierNone) {
  struct Case {
    const char* what;
    const char* current_entry;  // nullptr: none
    bool earlier_data;
  };
  for (const Case& c : {Case{"current local storage", "localstorage/x", true},
                        Case{"current storage alone", "storage/salt", true},
                        Case{"current media keys alone", "mediakeys/x", true},
                        Case{"no earlier data", nullptr, false}}) {
    SCOPED_TRACE(c.what);
    // The cases share one root, so both folders are cleared before each.
    fs::remove_all(earlier());
    fs::remove_all(current());
    if (c.earlier_data) earlier_web_view();
    if (c.current_entry) write_text(current() / c.current_entry, "current");
    DataAdoption done = adopt_web_view_data(earlier(), current());
    EXPECT_TRUE(done.moved.empty());
    EXPECT_TRUE(done.failed.empty());
    EXPECT_EQ(names(earlier()), c.earlier_data ? (std::set<std::string>{"localstorage", "storage"})
                                               : std::set<std::string>{});
    // With nothing to adopt the call returns before it creates the current folder.
    if (c.current_entry) EXPECT_EQ(read_text(current() / c.current_entry), "current");
    else EXPECT_FALSE(fs::exists(current()));
  }
}

// A move that fails is reported for each entry and leaves the data where it
// was, whole.
TEST_F(AdoptWebViewData, AFailedMoveIsReportedAndDeletesNothing) {
  earlier_web_view();
  // The current path is now a regular file, so creating the folder fails and each found entry is
  // reported with that error.
  write_text(current(), "a file where the folder should be");
  DataAdoption done = adopt_web_view_data(earlier(), current());
  EXPECT_TRUE(done.moved.empty());
  // Stops the test here on a wrong count, since the next lines index the list.
  ASSERT_EQ(done.failed.size(), 2u);
  // Only the prefix is compared, as the reason after it is the system's text; the order is that of
  // web_view_data_entries.
  EXPECT_EQ(done.failed[0].rfind("localstorage: ", 0), 0u) << done.failed[0];
  EXPECT_EQ(done.failed[1].rfind("storage: ", 0), 0u) << done.failed[1];
  EXPECT_EQ(read_text(earlier() / "localstorage/http_page_0.localstorage"), "voice prefs");
  EXPECT_EQ(read_text(earlier() / "storage/origin/IndexedDB/db.sqlite3"), "db");
  EXPECT_EQ(read_text(current()), "a file where the folder should be");
}

}  // namespace
}  // namespace orvanta::platform::webkit
