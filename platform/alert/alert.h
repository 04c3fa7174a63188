#pragma once
// Application-modal alerts, as AppKit's NSAlert runs them. On this platform
// the alert is shown by whoever hosts the process: an executable that exports
// the C function `pelko_present_alert` (see AlertPresenterFn) presents it and
// answers with the chosen button. Without a presenter the alert is written
// to standard error and answered with its cancelling button.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// NSAlertFirstButtonReturn and its successors.
inline constexpr long NSAlertFirstButtonReturn = 1000;
inline constexpr long NSAlertSecondButtonReturn = 1001;
inline constexpr long NSAlertThirdButtonReturn = 1002;

struct Alert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // left to right as added; the first is the default
  size_t cancelButton = 0;           // the answer when nobody can be asked
};

// Runs the alert modally; NSAlertFirstButtonReturn + the index of the button.
long RunModal(const Alert& alert);

// Shows the alert as a real dialog on the desktop (a GTK dialog in a process
// of its own, on the display of DISPLAY or WAYLAND_DISPLAY) and waits for the
// user: the index of the chosen button (Escape: the cancelling one), or
// nullopt with the reason when no dialog could be shown there.
std::optional<size_t> RunDesktopDialog(const Alert& alert, std::string* error);

}  // namespace platform

// The presenter an executable exports: the index of the chosen button, or a
// negative value to answer the cancelling button.
extern "C" typedef int (*AlertPresenterFn)(const char* messageText, const char* informativeText,
                                           const char* const* buttons, int buttonCount);
inline constexpr const char* kAlertPresenterSymbol = "pelko_present_alert";
