// Routes of channel history, messages, reactions, invites and the account.
#pragma once

#include "testkit/testserver/src/router.hpp"

namespace orvanta::testserver {

void register_message_routes(Router& router);

}  // namespace orvanta::testserver
