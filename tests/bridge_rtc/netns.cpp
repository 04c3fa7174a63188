#include "tests/bridge_rtc/netns.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace rtctest {

namespace {

bool run(std::vector<std::string> args, std::string& why) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (int e = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) {
    why = "cannot run " + args[0] + ": " + std::strerror(e);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "failed:";
    for (auto& a : args) why += " " + a;
    return false;
  }
  return true;
}

}  // namespace

bool enterTestNetwork(std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("no network namespace: ") + std::strerror(errno);
    return false;
  }
  // 198.18.0.0/15 is set aside for benchmarking networks; the other end of
  // the pair has no address, so nothing answers there.
  return run({"ip", "link", "set", "lo", "up"}, why) &&
         run({"ip", "link", "add", "rtct0", "type", "veth", "peer", "name", "rtct1"}, why) &&
         run({"ip", "addr", "add", "198.18.0.1/24", "dev", "rtct0"}, why) &&
         run({"ip", "link", "set", "rtct0", "up"}, why) && run({"ip", "link", "set", "rtct1", "up"}, why) &&
         run({"ip", "route", "add", "default", "via", "198.18.0.2", "dev", "rtct0"}, why);
}

}  // namespace rtctest
