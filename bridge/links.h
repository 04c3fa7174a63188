#pragma once
// Meeting links and server addresses.
#include <string>
#include <string_view>

namespace meetrelay {

// White space removed at both ends (ASCII and the Unicode space characters).
std::string trimSpace(std::string_view text);

// True for "localhost" in any letter case and for IPv4 or IPv6 loopback
// addresses (127.0.0.0/8, ::1, and IPv4 loopback written as IPv6).
bool loopback(std::string_view host);

struct parsedLink {
  std::string host;    // lower case, without port or brackets
  std::string code;    // the path after "/meet/", percent-encoded; empty without it
  std::string invite;  // first "invite" query value, decoded
  bool ok = false;     // an http or https URL with a host
};
parsedLink meetingLink(std::string_view text);

struct apiServer {
  std::string base;  // the value trimmed, trailing "/" removed
  std::string host;  // lower case, without port or brackets
  bool ok = false;   // https with a host, or plain http on a loopback host
};
apiServer envBase(std::string_view value);

}  // namespace meetrelay
