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
  for (const Generated& g : {Generated{kTypeScriptTypesPath, typescript_types(record_replies())},
                             Generated{kTypeScriptListsPath, typescript_lists()}}) {
    std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/" + g.path, std::ios::binary);
    ASSERT_TRUE(in) << g.path << " is missing";
    std::ostringstream committed;
    committed << in.rdbuf();
    EXPECT_TRUE(committed.str() == g.text)
        << g.path << " is out of date with the backend's lists; rewrite it with "
        << "`cmake --build build --target ts-types`";
  }
}

// Every permission flag with the bit the backend's permission set gives it,
// and the sound events in the order of their wire names.
TEST(TypeScriptTypes, PermissionFlagsAndSoundEventsAsTheBackendHasThem) {
  const std::string text = typescript_lists();
  for (std::size_t bit = 0; bit < Permissions::kNames.size(); ++bit) {
    const std::string member = "\t" + std::string(Permissions::kNames[bit]) + ": 1 << " + std::to_string(bit);
    const bool last = bit + 1 == Permissions::kNames.size();
    EXPECT_NE(text.find(member + (last ? "\n} as const;\n" : ",\n")), std::string::npos) << member;
  }
  EXPECT_EQ(Permissions::ALL, (1ull << Permissions::kNames.size()) - 1);
  std::size_t before = text.find("export const soundEvents = [\n");
  ASSERT_NE(before, std::string::npos);
  EXPECT_EQ(wire::UnitEnum<SoundEvent>::variants.size(), kSoundEventCount);
  for (std::string_view name : wire::UnitEnum<SoundEvent>::variants) {
    const std::size_t at = text.find("\t'" + std::string(name) + "'", before);
    EXPECT_NE(at, std::string::npos) << name;
    before = at;
  }
}

TEST(TypeScriptTypes, ArgumentsRepliesAndCodes) {
  const std::string text = typescript_types(record_replies());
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
           "\tget_state: View.ServerView;\n",
           "\tsettings_get: Record<string, JsonValue>;\n",
           "\tsystem_status: SystemStatus;\n",
           "\tfailedShortcutsReason: View.UiError | null;\n",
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
           "\t'orvanta://state': View.StatePayload;\n",
           "\t'orvanta://join': null;\n",
           "\t'orvanta://screen-ended': View.UiError | null;\n}\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace orvanta::client
