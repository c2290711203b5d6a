// Applying one dispatched gateway event to a community.
#pragma once

#include "community/community.hpp"
#include "sdk/events/events.hpp"

namespace orvanta {

// Changes the community in place by one event; the event stays unchanged.
// Never fails and reports nothing: an event that names something the
// community does not hold is applied only as far as its rule says.
void apply_event(Community& community, const DomainEvent& event);

// True when applying the event can change neither the members (profiles,
// role assignments, server mute and deafen), nor the roles, nor the owner:
// a view's member list built before the event is still the right one after
// it. False for every event that might touch them.
bool leaves_members_and_roles(const DomainEvent& event);

// The snapshot a "ready" message brought, taken out of its box; an empty box
// yields `empty_snapshot()`.
Snapshot take_initial_snapshot(Box<Snapshot>& held);

}  // namespace orvanta
