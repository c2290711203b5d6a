/*
 * Looks up, replaces and takes out connected servers, and stops their session tasks. The map's own
 * methods take no lock, so callers such as instance_client hold entries_mu around them. Taking an
 * entry out hands it to the caller without aborting its task.
 */
#include "client/instances/instances.hpp"

#include <boost/asio/post.hpp>

namespace orvanta::client {

void TaskHandle::abort() {
  if (!state_) return;
  state_->aborted = true;
  // The handler's own reference keeps the state alive if the handle is dropped first. A
  // cancellation signal is not thread-safe, so it is emitted on the task's strand; the flag,
  // already set, also stops a task that has no wait pending.
  auto state = state_;
  boost::asio::post(state->strand, [state] { state->signal.emit(boost::asio::cancellation_type::terminal); });
}

std::optional<Instance> Instances::insert(Instance instance) {
  const InstanceId id = instance.id;
  std::optional<Instance> previous;
  if (auto it = entries.find(id); it != entries.end()) {
    previous = std::move(it->second);
    entries.erase(it);
  }
  // emplace leaves an existing key untouched, so the old entry must be erased by now.
  entries.emplace(id, std::move(instance));
  return previous;
}

std::optional<Instance> Instances::take_same_login(std::string_view server_url, std::string_view username) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->second.server_url == server_url && it->second.username == username) {
      Instance taken = std::move(it->second);
      entries.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

std::optional<Instance> Instances::remove(InstanceId id) {
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  Instance taken = std::move(it->second);
  entries.erase(it);
  return taken;
}

// The pointer survives a rehash but not the erasure of its entry.
Instance* Instances::find(InstanceId id) {
  auto it = entries.find(id);
  return it == entries.end() ? nullptr : &it->second;
}

std::vector<AccountEntry> Instances::account_entries() const {
  std::vector<AccountEntry> out;
  out.reserve(entries.size());
  for (const auto& [id, e] : entries) {
    out.push_back(AccountEntry{id, e.remembered, e.server_url, e.username, e.client.token, e.name});
  }
  return out;
}

Instances& instances_of(App& app) {
  if (auto s = app.states().try_get<Instances>()) return *s;
  app.states().manage(std::make_shared<Instances>());
  return *app.states().get<Instances>();
}

void end_session_tasks(App& app) {
  std::vector<TaskHandle> ended;  // let go of outside the lock
  auto& reg = instances_of(app);
  std::lock_guard lock(reg.entries_mu);
  for (auto& [id, e] : reg.entries) {
    e.session_task.abort();
    // The move leaves an empty handle behind, so a second call has nothing to abort.
    ended.push_back(std::move(e.session_task));
  }
}

void save_registry_accounts(App& app, const Instances& instances) {
  save_accounts(app.paths(), instances.account_entries());
}

Result<api::ApiClient, UiError> instance_client(App& app, InstanceId id) {
  auto& reg = instances_of(app);
  std::lock_guard lock(reg.entries_mu);
  auto* e = reg.find(id);
  if (!e) return unexpected(ui_error(UiErrorCode::NotConnected));
  return e->client;
}

std::optional<ConversationContext> conversation_context(App& app, InstanceId id) {
  auto& reg = instances_of(app);
  std::lock_guard lock(reg.entries_mu);
  auto* e = reg.find(id);
  if (!e) return std::nullopt;
  // The slot is shared, so it stays alive even if the entry is removed meanwhile.
  return ConversationContext{e->client, e->conversation_state};
}

}  // namespace orvanta::client
