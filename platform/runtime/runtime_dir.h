#pragma once
// The per-user runtime folder that holds bootstrap names and notification
// sockets: $XDG_RUNTIME_DIR/pelko, else /tmp/pelko-<uid>. Created 0700; a
// folder owned by someone else or open to others is refused, because anyone
// who can write there could pose as Studio or a plug-in.
#include <optional>
#include <string>

namespace platform {

// The folder, created when missing; nullopt (with errno-style reason in
// `error` when given) when it cannot be made safe.
std::optional<std::string> RuntimeDir(std::string* error = nullptr);

// A subfolder of the runtime folder with the same checks, created when missing.
std::optional<std::string> RuntimeSubdir(const std::string& relative, std::string* error = nullptr);

// Checks an existing folder: a directory, owned by us, no group/other access.
bool IsPrivateDir(const std::string& path, std::string* error = nullptr);

}  // namespace platform
