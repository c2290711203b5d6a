/*
 * Fills one command table with the bodies of the subsystems and, at exit, ends the work they left
 * running. A refused registration does not fail at its own call: the refusals gather in the table,
 * and the check after the last registration turns them into one exception. Registrations added
 * here therefore belong before that check.
 */
#include "client/commands/all_commands.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "client/account/account.hpp"
#include "client/admin/admin.hpp"
#include "client/app/log_targets.hpp"
#include "client/app/core.hpp"
#include "client/app/log.hpp"
#include "client/app/runtime.hpp"
#include "client/files/files.hpp"
#include "client/instances/instances.hpp"
#include "client/join/invite_commands.hpp"
#include "client/join/join_commands.hpp"
#include "client/join/pending.hpp"
#include "client/messages/messages.hpp"
#include "client/screen/screen.hpp"
#include "client/session/session.hpp"
#include "client/system/system.hpp"
#include "client/voice/devices.hpp"
#include "client/voice/mic_test.hpp"
#include "client/voice/voice_commands.hpp"
#include "client/video/video_commands.hpp"

namespace orvanta::client {

void register_all_commands(CommandTable& table) {
  register_core_commands(table);
  register_system_commands(table);
  register_session_commands(table);
  register_join_take(table);
  register_join_commands(table);
  register_invite_commands(table);
  register_account_commands(table);
  register_message_commands(table);
  register_conversation_commands(table);
  register_voice_device_commands(table);
  register_admin_commands(table);
  register_audio_commands(table);
  register_screen_commands(table);
  register_files_commands(table);
  register_voice_commands(table);
  register_video_commands(table);
  require_registered(table);
}

void require_registered(const CommandTable& table) {
  if (table.refused().empty()) return;
  std::string names;
  // The separator goes in front of each name but the first, so refusals `a` and `b` read "a, b".
  for (const std::string& name : table.refused()) names += (names.empty() ? "" : ", ") + name;
  throw std::logic_error("command registrations refused: " + names);
}

void shut_down_app(App& app) {
  stop_screen_share(app);
  // The wait is bounded at five seconds. A false result is only logged, and the steps below still
  // run, so a voice session that hangs does not keep the session tasks from being ended.
  if (!end_voice_session(app, std::chrono::seconds(5))) {
    log_warn(log_target::kVoice, "Voice-Sitzung endete beim Beenden nicht rechtzeitig");
  }
  end_session_tasks(app);
  TaskRuntime::global().shutdown();
}

}  // namespace orvanta::client
