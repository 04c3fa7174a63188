#pragma once
// Ops from Studio: one JSON object per input line.
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/lines.h"

namespace meetrelay {

// One decoded line; a missing member leaves its field empty.
struct op {
  std::string Op;        // "op"
  std::string Link;      // "link"
  std::string Password;  // "password"
  std::string Name;      // "name"
  std::string Identity;  // "identity"
};

// Member names match without regard to letter case, unknown members are
// ignored, a known member that is not a string makes the line unreadable.
// On failure `error` says why, never quoting the line itself: it may hold
// the password or the meeting link.
std::optional<op> decodeOp(std::string_view line, std::string& error);

// Reads and serves ops until the input ends or fails.
void runOps(bridge& b, lineReader& in);

}  // namespace meetrelay
