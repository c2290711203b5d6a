// Direct conversations as the server keeps them: the member list, the
// epoch the next commit must be made in, and every accepted commit with its
// welcome and the devices it added (the list members replay to catch up).
// The server only relays the MLS messages; it never looks inside them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testserver {

struct ConversationCommit {
  uint64_t epoch = 0;  // the epoch the commit was made in
  uint64_t sender = 0;
  uint64_t device = 0;
  std::string commit;                  // base64
  std::optional<std::string> welcome;  // base64
  std::vector<uint64_t> added;
};

struct Conversation {
  uint64_t id = 0;  // shares the id space of channels
  std::vector<uint64_t> members;
  std::optional<std::string> title;
  uint64_t epoch = 0;
  std::vector<ConversationCommit> commits;  // ascending epoch

  bool has_member(uint64_t user) const {
    for (uint64_t m : members)
      if (m == user) return true;
    return false;
  }
};

struct Conversations {
  std::map<uint64_t, Conversation> by_id;
  uint64_t next_id = 5000;
};

// The conversations a seeded snapshot lists ("conversations": [{id,
// members, title, epoch}]), without commits; malformed entries throw
// nlohmann::json::exception.
Conversations conversations_from_snapshot(const nlohmann::json& snapshot);

}  // namespace orvanta::testserver
