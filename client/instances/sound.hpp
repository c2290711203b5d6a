// Which notification sound a server change stands for, decided from the
// community as it was before the change.
#pragma once

#include <optional>
#include <string_view>

#include "community/community.hpp"
#include "sdk/events/events.hpp"

namespace orvanta::client {

std::optional<SoundEvent> notification_sound(const DomainEvent& event, const Community& before, UserId me);

}  // namespace orvanta::client
