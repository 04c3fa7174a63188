#pragma once
// Diagnostics: one human-readable line per call on standard error.
#include <string>
#include <string_view>

namespace meetrelay {

// Writes the line and a newline; lines from different tasks never interleave.
void logLine(std::string_view line);

// A string in double quotes with special characters escaped.
std::string quotedText(std::string_view text);

// The text of an errno value.
std::string errnoText(int err);

}  // namespace meetrelay
