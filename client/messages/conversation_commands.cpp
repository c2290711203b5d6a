// conversation_create, conversation_leave, conversation_problem and
// conversation_problem_dismiss: each holds the server's conversation state
// from its start to its end, requests included.
#include "client/conversations/conversation_problem.hpp"
#include "client/conversations/conversation_requests.hpp"
#include "client/conversations/conversation_sync.hpp"
#include "client/instances/instances.hpp"
#include "client/join/invite_link.hpp"
#include "client/messages/messages.hpp"
#include "client/server_errors/server_errors.hpp"

namespace orvanta::client {

namespace {

// A title that is blank after trimming counts as not given, so creation sees std::nullopt instead
// of an empty string. The trimmed view points into the local `title`, hence the copy on return.
std::optional<std::string> title_of(const Invocation& call) {
  auto title = call.opt_text("title");
  if (!title) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(*title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

void register_conversation_commands(CommandTable& table) {
  // Binds read_id_list to the "members" argument; the handler below takes each element as an
  // unsigned 64-bit id without checking it again.
  table.bind_reader("conversation_create", "members", read_id_list);

  table.bind_async("conversation_create", [](Invocation& call) -> Task<CommandResult> {
    std::vector<UserId> members;
    for (const auto& v : call.value("members")) members.push_back(UserId(v.get<std::uint64_t>()));
    std::optional<std::string> title = title_of(call);
    auto context = conversation_context(call.app, call.u32("instance"));
    if (!context) co_return unexpected(ui_error(UiErrorCode::NotConnected));
    // The handler keeps its own shared_ptr so that the slot and its mutex stay alive while the
    // coroutine is suspended. It is declared before the guard, so the lock is released before this
    // reference goes.
    std::shared_ptr<ConversationSlot> slot = context->slot;
    // The guard stays held across the request, so a second command on the same slot waits here and
    // cannot change the state halfway through.
    AsyncMutex::Guard guard = co_await slot->mu.lock();
    // Readiness can only be judged under the lock: whoever held it before may have set or cleared
    // the state while this call was waiting.
    if (!slot->state) co_return unexpected(not_ready_error(*slot));
    auto created = co_await create_conversation(*slot->state, context->client, std::move(members), std::move(title));
    if (!created) co_return unexpected(slot_error(*slot, created.error()));
    co_return CommandResult(json_result(Json(created->value)));
  });

  table.bind_async("conversation_leave", [](Invocation& call) -> Task<CommandResult> {
    ChannelId conversation(call.u64("conversation"));
    auto context = conversation_context(call.app, call.u32("instance"));
    if (!context) co_return unexpected(ui_error(UiErrorCode::NotConnected));
    std::shared_ptr<ConversationSlot> slot = context->slot;
    AsyncMutex::Guard guard = co_await slot->mu.lock();
    // Leaving works without local state too: the request goes straight to the server and there is
    // nothing local to update. Creating, by contrast, needs the state and is refused without it.
    if (!slot->state) {
      auto left = co_await leave_conversation_request(context->client, conversation);
      if (!left) co_return unexpected(log_client_error(left.error()));
      co_return CommandResult(null_result());
    }
    auto left = co_await leave_conversation(*slot->state, context->client, conversation);
    // With state present, errors pass through slot_error together with the slot, unlike the bare
    // request above, whose errors go to log_client_error.
    if (!left) co_return unexpected(slot_error(*slot, left.error()));
    co_return CommandResult(null_result());
  });

  table.bind_async("conversation_problem", [](Invocation& call) -> Task<CommandResult> {
    auto context = conversation_context(call.app, call.u32("instance"));
    if (!context) co_return unexpected(ui_error(UiErrorCode::NotConnected));
    std::shared_ptr<ConversationSlot> slot = context->slot;
    AsyncMutex::Guard guard = co_await slot->mu.lock();
    // Having no state is no error here, as this command exists to tell about it. An empty optional
    // is an ordinary answer as well and is written like any other result.
    std::optional<ConversationProblem> problem = slot->report();
    co_return CommandResult(written_result(problem));
  });

  // The user has read the report of lost conversation state: it ends as if
  // the conversations worked again. A start-up failure is no report; it
  // stays until a start-up succeeds.
  table.bind_async("conversation_problem_dismiss", [](Invocation& call) -> Task<CommandResult> {
    auto context = conversation_context(call.app, call.u32("instance"));
    if (!context) co_return unexpected(ui_error(UiErrorCode::NotConnected));
    std::shared_ptr<ConversationSlot> slot = context->slot;
    AsyncMutex::Guard guard = co_await slot->mu.lock();
    // Settling under the slot's lock keeps it from cutting into a create or leave that is still
    // running. The reply is null whatever the call found to settle.
    settle_set_aside(*slot);
    co_return CommandResult(null_result());
  });
}

}  // namespace orvanta::client
