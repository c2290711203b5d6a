#include "client/conversations/conversation_state.hpp"

namespace orvanta::client {

Result<void, ConversationError> save_account_state(ConversationState& state) {
  const Bytes& id = state.identity.credential.identity;
  auto entries = state.key_store.entries();
  Bytes blob = encode_device_blob(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()),
                                  state.identity.signer.pub, entries);
  for (auto& [key, value] : entries) e2ee::wipe(value);
  auto written = write_account_rows(state.store, AccountRows{state.device, blob, state.groups, state.pending});
  e2ee::wipe(blob);
  if (!written) return unexpected(ConversationError::store(std::move(written).error()));
  state.pending.clear();
  return {};
}

}  // namespace orvanta::client
