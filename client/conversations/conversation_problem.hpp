// What conversation_problem answers about a server's conversation device.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/wire/decode.hpp"

namespace orvanta::client {

// Its saved state could not be read and was set aside (and a new device
// is not ready yet), or it is not ready.
enum class ConversationProblemKind : std::uint8_t { StoreSetAside, NotReady, StoreSetAsideNotReady };

struct ConversationProblem {
  ConversationProblemKind kind = ConversationProblemKind::NotReady;
  std::string detail;  // the program's own account of it
};

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct UnitEnum<client::ConversationProblemKind> {
  static constexpr std::string_view name = "ConversationProblemKind";
  static constexpr std::array<std::string_view, 3> variants = {"store_set_aside", "not_ready",
                                                               "store_set_aside_not_ready"};
};
template <>
struct Record<client::ConversationProblem> {
  using P = client::ConversationProblem;
  static constexpr std::string_view name = "ConversationProblem";
  static constexpr auto fields = std::make_tuple(field("kind", &P::kind), field("detail", &P::detail));
};

}  // namespace orvanta::wire
