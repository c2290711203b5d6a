/*
 * Checks the generated TypeScript against the source tree, the backend's own lists and a set of
 * expected lines. The tests work on the generated text by substring search, so they pin the
 * wording of single members but, apart from the sound events, not their order. One test feeds the
 * generator a short command list with gaps to see that it reports them.
 */
#include "client/commands/reply_types.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client/app/ts_lists.hpp"
#include "sdk/records/values.hpp"

namespace orvanta::client {
namespace {

// The generated files are kept in the source tree; after a change of a
// list they must be written again.
TEST(TypeScriptTypes, CommittedFilesAreCurrent) {
  struct Generated {
    const char* path;
    std::string text;
  };
  // An assertion rather than an expectation, because the text is dereferenced below.
  const auto types = typescript_types(record_replies());
  ASSERT_TRUE(types) << types.error();
  for (const Generated& g : {Generated{kTypeScriptTypesPath, *types},
                             Generated{kTypeScriptListsPath, typescript_lists()}}) {
    // Binary mode keeps line endings as they are, so a checkout that turned "\n" into "\r\n"
    // counts as out of date.
    std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/" + g.path, std::ios::binary);
    ASSERT_TRUE(in) << g.path << " is missing";
    std::ostringstream committed;
    // An empty file inserts nothing and leaves `committed` empty, which then fails the comparison
    // like any other stale content.
    committed << in.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a failure down to the message below; EXPECT_EQ would
    // print both files in full.
    EXPECT_TRUE(committed.str() == g.text)
        << g.path << " is out of date with the backend's lists; rewrite it with "
        << "`cmake --build build --target ts-types`";
  }
}

// Every permission flag with the bit the backend's permission set gives it,
// and the sound events in the order of their wire names.
TEST(TypeScriptTypes, PermissionFlagsAndSoundEventsAsTheBackendHasThem) {
  const std::string text = typescript_lists();
  // A flag's bit is its index in `kNames`: the first name must read `1 << 0`, the fourth `1 << 3`.
  // Reordering the names changes the page's values.
  for (std::size_t bit = 0; bit < Permissions::kNames.size(); ++bit) {
    const std::string member = "\t" + std::string(Permissions::kNames[bit]) + ": 1 << " + std::to_string(bit);
    const bool last = bit + 1 == Permissions::kNames.size();
    // The ending is part of the search. Without it `1 << 1` would also match the start of `1 <<
    // 10`; for the last name it also proves that the object closes there, with no further flag
    // after it.
    EXPECT_NE(text.find(member + (last ? "\n} as const;\n" : ",\n")), std::string::npos) << member;
  }
  // ALL must be exactly the low bits that have names: three names would require 7. A bit without a
  // name, or a name whose bit ALL lacks, fails here.
  EXPECT_EQ(Permissions::ALL, (1ull << Permissions::kNames.size()) - 1);
  std::size_t before = text.find("export const soundEvents = [\n");
  ASSERT_NE(before, std::string::npos);
  EXPECT_EQ(wire::UnitEnum<SoundEvent>::variants.size(), kSoundEventCount);
  for (std::string_view name : wire::UnitEnum<SoundEvent>::variants) {
    // Each search starts at the previous hit, so a name that stands earlier than its predecessor
    // is not found. The tab and quotes keep a name from matching inside a longer one.
    const std::size_t at = text.find("\t'" + std::string(name) + "'", before);
    EXPECT_NE(at, std::string::npos) << name;
    // After a miss this is npos, so the names that follow are reported as missing too; the first
    // failure is the one to look at.
    before = at;
  }
}

// A command whose reply no record declares, or an event without a payload
// record, stops the generator (and with it the build) instead of giving the
// page a type it cannot rely on.
TEST(TypeScriptTypes, AnUndeclaredReplyOrPayloadFails) {
  // The three cases differ in where the reply type comes from: `get_app_info` has an entry in
  // `record_replies`, `made_up` has none, and `acts_only` needs none because the list itself gives
  // it a null reply.
  const CommandDef commands[] = {
      {"get_app_info", Mode::Sync, {}},
      {"made_up", Mode::Async, {arg("instance", ArgType::U32)}},
      {"acts_only", Mode::Async, {}, Reply::Null},
  };
  // The same `replies` object is changed step by step below, so the order of the steps matters:
  // each one leaves a single gap for the generator to report.
  RecordReplies replies = record_replies();
  auto text = typescript_types(replies, commands);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("`made_up`"), std::string::npos) << text.error();

  // An entry is only a name and a type text, so a hand-written one is enough to close the gap.
  replies.types.emplace_back("made_up", "number");
  text = typescript_types(replies, commands);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("\tmade_up: number;\n"), std::string::npos);
  EXPECT_NE(text->find("\tacts_only: null;\n"), std::string::npos);
  // No member may fall back to `unknown`, which would hide a missing declaration from the page's
  // type checker.
  EXPECT_EQ(text->find("unknown;"), std::string::npos);

  // Pins which event `pop_back` removes, since the error below is searched for that name. An event
  // added after it in the enumeration needs both strings changed.
  ASSERT_EQ(replies.events.back().first, "orvanta://screen-ended");
  replies.events.pop_back();
  // `made_up` still has its entry from the step above, so the error can only come from the missing
  // payload.
  text = typescript_types(replies, commands);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("`orvanta://screen-ended`"), std::string::npos) << text.error();
}

// Samples of the generated text, covering argument objects, replies, records, tagged unions, code
// lists and event payloads. `connect` appears twice because arguments and replies are separate
// members of that name. Most samples end with the `;` of their member, so a type widened by `|
// null` no longer matches.
TEST(TypeScriptTypes, ArgumentsRepliesAndCodes) {
  const auto generated = typescript_types(record_replies());
  ASSERT_TRUE(generated) << generated.error();
  const std::string& text = *generated;
  for (const char* line : {
           "\tget_app_info: Record<string, never>;\n",
           "\tconnect: { serverUrl: string; username: string; password: string; register: boolean; "
           "setupToken?: string | null; invite?: string | null; serverPassword?: string | null; "
           "remember: boolean };\n",
           "\tinvites_create: { instance: number; expiresInMs?: Id | null; maxUses?: number | "
           "null; "
           "role?: Id | null };\n",
           "\tvideo_subscribe: { channel: ByteChannel };\n",
           "\tfiles_get: Uint8Array;\n",
           "\tget_state: ServerView | null;\n",
           "\tconnect: LoginReply;\n",
           "\trestore: AccountInfo[];\n",
           "\tfetch_messages: Message[];\n",
           "\tjoin_resolve: ResolvedLink;\n",
           "export interface LoginReply {\n\tinfo: AccountInfo;\n\tview: ServerView;\n}\n",
           "export interface AccountInfo {\n\tid: number;\n\tserver_url: string;\n\tusername: string;\n"
           "\tname: string | null;\n\tremembered: boolean;\n}\n",
           "\tbody: MessageBody;\n\tattachments?: Attachment[];\n\ttimestamp_ms: number;\n\tmentions?: Id[];\n"
           "\tmention_everyone?: boolean;\n\treactions?: Reaction[];\n}\n",
           "export interface UiError {\n\tcode: UiErrorCode;\n\tdetail: string | null;\n}\n",
           "export type ConnectionStatus =\n\t| { state: 'connected' }\n\t| { state: 'reconnecting'; reason: UiError }\n"
           "\t| { state: 'disconnected'; reason: UiError };\n",
           "\tsettings_get: Record<string, JsonValue>;\n",
           "\tsystem_status: SystemStatus;\n",
           "\tfailedShortcutsReason: UiError | null;\n",
           "\tscreen_native: NativeCapture | null;\n",
           "\tscreen_thumbnails: (string | null)[];\n",
           "\tscreen_start: boolean;\n",
           "\treason?: string;\n\tcreated_ms: number;\n",
           "export type FileUsage =\n\t| { type: 'attachment'; channel: Id; message: Id }\n\t| { type: 'avatar'; user: Id }\n"
           "\t| { type: 'emoji'; emoji: Id }\n\t| { type: 'server_icon' }\n\t| { type: 'server_sound' };\n",
           "export interface NewInvite {\n\tinvite: Invite;\n\tcode: string;\n\tclient_link: string;\n",
           "\tinvites_list: Invite[];\n",
           "\tbots_list: Bot[];\n",
           "export interface BotStats {\n\tconnections_open: number;\n",
           "\tavatar?: Id;\n",
           "\tvoice_states: Record<string, VoiceStateView>;\n",
           "export type RawBodyCommand =\n\t| 'sounds_own_set'\n\t| 'video_frame'\n\t| "
           "'files_upload';\n",
           "\t'not_connected',\n",
           "\t'bot_token_invalid',\n] as const;\n",
           "\t'orvanta://state': StatePayload;\n",
           "\t'orvanta://join': null;\n",
           "\t'orvanta://voice-level': VoiceLevelEvent;\n",
           "\t'orvanta://video-keyframe': VideoSource;\n",
           "\t'orvanta://screen-ended': UiError | null;\n}\n",
       }) {
    // An expectation, so one run names every line that is missing instead of stopping at the
    // first.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace orvanta::client
