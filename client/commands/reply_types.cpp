#include "client/commands/reply_types.hpp"

#include <vector>

#include "client/account/account.hpp"
#include "client/admin/admin_records.hpp"
#include "client/updater/download_message.hpp"
#include "client/view/serialize.hpp"
#include "client/voice/status.hpp"
#include "sdk/api/instance_info.hpp"
#include "sdk/records/ts_type.hpp"

namespace orvanta::client {
namespace {

class Replies {
 public:
  // The command answers with a T as the JSON writer writes it.
  // A record that a kind of reply or an event names on the page.
  template <class T>
  Replies& declare() {
    types_.type<T>();
    return *this;
  }
  template <class T>
  Replies& add(std::string_view command) {
    out_.types.emplace_back(command, types_.type<T>());
    return *this;
  }
  RecordReplies take() {
    out_.declarations = types_.text();
    return std::move(out_);
  }

 private:
  wire::TsDeclarations types_;
  RecordReplies out_;
};

}  // namespace

RecordReplies record_replies() {
  Replies r;
  r.declare<ServerView>().declare<VoiceStatus>().declare<updater::DownloadMessage>();
  r.add<api::InstanceInfo>("join_preview");
  r.add<std::vector<Invite>>("invites_list").add<std::vector<SessionInfo>>("account_sessions");
  r.add<std::vector<Bot>>("bots_list").add<CreatedBot>("bots_create");
  return r.take();
}

}  // namespace orvanta::client
