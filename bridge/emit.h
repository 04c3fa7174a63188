#pragma once
// Events to Studio: one JSON object per line on standard output.
#include <nlohmann/json.hpp>
#include <string_view>

namespace meetrelay {

// Writes {"event": event, ...fields} as one line, members sorted by name.
// Never called with bridge.mu held. A failed write loses the event (logged).
void emit(std::string_view event, const nlohmann::json& fields = nlohmann::json::object());

// Where events go (standard output unless a test says otherwise).
void setEventOutput(int fd);

// Waits for an event being written to finish and holds the writer for good,
// so that an exit never cuts a line in half.
void closeEvents();

}  // namespace meetrelay
