// A second and third process for the notification tests.
//   notify_helper observe NAME   prints "ready" once observing, then one JSON line
//                                per notification; "remove" on stdin removes the
//                                observer and prints "removed"; exits at EOF.
//   notify_helper post NAME JSON posts once; exit status 0 on success.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Observe(const std::string& name) {
  auto& center = platform::DistributedNotificationCenter::Default();
  auto queue = platform::CreateSerialQueue("notify-helper");
  std::string error;
  auto token = center.AddObserver(
      name, queue,
      [](const platform::Notification& note) {
        Say(nlohmann::json{{"name", note.name}, {"userInfo", note.user_info}}.dump());
      },
      &error);
  if (!token) {
    std::fprintf(stderr, "observe %s: %s\n", name.c_str(), error.c_str());
    return 1;
  }
  Say("ready");
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "remove") {
      center.RemoveObserver(token);
      Say("removed");
    }
  }
  center.RemoveObserver(token);
  return 0;
}

int Post(const std::string& name, const std::string& json) {
  std::string error;
  auto info = nlohmann::json::parse(json, nullptr, false);
  if (info.is_discarded()) return 2;
  if (!platform::DistributedNotificationCenter::Default().PostNotification(name, info, true, &error)) {
    std::fprintf(stderr, "post %s: %s\n", name.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "observe" && argc == 3) return Observe(argv[2]);
  if (mode == "post" && argc == 4) return Post(argv[2], argv[3]);
  std::fprintf(stderr, "usage: notify_helper observe NAME | post NAME JSON\n");
  return 2;
}
