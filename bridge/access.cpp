/*
 * Turns a meeting link, password and display name into a room grant by POSTing an access request
 * to one of at most two permitted servers. On success it emits an "access" event; on refusal it
 * emits a "refused" event. fetchAccess checks the link, host, meeting code and name in that order
 * before any network exchange, and readAccess interprets the answer. requestAccess turns every
 * exception into a refusal, so callers see only a grant or nothing. enter stores the meeting under
 * the bridge mutex only once access is granted; refresh later replays that meeting to get a fresh
 * source list without joining again.
 */
#include "bridge/access.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bridge/emit.h"
#include "bridge/exchange.h"
#include "bridge/room.h"

#ifndef PELKO_MEETING_HOST
#error "PELKO_MEETING_HOST must name the default meeting server"
#endif

namespace meetrelay {

namespace {

// The second permitted server. accessBase reads it with no lock, so setApiServer must finish
// before any task starts.
apiServer api;  // written once before any task starts, read-only afterwards

constexpr std::string_view kAccessPath = "/api/conferencing/monitor";

// The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Renames the field Online to the event key "online". An empty list still goes out as [] rather
// than null.
nlohmann::json sourceList(const std::vector<source>& sources) {
  nlohmann::json list = nlohmann::json::array();
  for (const source& s : sources)
    list.push_back({{"identity", s.Identity}, {"name", s.Name}, {"online", s.Online}});
  return list;
}

void emitAccess(const grant& g) {
  emit("access", {{"room", g.room}, {"sources", sourceList(g.sources)}});
}

}  // namespace

// Lowercased once, on first use. The language makes this static initialisation thread-safe.
std::string_view defaultMeetingHost() {
  static const std::string host = lower(PELKO_MEETING_HOST);
  return host;
}

void setApiServer(const apiServer& server) {
  api = server;
}
const apiServer& apiServerSetting() {
  return api;
}

// Hosts are compared as exact strings, so a host only matches the default when it is already
// lowercase. The default host always gets an https base. An empty result makes fetchAccess refuse
// with the host attached.
std::string accessBase(std::string_view host) {
  if (host == defaultMeetingHost()) return "https://" + std::string(defaultMeetingHost());
  // api.ok keeps an unset server from matching a host.
  if (api.ok && host == api.host) return api.base;
  return {};
}

std::string accessRequest(std::string_view code, std::string_view name, std::string_view password,
                          std::string_view invite) {
  // ordered_json keeps insertion order: accessToken, participantName, then password and
  // inviteToken, which are left out when empty rather than sent as "".
  nlohmann::ordered_json body;
  body["accessToken"] = code;
  body["participantName"] = name;
  if (!password.empty()) body["password"] = password;
  if (!invite.empty()) body["inviteToken"] = invite;
  // dump throws on text that is not valid UTF-8; fetchAccess catches that.
  return body.dump();
}

// Each refusal before the exchange has failure=false, marking bad input rather than a failed
// exchange.
accessResult fetchAccess(std::string_view link, std::string_view password, std::string_view name) {
  parsedLink parsed = meetingLink(link);
  if (!parsed.ok) return refused("not_a_link", false);
  std::string base = accessBase(parsed.host);
  if (base.empty()) return refused("not_a_pelko_server", false, {}, parsed.host);
  if (parsed.code.empty()) return refused("no_meeting_code", false);
  std::string trimmed = trimSpace(name);
  if (trimmed.empty()) return refused("name_required", false);

  std::string body;
  try {
    body = accessRequest(parsed.code, trimmed, password, parsed.invite);
  } catch (const nlohmann::json::exception&) {
    return refused("failed", true, "request not encodable");  // text that is no UTF-8
  }
  exchangeResult answer = postJson(base + std::string(kAccessPath), body);
  // postJson neither follows redirects nor reads their body, so a 3xx becomes its own failure code
  // instead of being read as an answer.
  if (answer.answered && answer.status >= 300 && answer.status <= 399) return refused("redirect", true);
  if (answer.failed) return refused("failed", true, answer.error);
  return readAccess(answer.status, answer.body);
}

std::optional<grant> requestAccess(std::string_view link, std::string_view password, std::string_view name) {
  accessResult result;
  try {
    result = fetchAccess(link, password, name);
  } catch (const std::exception& e) {
    result = refused("failed", true, e.what());
  }
  if (auto* g = std::get_if<grant>(&result)) return std::move(*g);
  const auto& r = std::get<refusal>(result);
  // Carries the refusal's code, message, host and failure flag. The grant's token is never part of
  // an event.
  emit("refused", {{"code", r.Code}, {"error", r.Message}, {"host", r.Host}, {"failure", r.Failure}});
  return std::nullopt;
}

void enter(bridge& b, const std::string& link, const std::string& password, const std::string& name) {
  std::optional<grant> g = requestAccess(link, password, name);
  if (!g) return;
  {
    // The lock is released before emitAccess, because emit must never run with bridge.mu held.
    std::lock_guard<std::mutex> lock(b.mu);
    b.meeting = meeting{link, password, name};
  }
  emitAccess(*g);
  join(b, g->wsUrl, g->token);
}

// Copies the meeting under the lock, then asks for access without the lock, since the exchange can
// last up to its timeout. It only re-emits access and never rejoins.
void refresh(bridge& b) {
  meeting m;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    m = b.meeting;
  }
  std::optional<grant> g = requestAccess(m.link, m.password, m.name);
  if (!g) return;
  emitAccess(*g);
}

}  // namespace meetrelay
