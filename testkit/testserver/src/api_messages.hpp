// Routes of channel history, messages, reactions, invites, the account and
// moderation.
#pragma once

#include "testkit/testserver/src/router.hpp"

namespace orvanta::testserver {

void register_message_routes(Router& router);

// Kicking and banning members: POST /members/{user}/kick {reason},
// PUT /bans/{user} {reason}.
void register_moderation_routes(Router& router);

}  // namespace orvanta::testserver
