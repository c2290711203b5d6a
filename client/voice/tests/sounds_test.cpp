/*
 * Runs the commands that store, read and remove a user's own event sounds and compares their
 * answers as text, "ok:" or "bytes:" before a result and "err:" before a code and detail. An
 * upload goes through set(), because the sound travels as the raw body and the event name as a
 * header, while reading and removing name the event in JSON arguments. A test's AudioCommands
 * brings its own data directory, where the sound of an event is a file of that name under
 * "sounds". Several tests therefore check the disk as well as the answer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/app/atomic_file.hpp"
#include "client/voice/sounds.hpp"
#include "client/voice/tests/command_caller.hpp"

namespace orvanta::client {
namespace {

using testing::AudioCommands;

Bytes bytes_of(std::size_t n, char fill = 'a') { return Bytes(n, static_cast<std::uint8_t>(fill)); }

// Without an event no header is sent at all, which is how the missing-header case is made.
std::string set(AudioCommands& c, std::optional<std::string> event, Payload body) {
  Headers h;
  if (event) h["event"] = *event;
  return c.call("sounds_own_set", std::move(body), std::move(h));
}

TEST(OwnSounds, StoreReadAndRemoveOneEventsFile) {
  AudioCommands c;
  EXPECT_EQ(set(c, "mention", Bytes{'R', 'I', 'F', 'F', 0, 1}), "ok:null");
  EXPECT_EQ(set(c, "mention", Bytes{'O', 'g', 'g'}), "ok:null");  // the second replaces the first
  const auto file = c.t.data_dir() / "sounds" / "mention";
  // The first sound had 6 bytes and the second has 3, so a size of 3 shows that no tail of the old
  // file is left.
  EXPECT_EQ(std::filesystem::file_size(file), 3u);
  EXPECT_EQ(c.call("sounds_own_get", Json{{"event", "mention"}}), "bytes:Ogg");
  EXPECT_EQ(c.call("sounds_own_get", Json{{"event", "kick"}}), R"(err:{"code":"not_found","detail":null})");
  EXPECT_EQ(c.call("sounds_own_remove", Json{{"event", "mention"}}), "ok:null");
  EXPECT_EQ(c.call("sounds_own_get", Json{{"event", "mention"}}), R"(err:{"code":"not_found","detail":null})");
  // Removing a sound that is already gone still succeeds, whereas reading it answers not_found.
  EXPECT_EQ(c.call("sounds_own_remove", Json{{"event", "mention"}}), "ok:null");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(OwnSounds, EveryEventNameHasItsOwnFile) {
  AudioCommands c;
  const char* names[] = {"voice_join", "voice_leave", "connected", "disconnected", "mute",   "unmute",
                         "deafen",     "undeafen",    "member_join", "kick",       "ban",    "mention"};
  // Each sound's content is its own event name, and reading starts only after all are written. Two
  // events sharing a file would show up as the wrong name.
  for (const char* n : names) EXPECT_EQ(set(c, n, Bytes(n, n + std::strlen(n))), "ok:null") << n;
  for (const char* n : names) EXPECT_EQ(c.call("sounds_own_get", Json{{"event", n}}), std::string("bytes:") + n);
}

TEST(OwnSounds, RejectionsOfSet) {
  AudioCommands c;
  const std::string too_large = R"(err:{"code":"file_too_large","detail":"höchstens 1048576 Bytes"})";
  struct Case {
    const char* what;
    std::optional<std::string> event;
    Payload body;
    std::string answer;
  };
  // All cases run in order on one data directory. The first stores a sound of exactly 1048576
  // bytes, and the later ones are refused, so the size check after the loop also proves that no
  // refused upload touched it. A line break or non-ASCII byte in the header gets the same answer
  // as a missing header, while a tab gets through and fails only as an unknown event.
  const Case cases[] = {
      {"exactly the limit", "ban", bytes_of(1048576), "ok:null"},
      {"one byte over", "ban", bytes_of(1048577), too_large},
      {"empty body", "ban", Bytes{}, too_large},
      {"no event header", std::nullopt, bytes_of(4), R"(err:{"code":"invalid_input","detail":"event"})"},
      {"control character in the header", std::string("ban\n"), bytes_of(4),
       R"(err:{"code":"invalid_input","detail":"event"})"},
      {"non-ASCII header", std::string("b\xc3\xa4n"), bytes_of(4), R"(err:{"code":"invalid_input","detail":"event"})"},
      {"letter case differs", "Mention", bytes_of(4),
       R"(err:{"code":"invalid_input","detail":"unbekanntes Ereignis"})"},
      {"a path instead of a name", "../settings.json", bytes_of(4),
       R"(err:{"code":"invalid_input","detail":"unbekanntes Ereignis"})"},
      {"a tab is visible enough, but no event", "ban\t", bytes_of(4),
       R"(err:{"code":"invalid_input","detail":"unbekanntes Ereignis"})"},
      {"JSON instead of raw bytes", "ban", Json::object(), R"(err:{"code":"invalid_input","detail":"Rohdaten erwartet"})"},
  };
  for (const auto& k : cases) EXPECT_EQ(set(c, k.event, k.body), k.answer) << k.what;
  EXPECT_EQ(std::filesystem::file_size(c.t.data_dir() / "sounds" / "ban"), 1048576u);
  EXPECT_FALSE(std::filesystem::exists(c.t.data_dir() / "settings.json.tmp"));
}

TEST(OwnSounds, UnknownEventOfGetAndRemove) {
  AudioCommands c;
  // The name is refused before any lookup: not_found here would mean that the path had been tried
  // as a file.
  for (const char* cmd : {"sounds_own_get", "sounds_own_remove"})
    EXPECT_EQ(c.call(cmd, Json{{"event", "../accounts.json"}}),
              R"(err:{"code":"invalid_input","detail":"unbekanntes Ereignis"})")
        << cmd;
}

TEST(OwnSounds, ProfilesKeepTheirOwnSounds) {
  AudioCommands plain;
  AudioCommands work("work");
  ASSERT_NE(plain.t.data_dir(), work.t.data_dir());
  EXPECT_EQ(set(work, "kick", Bytes{'w'}), "ok:null");
  EXPECT_TRUE(std::filesystem::exists(work.t.data_dir() / "sounds" / "kick"));
  EXPECT_EQ(plain.call("sounds_own_get", Json{{"event", "kick"}}), R"(err:{"code":"not_found","detail":null})");
}

TEST(OwnSounds, FileSystemFailuresKeepTheOldSoundAndSayWhy) {
  AudioCommands c;
  ASSERT_EQ(set(c, "mute", Bytes{'o', 'l', 'd'}), "ok:null");
  std::vector<std::string> answers;
  // The first callback records one answer for each run and the second expects the old sound. That
  // can hold only after failed runs, as the last run stores the new one.
  testing::fail_each_write_step_in_turn([&] { answers.push_back(set(c, "mute", Bytes{'n', 'e', 'w'})); },
                                        [&](WriteStep) {
                                          EXPECT_EQ(c.call("sounds_own_get", Json{{"event", "mute"}}), "bytes:old");
                                        });
  // Two answers mean at least one failure and the final success; with fewer, the loop below would
  // check nothing.
  ASSERT_GE(answers.size(), 2u);
  // Only the start of the answer is compared, because the detail after it varies with the failure.
  // Writing i + 1 keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < answers.size(); ++i)
    EXPECT_EQ(answers[i].rfind(R"(err:{"code":"internal","detail":")", 0), 0u) << answers[i];
  EXPECT_EQ(answers.back(), "ok:null");
  EXPECT_EQ(c.call("sounds_own_get", Json{{"event", "mute"}}), "bytes:new");
}

TEST(OwnSounds, AFolderWhereTheFileShouldBeIsAnInternalError) {
  AudioCommands c;
  // The inner folder keeps "deafen" from being empty, since a plain remove can delete an empty
  // directory.
  std::filesystem::create_directories(c.t.data_dir() / "sounds" / "deafen" / "inside");
  auto answer = c.call("sounds_own_remove", Json{{"event", "deafen"}});
  EXPECT_EQ(answer.rfind(R"(err:{"code":"internal","detail":")", 0), 0u) << answer;
  answer = c.call("sounds_own_get", Json{{"event", "deafen"}});
  EXPECT_EQ(answer.rfind(R"(err:{"code":"internal","detail":")", 0), 0u) << answer;
}

}  // namespace
}  // namespace orvanta::client
