// Helpers of the conversation tests: a look into state.db through a
// connection of its own, the log lines of a test (warnings and info), and
// running a task to its end.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client/app/log.hpp"
#include "client/app/runtime.hpp"
#include "client/app/tests/test_support.hpp"

namespace orvanta::client::testing {

// A second connection to a store file, for checks and for damage.
class Peek {
 public:
  explicit Peek(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db_); }
  ~Peek() { sqlite3_close_v2(db_); }
  Peek(const Peek&) = delete;
  Peek& operator=(const Peek&) = delete;

  // Every row of the query, columns joined by "|" (blobs as their length).
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"error: " + error()};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += "|";
        if (sqlite3_column_type(stmt, i) == SQLITE_BLOB) {
          row += "blob" + std::to_string(sqlite3_column_bytes(stmt, i));
        } else if (const auto* t = sqlite3_column_text(stmt, i)) {
          row += reinterpret_cast<const char*>(t);
        } else {
          row += "NULL";
        }
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<none>") : r.front();
  }
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// Collects every line logged from the "orvanta" targets at debug level and
// above while it lives (the console shows warnings only).
class LogLines {
 public:
  LogLines() {
    int fd = ::open((dir_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    debug_log_attach(fd);
  }
  ~LogLines() { debug_log_detach(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = read_file(dir_.path() / "log");
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // How many lines hold `text`.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  TempDir dir_;
};

// The task's result, once it has run to its end on the runtime.
template <class T>
T run_task(TaskRuntime& runtime, Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      runtime.executor(), [&]() -> Task<void> { out.emplace(co_await std::move(task)); }, boost::asio::use_future)
      .get();
  return std::move(*out);
}

inline unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
}

}  // namespace orvanta::client::testing
