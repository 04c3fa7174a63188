#include "platform/alert/alert.h"

#include <dlfcn.h>

#include <cstdio>

namespace platform {

long RunModal(const Alert& alert) {
  const size_t count = alert.buttons.size();
  const size_t cancel = alert.cancelButton < count ? alert.cancelButton : 0;
  // The executable's own symbols: a plug-in cannot bring its own presenter.
  void* self = dlopen(nullptr, RTLD_NOW);
  auto present = self ? reinterpret_cast<AlertPresenterFn>(dlsym(self, kAlertPresenterSymbol)) : nullptr;
  if (self) dlclose(self);
  if (!present) {
    std::fprintf(stderr, "alert (nobody to ask, answered button %zu): %s\n", cancel,
                 alert.messageText.c_str());
    return NSAlertFirstButtonReturn + long(cancel);
  }
  std::vector<const char*> titles;
  for (const auto& b : alert.buttons) titles.push_back(b.c_str());
  const int chosen =
      present(alert.messageText.c_str(), alert.informativeText.c_str(), titles.data(), int(titles.size()));
  if (chosen < 0 || size_t(chosen) >= count) return NSAlertFirstButtonReturn + long(cancel);
  return NSAlertFirstButtonReturn + chosen;
}

}  // namespace platform
