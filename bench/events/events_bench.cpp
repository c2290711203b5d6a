// Decoding gateway frames: a stream of mixed dispatch frames as a busy
// server sends them (chat messages, reactions, voice states, members,
// moderation, conversation commits), with "op" first as servers write it
// and with "d" first, plus voice signalling and one large "ready".
// Frames per second are the items per second of each run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/events/events.hpp"

namespace {

using namespace orvanta;

// The event JSON of frame i of the stream.
std::string event_json(std::uint64_t i) {
  const std::string n = std::to_string(i);
  // The last digit of i picks the event, so ten frames in a row hold three chat messages and one
  // of each other kind, and 1000 frames hold 300 messages. Frame 17, for example, is a
  // role_assigned for user 17.
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
      return R"({"type":"message_created","message":)" + n + R"(,"channel":12,"author":)" + std::to_string(i % 50) +
             R"(,"body":{"kind":"plaintext","data":"Nachricht Nummer )" + n +
             R"( mit etwas Text, wie ein Chat ihn hat."},"attachments":[],"timestamp_ms":1700000000000,"mentions":[3],"mention_everyone":false})";
    case 3:
      return R"({"type":"reaction_added","message":)" + n + R"(,"channel":12,"user":7,"emoji":"custom:42"})";
    case 4:
      return R"({"type":"reaction_removed","message":)" + n +
             R"(,"channel":12,"user":7,"emoji":"\ud83d\udc4d"})";
    case 5:
      return R"({"type":"voice_state_changed","user":)" + std::to_string(i % 50) +
             R"(,"channel":30,"self_muted":false,"self_deafened":false,"self_stream":true,"self_video":false})";
    case 6:
      // Here "type" comes last, so the user and the nested profile are read before the event's
      // kind is known.
      return R"({"user":)" + n +
             R"(,"profile":{"username":"user)" + n + R"(","display_name":"User )" + n +
             R"(","about":null,"bot":false,"avatar":null},"type":"member_joined"})";
    case 7:
      // The scope has a "type" of its own, which must not be mistaken for the event's.
      return R"({"type":"role_assigned","user":)" + n + R"(,"assignment":{"role":4,"scope":{"type":"channel","id":12}}})";
    case 8:
      return R"({"type":"member_kicked","actor":1,"user":)" + n + R"(,"reason":"Spam","timestamp_ms":1700000000000})";
    default:
      return R"({"type":"conversation_committed","conversation":90,"sender":3,"device":)" + n +
             R"(,"epoch":)" + n + R"(,"commit":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==","welcome":null,"added":[]})";
  }
}

// Both orders wrap the same content in the same characters, so the two streams are equally long
// and their byte rates can be compared directly. Sequence numbers start at 1, one above the frame
// index.
std::vector<std::string> dispatch_stream(bool d_first) {
  std::vector<std::string> frames;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    std::string content = R"({"seq":)" + std::to_string(i + 1) + R"(,"event":)" + event_json(i) + "}";
    frames.push_back(d_first ? R"({"d":)" + content + R"(,"op":"dispatch"})" : R"({"op":"dispatch","d":)" + content + "}");
  }
  return frames;
}

// One iteration decodes the whole list, so a stream of 1000 frames run 50 times counts as 50,000
// items.
void run_stream(benchmark::State& state, const std::vector<std::string>& frames) {
  std::size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  for (auto _ : state) {
    for (const auto& f : frames) {
      auto m = server_message_from_json(f);
      // An undecodable frame fails the benchmark instead of being counted as fast work. The inner
      // loop still finishes its pass; only further iterations are dropped.
      if (!m) state.SkipWithError(m.error().text().c_str());
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_DispatchStreamOpFirst(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static builds the stream once, outside the timed loop.
  static const auto frames = dispatch_stream(false);
  run_stream(state, frames);
}
BENCHMARK(BM_DispatchStreamOpFirst);

void BM_DispatchStreamDataFirst(benchmark::State& state) {
  static const auto frames = dispatch_stream(true);
  run_stream(state, frames);
}
BENCHMARK(BM_DispatchStreamDataFirst);

void BM_VoiceSignalling(benchmark::State& state) {
  // The "moved" frame puts "kind" after its other fields, and the acknowledgement has a null "d",
  // so both shapes are decoded too.
  static const std::vector<std::string> frames = {
      R"({"op":"voice","d":{"kind":"ready","channel":30,"sfu":"192.0.2.10:7000","ticket":"AAECAwQFBgcICQoLDA0ODw==","participant":3,"create_group":false}})",
      R"({"op":"voice","d":{"kind":"commit","channel":30,"sender":4,"commit":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})",
      R"({"op":"voice","d":{"kind":"keyframe_request","channel":30,"source":"screen"}})",
      R"({"op":"voice","d":{"channel":30,"to":31,"kind":"moved"}})",
      R"({"op":"heartbeat_ack","d":null})",
  };
  run_stream(state, frames);
}
BENCHMARK(BM_VoiceSignalling);

// One "ready" with a server of 2000 members, 100 channels and 20 roles.
void BM_ReadyLargeServer(benchmark::State& state) {
  // A list of one frame lets run_stream serve here as well; an item is then one whole "ready".
  static const std::vector<std::string> frames = [] {
    std::string s = R"({"op":"ready","d":{"user":1,"snapshot":{"name":"Server","owner":1,"default_role":1,"roles":[)";
    // The comma goes before each element but the first, since JSON allows none at the end.
    for (int i = 1; i <= 20; ++i)
      s += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"name":"Rolle )" + std::to_string(i) +
           R"(","color":"#336699","position":)" + std::to_string(i) + R"(,"permissions":3)" + "}";
    s += R"(],"categories":[{"id":1,"name":"Allgemein","position":0}],"channels":[)";
    for (int i = 1; i <= 100; ++i)
      s += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"category":1,"overrides":[],"name":"kanal-)" +
           std::to_string(i) + R"(","kind":"text","position":)" + std::to_string(i) + "}";
    s += R"(],"members":[)";
    // Each member holds role 2, which is among the roles 1 to 20 above.
    for (int i = 1; i <= 2000; ++i)
      s += (i > 1 ? "," : "") + std::string(R"({"user":)") + std::to_string(i) +
           R"(,"assignments":[{"role":2,"scope":{"type":"server"}}],"profile":{"username":"user)" + std::to_string(i) +
           R"(","bot":false},"server_muted":false,"server_deafened":false})";
    // The four closing braces end the settings, the snapshot, "d" and the frame.
    s += R"(],"voice_states":[],"settings":{}}}})";
    return std::vector<std::string>{s};
  }();
  run_stream(state, frames);
}
BENCHMARK(BM_ReadyLargeServer);

}  // namespace

BENCHMARK_MAIN();
