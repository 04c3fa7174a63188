#pragma once
// The local WHEP endpoint at the random path announced in "listening".
#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"

namespace meetrelay {

// What the handler does with a request for `path` by `method`.
enum class whepRoute { offer, options, remove, notFound };

// `id` receives the session id of a DELETE. The path is compared with
// `whepPath` in constant time, so the answer tells nothing about the token.
whepRoute routeFor(std::string_view method, std::string_view path, std::string_view whepPath,
                   std::string& id);

// Serves every request of `server` on `whepPath` for the bridge.
void whepHandler(httplib::Server& server, const std::string& whepPath, bridge& b);

// Answers 409 with "Retry-After" so the player asks again.
void notLive(httplib::Response& res, std::string_view message);

// Removes and closes the session, if there is one.
void closeSession(bridge& b, const std::string& id);

// Removes and returns every session; the caller holds b.mu and closes them
// after releasing it.
std::vector<std::shared_ptr<session>> takeSessionsLocked(bridge& b);

// Most bytes of an offer read.
inline constexpr size_t kMaxOffer = 1024 * 1024;

}  // namespace meetrelay
