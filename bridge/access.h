#pragma once
// Meeting access: from the link Studio was given to a room grant or a refusal.
#include <optional>
#include <string>
#include <string_view>

#include "bridge/answer.h"
#include "bridge/bridge.h"
#include "bridge/links.h"

namespace meetrelay {

// The default meeting server's host name (a build setting).
std::string_view defaultMeetingHost();

// Fixes the one further server named by PELKO_API_URL; called once at start
// before any task runs.
void setApiServer(const apiServer& api);
const apiServer& apiServerSetting();

// The base address that may be asked for a link's host, or empty when the
// host is no server of ours.
std::string accessBase(std::string_view host);

// Body of the access request, members in their fixed order.
std::string accessRequest(std::string_view code, std::string_view name, std::string_view password,
                          std::string_view invite);

accessResult fetchAccess(std::string_view link, std::string_view password, std::string_view name);

// fetchAccess; a refusal is written as the "refused" event.
std::optional<grant> requestAccess(std::string_view link, std::string_view password, std::string_view name);

// The "join" op, on its own task.
void enter(bridge& b, const std::string& link, const std::string& password, const std::string& name);

// The "refresh" op, on its own task.
void refresh(bridge& b);

}  // namespace meetrelay
