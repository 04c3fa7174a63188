#include "bridge/whep.h"

#include <mutex>

#include "bridge/log.h"
#include "bridge/server.h"

namespace meetrelay {

namespace {

// Equal bytes, in a time that depends only on the length.
bool sameBytes(std::string_view a, std::string_view b) {
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void answerText(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

}  // namespace

whepRoute routeFor(std::string_view method, std::string_view path, std::string_view whepPath,
                   std::string& id) {
  if (path.size() < whepPath.size() || !sameBytes(path.substr(0, whepPath.size()), whepPath)) {
    return whepRoute::notFound;
  }
  std::string_view rest = path.substr(whepPath.size());
  if (rest.empty()) {
    if (method == "POST") return whepRoute::offer;
    if (method == "OPTIONS") return whepRoute::options;
    return whepRoute::notFound;
  }
  if (rest.front() == '/' && method == "DELETE") {
    id.assign(rest.substr(1));
    return whepRoute::remove;
  }
  return whepRoute::notFound;
}

void notLive(httplib::Response& res, std::string_view message) {
  res.set_header("Retry-After", "2");
  answerText(res, 409, message);
}

void closeSession(bridge& b, const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.sessions.find(id);
    if (it == b.sessions.end()) return;
    s = std::move(it->second);
    b.sessions.erase(it);
  }
  s->pc->close();
}

std::vector<std::shared_ptr<session>> takeSessionsLocked(bridge& b) {
  std::vector<std::shared_ptr<session>> taken;
  taken.reserve(b.sessions.size());
  for (auto& [id, s] : b.sessions) taken.push_back(std::move(s));
  b.sessions.clear();
  return taken;
}

void whepHandler(httplib::Server& server, const std::string& whepPath, bridge& b) {
  using httplib::Server;
  // Routing is ours, before the library's own: its handlers match paths with
  // std::regex, whose recursion grows with the path. Only an offer goes on to
  // the library, to the one handler that can read its body.
  server.set_pre_routing_handler([whepPath, &b](const httplib::Request& req, httplib::Response& res) {
    // The library would answer a Range header with parts of our short texts,
    // many times over; nothing here is served in ranges. The request object
    // is the library's own non-const one.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string id;
    switch (routeFor(req.method, req.path, whepPath, id)) {
      case whepRoute::offer:
        return Server::HandlerResponse::Unhandled;
      case whepRoute::options:
        res.status = 204;
        res.set_header("Accept-Post", "application/sdp");
        break;
      case whepRoute::remove:
        closeSession(b, id);
        res.status = 200;
        break;
      case whepRoute::notFound:
        answerText(res, 404, "404 page not found");
        break;
    }
    // Nothing answered here reads a body.
    if (announcesBody(req)) closeAfterAnswer();
    return Server::HandlerResponse::Handled;
  });
  // The token is base32, so the path is a regex matching only itself.
  server.Post(whepPath,
              [&b, whepPath](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { offer(b, req, res, reader, whepPath); });
}

}  // namespace meetrelay
