/*
 * Checks how a download gets its name and how its bytes reach the folder, using real files under a
 * temporary directory. The pure name functions run through tables of input and expected output,
 * while saves are judged by what the folder holds afterwards: the entry made, its bytes and mode,
 * and the neighbours left alone. PartFile is driven in the order create, write, then finish or
 * discard. Where a process has to end part-way or run under a limit, a forked child does the work
 * and reports by exit status, plus a pipe when a path must come back.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "client/app/tests/test_support.hpp"
#include "client/files/save.hpp"

namespace orvanta::client {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string, so a check against non-empty content fails.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The span borrows the string's bytes. A temporary passed as an argument lives until the full call
// expression ends, which covers a save, but the span must not be kept beyond that.
std::span<const char> span_of(const std::string& s) { return {s.data(), s.size()}; }

TEST(DownloadFileName, Table) {
  struct Case {
    std::string in, out;
  };
  // Rows also fix the order of steps: the last path component is taken, bidirectional controls go
  // before dots and spaces are trimmed, and the reserved-name check comes last, so U+202E plus "
  // con.txt" ends as "_con.txt". That check ignores case and looks at the part before the first
  // dot: "con.tar.gz" gets the underscore, "con .txt" does not. Literals are split after a hex
  // escape because letters such as "be" would otherwise be read as more hex digits.
  const Case cases[] = {
      {"../../x.exe", "x.exe"},
      {"a\\b/c.txt", "c.txt"},
      {"dir/", "download"},
      {"x:y?.txt", "x_y_.txt"},
      {"a\tb\x7F.txt", "a_b_.txt"},
      {"c\xC2\x85.txt", "c_.txt"},  // U+0085, a C1 control
      {"<a|b>*\".txt", "_a_b___.txt"},
      {"\xC3\xBC" "ber.txt", "\xC3\xBC" "ber.txt"},
      {"  ..report.pdf. ", "report.pdf"},
      {".env", "env"},
      {"...", "download"},
      {"", "download"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"com7.log", "_com7.log"},
      {"LPT0", "_LPT0"},
      {"prn", "_prn"},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
      {"LPT", "LPT"},
      {"con .txt", "con .txt"},
      {"con.tar.gz", "_con.tar.gz"},
      // Bidirectional controls are removed, not replaced: U+202E before
      // "txt.exe" would show the name as "exe.txt".
      {"\xE2\x80\xAEtxt.exe", "txt.exe"},
      {"a\xE2\x80\xAA" "b\xE2\x80\xAB" "c\xE2\x80\xAC" "d\xE2\x80\xAD" "e.txt", "abcde.txt"},
      {"\xE2\x81\xA6" "x\xE2\x81\xA7" "y\xE2\x81\xA8" "z\xE2\x81\xA9.txt", "xyz.txt"},
      {".\xE2\x80\xAE.", "download"},
      {"\xE2\x80\xAE con.txt", "_con.txt"},
      // Neighbours of the ranges stay.
      {"a\xE2\x80\xA9" "b\xE2\x81\xAA.txt", "a\xE2\x80\xA9" "b\xE2\x81\xAA.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.in), c.out) << c.in;
}

TEST(SaveDownload, NumbersCollisionsFromTheSameStemAndExtension) {
  TempDir tmp;
  // Neither of the last two levels exists, so the first save has to create both.
  const fs::path folder = tmp.path() / "missing" / "Downloads";
  struct Case {
    std::string name, saved;
  };
  // Rows share one folder and depend on their order: each repeated name meets the files saved by
  // the rows before it. The number goes before the last extension only, hence "archive.tar
  // (1).gz".
  const Case cases[] = {
      {"report.pdf", "report.pdf"},         {"report.pdf", "report (1).pdf"},
      {"report.pdf", "report (2).pdf"},     {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (1).gz"}, {"README", "README"},
      {"README", "README (1)"},
  };
  for (const auto& c : cases) {
    const std::string bytes = "content of " + c.saved;
    auto saved = save_download(folder, c.name, span_of(bytes));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().text;
    EXPECT_EQ(*saved, folder / c.saved);
    EXPECT_EQ(read(*saved), bytes);
  }
  // An empty span is a valid download and produces a file of zero bytes, not an error.
  auto empty = save_download(folder, "empty.bin", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST(SaveDownload, NeverOpensAnExistingFileOrFollowsALink) {
  TempDir tmp;
  const fs::path target = tmp.path() / "outside.txt";
  fs::create_directories(tmp.path() / "dl");
  // fs::exists follows links and reports false for this one, so a name check built on it would
  // take "a.txt" for free, and creating through the link would write outside the folder.
  fs::create_symlink(target, tmp.path() / "dl" / "a.txt");  // dangling
  std::ofstream(tmp.path() / "dl" / "a (1).txt") << "keep";
  auto saved = save_download(tmp.path() / "dl", "a.txt", span_of(std::string("new")));
  ASSERT_TRUE(saved.has_value());
  // The link occupies "a.txt" and the kept file occupies number 1, so 2 is the first free number.
  EXPECT_EQ(*saved, tmp.path() / "dl" / "a (2).txt");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read(tmp.path() / "dl" / "a (1).txt"), "keep");
}

TEST(SaveDownload, AllNumberedNamesTakenFailsWithoutWriting) {
  TempDir tmp;
  const fs::path folder = tmp.path();
  std::ofstream(folder / "a.txt") << "0";
  // Together with "a.txt" this makes 1000 entries and uses up the numbers 1 to 999.
  for (int n = 1; n <= 999; ++n) std::ofstream(folder / ("a (" + std::to_string(n) + ").txt")) << n;
  auto saved = save_download(folder, "a.txt", span_of(std::string("x")));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, "kein freier Name");
  // An unchanged count also rules out a part file left behind by the failed save.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1000);
  EXPECT_FALSE(fs::exists(folder / "a (1000).txt"));
}

TEST(SaveDownload, AFileThatCannotBeWrittenWholeIsRemoved) {
  TempDir tmp;
  // A file size limit makes the write fail part-way; it applies to the whole
  // process, so the save runs in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
    // save can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = save_download(tmp.path(), "big.bin", span_of(std::string(4096, 'x')));
    // Exit status 0 means the save failed with a text, 1 that it succeeded, 2 that it failed
    // without a text. _exit skips destructors, so the child does not run the cleanup of the
    // TempDir it shares with the parent.
    _exit(saved.has_value() ? 1 : saved.error().text.empty() ? 2 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(tmp.path() / "big.bin"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(SaveDownload, FolderThatCannotBeCreatedFails) {
  TempDir tmp;
  // A plain file stands where a parent directory is needed, which fails whatever permissions the
  // user has.
  std::ofstream(tmp.path() / "file") << "x";
  auto saved = save_download(tmp.path() / "file" / "Downloads", "a.txt", span_of(std::string("x")));
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().text.empty());
}

TEST(SaveDownload, NamesTooLongForTheFileSystemAreShortenedKeepingTheExtension) {
  TempDir tmp;
  const fs::path folder = tmp.path();
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xBC";  // 400 bytes, two per character
    return s;
  }();
  struct Case {
    std::string name, saved;
  };
  // The limit is 255 bytes for the whole name. With ".txt" 251 bytes remain for the stem, and "
  // (1)" takes another 4, leaving 247. The 256-byte name is first cut to 255, which the row before
  // it already took, so it is numbered too. Row order therefore matters.
  const Case cases[] = {
      {std::string(300, 'a') + ".txt", std::string(251, 'a') + ".txt"},
      {std::string(300, 'a') + ".txt", std::string(247, 'a') + " (1).txt"},
      {std::string(255, 'b'), std::string(255, 'b')},
      {std::string(256, 'b'), std::string(251, 'b') + " (1)"},
      // Cut at a character boundary: 251 bytes would split an umlaut.
      {umlauts + ".pdf", umlauts.substr(0, 250) + ".pdf"},
      // An extension that leaves no room for a stem is shortened with it.
      {"c." + std::string(300, 'x'), "c." + std::string(253, 'x')},
  };
  for (const auto& c : cases) {
    auto saved = save_download(folder, c.name, span_of(std::string("x")));
    ASSERT_TRUE(saved.has_value()) << c.name.size() << ": " << saved.error().text;
    EXPECT_EQ(saved->filename().string(), c.saved) << c.name.size();
  }
  // Number 0 adds no suffix. With a limit of 8 bytes, ".pdf" takes 4 and leaves "repo".
  EXPECT_EQ(fitted_name("report", ".pdf", 12, 255), "report (12).pdf");
  EXPECT_EQ(fitted_name("report", ".pdf", 0, 8), "repo.pdf");
}

TEST(PartFile, ADownloadDroppedUnfinishedLeavesNothing) {
  TempDir tmp;
  {
    // The inner scope ends without finish, so the destructor alone has to remove the file.
    auto part = PartFile::create(tmp.path() / "Downloads");
    ASSERT_TRUE(part.has_value()) << part.error().text;
    EXPECT_EQ(part->path().parent_path(), tmp.path() / "Downloads");
    ASSERT_TRUE(part->write("abc", 3));
    EXPECT_TRUE(fs::exists(part->path()));
  }
  EXPECT_TRUE(fs::is_empty(tmp.path() / "Downloads"));

  auto part = PartFile::create(tmp.path() / "Downloads");
  ASSERT_TRUE(part.has_value());
  ASSERT_TRUE(part->write("abc", 3));
  part->discard();
  // After discard the object stays unusable: write and finish report failure and must not bring
  // the file back.
  EXPECT_FALSE(part->write("d", 1));
  EXPECT_FALSE(part->finish("a.txt").has_value());
  EXPECT_TRUE(fs::is_empty(tmp.path() / "Downloads"));
}

// A saved file is a new file like any other: readable by whom the user's
// umask lets read a file the user creates.
TEST(SaveDownload, TheSavedFileHasTheModeOfANewFileUnderTheUmask) {
  TempDir tmp;
  const mode_t masks[] = {022, 077, 002, 0};
  // umask can only be read by setting it, so this call fetches the old value for restoring at the
  // end. The mask belongs to the whole process.
  const mode_t before = ::umask(022);
  for (const mode_t mask : masks) {
    ::umask(mask);
    // A file made the ordinary way under the same mask supplies the expected mode. The number in
    // its name is decimal, so 022 gives "plain-18".
    const fs::path plain = tmp.path() / ("plain-" + std::to_string(mask));
    std::ofstream(plain) << "x";
    auto saved = save_download(tmp.path() / "dl", "a.txt", span_of(std::string("x")));
    ASSERT_TRUE(saved.has_value()) << saved.error().text;
    struct stat expected {}, got {};
    ASSERT_EQ(::stat(plain.c_str(), &expected), 0);
    ASSERT_EQ(::stat(saved->c_str(), &got), 0);
    // The mask 07777 drops the file type and compares only the permission, set-id and sticky bits.
    EXPECT_EQ(got.st_mode & 07777, expected.st_mode & 07777) << std::oct << mask;
  }
  ::umask(before);
}

// The part file of a save whose program ended part-way (as when killed):
// made and written in a child that exits without finishing or dropping it.
fs::path leftover_part_file(const fs::path& folder) {
  // The part file's name is known only in the child, so its path travels back through a pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    auto part = PartFile::create(folder);
    // _exit runs no destructor, so the part file stays on disk.
    if (!part || !part->write("half", 4)) _exit(1);
    const std::string path = part->path().string();
    if (::write(pipe_fds[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) _exit(1);
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string path;
  char buffer[512];
  // read returns 0 only once every copy of the write end is closed, which is why the parent closes
  // its own first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) path.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An empty path signals failure, and the callers' exists checks then fail.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? fs::path(path) : fs::path();
}

// What a save that never finished left (its program killed part-way) goes;
// a part file that a running save still fills, and the user's own entries,
// even one named exactly like a part file, stay.
TEST(PartFile, StalePartFilesAreRemovedAndNothingElse) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "Downloads";
  const fs::path left[] = {leftover_part_file(folder), leftover_part_file(folder)};
  for (const fs::path& path : left) ASSERT_TRUE(fs::exists(path)) << path;
  auto running = PartFile::create(folder);
  ASSERT_TRUE(running.has_value()) << running.error().text;
  ASSERT_TRUE(running->write("abc", 3));

  // The first name has the full form, with six characters after the last hyphen, yet must stay, so
  // the name alone cannot decide. The others miss the form by length, a dot, the prefix or all of
  // it.
  const std::string mine[] = {
      ".orvanta-download-backup",  // the form of a part file, made by the user
      ".orvanta-download-notes", ".orvanta-download-abc1234", ".orvanta-download-abc.12",
      "orvanta-download-abc123",  ".orvanta-upload-abc123",   ".meine-notizen",
      "report.pdf",
  };
  for (const std::string& name : mine) std::ofstream(folder / name) << "bytes of " << name;
  // Entries of the same name that are no plain files of their own; the link
  // leads to a leftover elsewhere.
  fs::create_directory(folder / ".orvanta-download-dir000");
  std::ofstream(folder / ".orvanta-download-dir000" / "inside") << "x";
  // The link's target is a genuine leftover, so code that followed the link would wrongly find
  // something to remove.
  const fs::path elsewhere = leftover_part_file(tmp.path() / "elsewhere");
  ASSERT_TRUE(fs::exists(elsewhere));
  fs::create_symlink(elsewhere, folder / ".orvanta-download-link00");

  EXPECT_EQ(remove_stale_part_files(folder), 2u);
  for (const fs::path& path : left) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& name : mine) EXPECT_EQ(read(folder / name), "bytes of " + name) << name;
  EXPECT_TRUE(fs::exists(folder / ".orvanta-download-dir000" / "inside"));
  EXPECT_TRUE(fs::is_symlink(folder / ".orvanta-download-link00"));
  EXPECT_TRUE(fs::exists(elsewhere));
  // The running save goes on and completes whole.
  ASSERT_TRUE(fs::exists(running->path()));
  // The second write appends, so the finished file holds "abcdef".
  ASSERT_TRUE(running->write("def", 3));
  auto saved = running->finish("a.txt");
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(read(*saved), "abcdef");
  // A missing folder is no failure.
  EXPECT_EQ(remove_stale_part_files(tmp.path() / "missing"), 0u);
}

TEST(DirectlyInFolder, Table) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // Paths are compared by component: repeated separators and "." drop out, and both slash
  // directions separate. ".." is not resolved but refused, even where it leads back to the folder.
  // Case counts except in the drive letter.
  const Case cases[] = {
      {"/home/u/Downloads/a.txt", "/home/u/Downloads", true},
      {"/home/u//Downloads/./a.txt", "/home/u/Downloads/", true},
      {"\\home\\u\\Downloads\\a.txt", "/home/u/Downloads", true},
      {"/home/u/downloads/a.txt", "/home/u/Downloads", false},
      {"/home/u/Downloads/sub/a.txt", "/home/u/Downloads", false},
      {"/home/u/Downloads", "/home/u/Downloads", false},
      {"/home/u/Downloads/../Downloads/a.txt", "/home/u/Downloads", false},
      {"home/u/Downloads/a.txt", "/home/u/Downloads", false},
      {"/", "/home/u/Downloads", false},
      {"c:/Users/u/Downloads/a.txt", "C:\\Users\\u\\Downloads", true},
      {"C:\\Users\\u\\downloads\\a.txt", "C:\\Users\\u\\Downloads", false},
      {"C:", "C:\\Users\\u\\Downloads", false},
  };
  for (const auto& c : cases) EXPECT_EQ(directly_in_folder(c.path, c.folder), c.inside) << c.path;
}

}  // namespace
}  // namespace orvanta::client
