#pragma once
// The meeting server's answer to an access request, and what access yields.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace meetrelay {

// One source of the meeting as passed to Studio.
struct source {
  std::string Identity;
  std::string Name;
  bool Online = false;
};

// Access granted: what joining the room needs, and what Studio is told.
struct grant {
  std::string token;  // room token: secret, never logged or emitted
  std::string wsUrl;  // room address
  std::string room;   // room name shown to the user
  std::vector<source> sources;
};

// Why access was not granted.
struct refusal {
  std::string Code;
  std::string Message;
  std::string Host;      // the link's host for "not_a_pelko_server"
  bool Failure = false;  // the exchange itself failed
};

using accessResult = std::variant<grant, refusal>;

refusal refused(std::string code, bool failure, std::string message = {}, std::string host = {});

// Turns the answer's status and body into a grant or a refusal.
accessResult readAccess(long status, std::string_view body);

}  // namespace meetrelay
