#pragma once
// Opening an address in the user's browser or mail client, as the system
// workspace does: the text must parse as a URL; the result is not reported.
#include <string>

namespace pelko {

// Whether the text is a URL the workspace would accept: a scheme, a colon
// and a body of URL characters (no blanks or control characters, "%" only
// as an escape).
bool ParsesAsUrl(const std::string& text);

// Hands a parsing URL to the opener program (PELKO_URL_OPENER, default
// xdg-open) as its one argument, without a shell; returns at once.
void OpenURL(const std::string& text);

}  // namespace pelko
