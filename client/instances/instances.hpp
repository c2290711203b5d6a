// The registry of connected servers: one `Instance` per connection, keyed by
// its `InstanceId`, with the shared per-server state (community and
// conversation slots) and the handle of the server's session task.
//
// Every lock here is held only for steps that do not suspend (lookups,
// insertions, rewriting accounts.json, applying one event), never across a
// wait; the lock order is `restored` before `entries`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/app/accounts.hpp"
#include "client/app/app.hpp"
#include "client/app/runtime.hpp"
#include "client/app/ui_error.hpp"
#include "client/conversations/conversation_messages.hpp"
#include "community/community.hpp"
#include "sdk/api/api_client.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace orvanta::client {

using InstanceId = std::uint32_t;

// A server's client-side state and the own user on it.
struct CommunityState {
  Community community;
  UserId me;
};

struct CommunitySlot {
  std::mutex mu;
  std::optional<CommunityState> state;  // empty until the first connection
};

// Handle of a session task. Dropping it does not stop the task; `abort`
// stops it at its next wait (a task that has ended is not affected).
class TaskHandle {
 public:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}
    std::atomic<bool> aborted{false};
    std::atomic<bool> finished{false};
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void abort();
  bool finished() const { return !state_ || state_->finished.load(); }
  bool empty() const { return !state_; }

 private:
  std::shared_ptr<State> state_;
};

struct Instance {
  api::ApiClient client;
  std::string server_url;
  std::string username;
  std::optional<std::string> name;
  InstanceId id = 0;
  bool remembered = false;
  std::shared_ptr<CommunitySlot> community = std::make_shared<CommunitySlot>();
  std::shared_ptr<ConversationSlot> conversation_state = std::make_shared<ConversationSlot>();
  TaskHandle session_task;
};

class Instances {
 public:
  // The flag of the first `restore`, under its own lock.
  std::mutex restored_mu;
  bool restored = false;

  // The connected servers. The operations below expect `entries_mu` held.
  std::mutex entries_mu;
  std::unordered_map<InstanceId, Instance> entries;

  // 1, 2, 3, ... for the run; lock-free.
  InstanceId new_id() { return next_id_.fetch_add(1) + 1; }

  // Stores the entry under its id; returns the entry it replaced.
  std::optional<Instance> insert(Instance instance);
  // Takes out the entry with exactly this base URL and user name (bytes
  // compared, case-sensitive).
  std::optional<Instance> take_same_login(std::string_view server_url, std::string_view username);
  std::optional<Instance> remove(InstanceId id);
  Instance* find(InstanceId id);
  // What accounts.json is written from.
  std::vector<AccountEntry> account_entries() const;

 private:
  std::atomic<InstanceId> next_id_{0};
};

// The application's registry (registered on first use).
Instances& instances_of(App& app);

// Ends every server's session task and lets go of its handle; the entries
// stay. Call it before the runtime the tasks run on shuts down: a handle
// holds a strand of that runtime, and a strand must not outlive it.
void end_session_tasks(App& app);

// Rewrites accounts.json from the registry; the caller holds `entries_mu`.
void save_registry_accounts(App& app, const Instances& instances);

// A copy of the entry's client, or not_connected.
Result<api::ApiClient, UiError> instance_client(App& app, InstanceId id);

// What a conversation command works with: a copy of the server's client
// and its conversation slot (not locked here); none for an unknown id.
struct ConversationContext {
  api::ApiClient client;
  std::shared_ptr<ConversationSlot> slot;
};
std::optional<ConversationContext> conversation_context(App& app, InstanceId id);

}  // namespace orvanta::client
