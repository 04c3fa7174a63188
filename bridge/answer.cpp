/*
 * Reads the server's JSON answer leniently and decides between a grant and a refusal.
 * decodeResponse walks one fixed shape (success, error, code, and data with token, wsUrl,
 * room.name and sources), looking members up regardless of letter case. Any type mismatch throws
 * unreadable, which is caught once and yields nullopt. readAccess grants only when the status is
 * below 400, success is true, and both token and wsUrl are present.
 */
#include "bridge/answer.h"

#include <strings.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace meetrelay {

namespace {

using json = nlohmann::ordered_json;

// The answer as read: member names match without regard to letter case, a
// null member counts as missing, unknown members are ignored, and a known
// member of any other type makes the whole answer unreadable.
struct accessResponse {
  // A missing success member stays false, so the answer reads as a refusal.
  bool success = false;
  std::string error;
  std::string code;
  std::string token;
  std::string wsUrl;
  std::string roomName;
  std::vector<source> sources;
};

// Thrown from the nested readers so that one catch abandons the whole decode.
struct unreadable {};

// The value of the last member whose name matches `name`, or null.
const json* member(const json& object, std::string_view name) {
  const json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    // Checking the length first makes strncasecmp compare whole names. For example, "TOKEN"
    // matches "token", but "tokens" does not.
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
      // The last match wins, and a later null clears an earlier value. For example,
      // {"token":"a","TOKEN":null} reads as having no token.
      found = value.is_null() ? nullptr : &value;
    }
  }
  return found;
}

void readString(const json& object, std::string_view name, std::string& out) {
  if (const json* v = member(object, name)) {
    if (!v->is_string()) throw unreadable{};
    out = v->get<std::string>();
  }
}

void readBool(const json& object, std::string_view name, bool& out) {
  if (const json* v = member(object, name)) {
    if (!v->is_boolean()) throw unreadable{};
    out = v->get<bool>();
  }
}

const json* readObject(const json& object, std::string_view name) {
  const json* v = member(object, name);
  if (v != nullptr && !v->is_object()) throw unreadable{};
  return v;
}

std::optional<accessResponse> decodeResponse(std::string_view body) {
  // With exceptions off, bad JSON comes back as discarded instead of throwing. A valid non-object
  // such as an array is also unreadable.
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  accessResponse r;
  try {
    readBool(doc, "success", r.success);
    readString(doc, "error", r.error);
    readString(doc, "code", r.code);
    if (const json* data = readObject(doc, "data")) {
      readString(*data, "token", r.token);
      readString(*data, "wsUrl", r.wsUrl);
      if (const json* room = readObject(*data, "room")) readString(*room, "name", r.roomName);
      if (const json* list = member(*data, "sources")) {
        if (!list->is_array()) throw unreadable{};
        for (const json& item : *list) {
          source s;
          // A null item is kept as an empty source; readAccess later drops it because its Identity
          // is empty.
          if (!item.is_null()) {
            if (!item.is_object()) throw unreadable{};
            readString(item, "identity", s.Identity);
            readString(item, "name", s.Name);
            readBool(item, "isOnline", s.Online);
          }
          r.sources.push_back(std::move(s));
        }
      }
    }
  } catch (const unreadable&) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

refusal refused(std::string code, bool failure, std::string message, std::string host) {
  return refusal{std::move(code), std::move(message), std::move(host), failure};
}

accessResult readAccess(long status, std::string_view body) {
  std::optional<accessResponse> r = decodeResponse(body);
  // An unreadable body is a failure whatever the status.
  if (!r) return refused("failed", true);
  // For example, 200 with success false is refused with the server's code, and so is 404 with
  // success true.
  if (status < 400 && r->success) {
    // A successful answer missing either secret cannot be used to join, so it counts as a failure.
    if (r->token.empty() || r->wsUrl.empty()) return refused("failed", true);
    grant g{std::move(r->token), std::move(r->wsUrl), std::move(r->roomName), {}};
    for (source& s : r->sources) {
      if (!s.Identity.empty()) g.sources.push_back(std::move(s));
    }
    return g;
  }
  // Only a 5xx status marks a failure. A 4xx refusal passes the server's own code and error
  // through.
  return refused(std::move(r->code), status >= 500, std::move(r->error));
}

}  // namespace meetrelay
