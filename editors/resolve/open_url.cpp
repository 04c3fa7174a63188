/*
 * Opens an address with an external opener program, but only if the text passes a strict URL
 * syntax check. The opener comes from an environment variable, falling back to xdg-open, and is
 * spawned directly without a shell, with the URL as its sole argument. A detached thread waits for
 * the child so the caller returns immediately and the finished process is reaped.
 */
#include "editors/resolve/open_url.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

// This is the process environment handed unchanged to the spawned opener.
extern char** environ;

namespace pelko {

namespace {

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Characters a URL may carry unescaped (RFC 3986 reserved and unreserved).
bool IsUrlChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The scheme must start with a letter and continue with letters, digits, "+", "-" or ".". The
// colon cannot come first or last. For example, "mailto:a@b" passes, while "1x:y", "x:" and "a
// b:c" fail.
bool ParsesAsUrl(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" needs two hex digits after it: "%41" skips ahead past both digits, whereas a
      // trailing "%4" fails.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
      i += 2;
    } else if (!IsUrlChar(c)) {
      return false;
    }
  }
  return true;
}

void OpenURL(const std::string& text) {
  if (!ParsesAsUrl(text)) return;
  const char* setting = std::getenv("PELKO_URL_OPENER");
  // An empty variable counts as unset.
  std::string opener = setting && *setting ? setting : "xdg-open";
  std::string url = text;
  // These are mutable copies because posix_spawnp takes non-const argv strings.
  char* argv[] = {opener.data(), url.data(), nullptr};
  pid_t pid = -1;
  // A failed spawn is silent, in keeping with the contract that the result is not reported.
  if (posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  // The workspace answers at once; the opener is reaped on the side.
  try {
    std::thread([pid] {
      int status = 0;
      // The wait is retried on EINTR only; any other error ends the thread.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the opener stays unreaped, nothing else changes.
  }
}

}  // namespace pelko
