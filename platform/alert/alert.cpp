/*
 * Offers two ways to answer an alert. RunModal looks up a presenter function exported by the
 * running executable and maps its answer to NSAlertFirstButtonReturn plus a button index.
 * RunDesktopDialog starts the dialog program named by PELKO_ALERT_DIALOG, passing the message, the
 * informative text, the cancel index and the button titles as arguments. It then reads the decimal
 * index that program prints and checks its exit status. Both treat an out-of-range cancelButton as
 * button 0.
 */
#include "platform/alert/alert.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace platform {

long RunModal(const Alert& alert) {
  const size_t count = alert.buttons.size();
  // An out-of-range cancelButton falls back to the first button: with two buttons, a cancelButton
  // of 5 answers index 0.
  const size_t cancel = alert.cancelButton < count ? alert.cancelButton : 0;
  // The executable's own symbols: a plug-in cannot bring its own presenter.
  void* self = dlopen(nullptr, RTLD_NOW);
  // dlopen(nullptr) gives a handle to the main program, so dlsym finds the presenter only if the
  // executable itself exports that symbol.
  auto present = self ? reinterpret_cast<AlertPresenterFn>(dlsym(self, kAlertPresenterSymbol)) : nullptr;
  // The handle can be closed at once because the main program it refers to stays loaded, so the
  // function pointer stays usable.
  if (self) dlclose(self);
  if (!present) {
    std::fprintf(stderr, "alert (nobody to ask, answered button %zu): %s\n", cancel,
                 alert.messageText.c_str());
    // With no buttons at all, cancel is 0 and the answer is still NSAlertFirstButtonReturn.
    return NSAlertFirstButtonReturn + long(cancel);
  }
  // The titles point into alert.buttons, which lives for the whole call.
  std::vector<const char*> titles;
  for (const auto& b : alert.buttons) titles.push_back(b.c_str());
  const int chosen =
      present(alert.messageText.c_str(), alert.informativeText.c_str(), titles.data(), int(titles.size()));
  // A negative answer, or one past the last button such as 7 with two buttons, becomes the
  // cancelling button.
  if (chosen < 0 || size_t(chosen) >= count) return NSAlertFirstButtonReturn + long(cancel);
  return NSAlertFirstButtonReturn + chosen;
}

std::optional<size_t> RunDesktopDialog(const Alert& alert, std::string* error) {
#ifndef PELKO_ALERT_DIALOG
  (void)alert;
  *error = "this build has no desktop dialog (GTK 4 was not found)";
  return std::nullopt;
#else
  if (alert.buttons.empty()) {
    *error = "an alert needs a button";
    return std::nullopt;
  }
  const size_t cancel = alert.cancelButton < alert.buttons.size() ? alert.cancelButton : 0;
  // The dialog expects the cancel index as its third argument, ahead of the button titles.
  const std::string cancel_text = std::to_string(cancel);
  std::vector<char*> argv = {
      const_cast<char*>(PELKO_ALERT_DIALOG), const_cast<char*>(alert.messageText.c_str()),
      const_cast<char*>(alert.informativeText.c_str()), const_cast<char*>(cancel_text.c_str())};
  for (const auto& b : alert.buttons) argv.push_back(const_cast<char*>(b.c_str()));
  // posix_spawn needs an argv that ends with a null pointer.
  argv.push_back(nullptr);
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except where dup2 places the write end on its
  // standard output.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, PELKO_ALERT_DIALOG, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copy of the write end lets read see end-of-file once the child exits.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    *error = std::string("cannot start " PELKO_ALERT_DIALOG ": ") + std::strerror(spawned);
    return std::nullopt;
  }
  std::string answer;
  char buffer[64];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The loop stops at end-of-file, on an error, or once more than 64 bytes have arrived, which
    // bounds what a child can make us store.
    if (n <= 0 || answer.size() > 64) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char* end = nullptr;
  const unsigned long chosen = std::strtoul(answer.c_str(), &end, 10);
  // strtoul stops at the newline the dialog prints, so "1\n" gives 1; if end equals the start, no
  // digits were printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || end == answer.c_str() ||
      chosen >= alert.buttons.size()) {
    *error = WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "no desktop to show it on"
                                                           : "the dialog ended without an answer";
    return std::nullopt;
  }
  return static_cast<size_t>(chosen);
#endif
}

}  // namespace platform
