#pragma once
// Room membership and the participant Studio picked.
#include <string>

#include "bridge/bridge.h"

namespace meetrelay {

// The "select" op, on the reading task.
void pick(bridge& b, const std::string& identity);

// Detaches everything the bridge holds of the meeting; called by shutdown.
void leave(bridge& b);

}  // namespace meetrelay
