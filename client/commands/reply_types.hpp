// The page's types of the replies that the command list leaves to their
// subsystems, each from the description of the record its body writes.
#pragma once

#include "client/app/ts_types.hpp"

namespace orvanta::client {

RecordReplies record_replies();

}  // namespace orvanta::client
