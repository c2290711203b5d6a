#include "client/commands/reply_types.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvanta::client {
namespace {

// The page's types are kept in the source tree; after a change of the
// command, event or error-code list they must be written again.
TEST(TypeScriptTypes, CommittedFileIsCurrent) {
  std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/" + kTypeScriptTypesPath, std::ios::binary);
  ASSERT_TRUE(in) << kTypeScriptTypesPath << " is missing";
  std::ostringstream committed;
  committed << in.rdbuf();
  EXPECT_TRUE(committed.str() == typescript_types(record_replies()))
      << kTypeScriptTypesPath
      << " is out of date with the command, event or error-code list; rewrite it with "
         "`cmake --build build --target ts-types`";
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
           "\tsettings_get: unknown;\n",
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
