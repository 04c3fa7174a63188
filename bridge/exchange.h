#pragma once
// One HTTP exchange with the meeting server.
#include <string>

namespace meetrelay {

struct exchangeLimits {
  long timeoutMs = 10000;        // the whole exchange, reading the answer included
  size_t maxBody = 1024 * 1024;  // answer bytes read; the rest is ignored
};

struct exchangeResult {
  bool answered = false;  // a status arrived
  long status = 0;
  std::string body;   // at most maxBody bytes
  std::string error;  // the transport error when the exchange failed
  bool failed = false;
};

// Must run before any other thread starts.
void exchangeInit();

// POSTs `body` as application/json to `url` on a client of its own. Redirects
// are not followed: a 3xx status is the answer, and its body is not read.
exchangeResult postJson(const std::string& url, const std::string& body, const exchangeLimits& limits = {});

}  // namespace meetrelay
