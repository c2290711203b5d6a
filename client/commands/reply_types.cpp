/*
 * Ties command names to the TypeScript type of their reply and each page event to the type of its
 * payload, all derived from the C++ types. A small builder asks one declaration collector for
 * every type, so the names used in the entries and the declarations they refer to come from the
 * same source. The declaration text is read out last, once every type has been asked for.
 */
#include "client/commands/reply_types.hpp"

#include <optional>
#include <string>
#include <vector>

#include "client/account/account.hpp"
#include "client/admin/admin_records.hpp"
#include "client/app/page_payloads.hpp"
#include "client/app/reply_records.hpp"
#include "client/conversations/conversation_problem.hpp"
#include "client/instances/session_task.hpp"
#include "client/join/invite_commands.hpp"
#include "client/join/join_commands.hpp"
#include "client/messages/messages.hpp"
#include "client/screen/screen.hpp"
#include "client/screen/screen_replies.hpp"
#include "client/session/session.hpp"
#include "client/system/system.hpp"
#include "client/updater/download_message.hpp"
#include "client/video/video_keyframes.hpp"
#include "client/view/serialize.hpp"
#include "client/voice/status.hpp"
#include "media/device_list.hpp"
#include "sdk/api/instance_info.hpp"
#include "sdk/files/file_api.hpp"
#include "sdk/records/ts_type.hpp"

namespace orvanta::client {
namespace {

class Replies {
 public:
  // A record the page names itself.
  template <class T>
  Replies& declare() {
    // The returned type text is dropped; the call is made for its effect on `types_`, which keeps
    // the declaration.
    types_.type<T>();
    return *this;
  }
  // The command answers with a T as the JSON writer writes it.
  template <class T>
  Replies& add(std::string_view command) {
    out_.types.emplace_back(command, types_.type<T>());
    return *this;
  }
  // Every event's payload, the record its subsystem names for it; an event
  // without one does not compile.
  Replies& events() {
    // Expands to one `event` call per index from 0 to `kPageEventCount - 1`, left to right, so the
    // entries stand in enumerator order. The cast relies on the enumerators being numbered from 0
    // without gaps.
    [this]<std::size_t... I>(std::index_sequence<I...>) {
      (event<static_cast<PageEvent>(I)>(), ...);
    }(std::make_index_sequence<kPageEventCount>{});
    return *this;
  }
  RecordReplies take() {
    // A type asked for after this point would be missing from the text. `out_` is moved away, so a
    // builder gives its result once.
    out_.declarations = types_.text();
    return std::move(out_);
  }

 private:
  template <PageEvent E>
  void event() {
    out_.events.emplace_back(page_event_name(E), types_.type<typename PageEventPayload<E>::type>());
  }

  wire::TsDeclarations types_;
  RecordReplies out_;
};

}  // namespace

// A command that answers with a record needs an entry here, under the name it has in the command
// list; without one `typescript_types` returns an error naming it.
RecordReplies record_replies() {
  Replies r;
  r.declare<ServerView>().declare<VoiceStatus>().declare<updater::DownloadMessage>();
  r.add<LoginReply>("connect").add<std::vector<AccountInfo>>("restore").add<std::optional<ServerView>>("get_state");
  r.add<api::InstanceInfo>("join_preview").add<ResolvedLink>("join_resolve");
  r.add<std::vector<ChannelMessage>>("fetch_messages");
  r.add<std::vector<Invite>>("invites_list").add<std::vector<SessionInfo>>("account_sessions");
  r.add<std::vector<Bot>>("bots_list").add<CreatedBot>("bots_create");
  r.add<AppInfo>("get_app_info").add<DebugLogStatus>("debug_log_status");
  r.add<JsonObject>("settings_get").add<JsonObject>("settings_set").add<JsonObject>("system_set_shortcut");
  r.add<SystemStatus>("system_status");
  r.add<NewInvite>("invites_create").add<std::vector<ModerationEntry>>("moderation_log");
  r.add<std::vector<files::FileEntry>>("files_list").add<files::StorageUsage>("files_usage");
  r.add<std::optional<ConversationProblem>>("conversation_problem");
  r.add<media::VoiceDevices>("voice_devices");
  r.add<std::optional<NativeCapture>>("screen_native").add<std::vector<ScreenSourceEntry>>("screen_sources");
  // Nesting carries over into the page's type: this one becomes `(string | null)[]`, while an
  // optional around a record, as for `get_state`, becomes `ServerView | null`.
  r.add<std::vector<std::optional<std::string>>>("screen_thumbnails");
  r.events();
  return r.take();
}

}  // namespace orvanta::client
