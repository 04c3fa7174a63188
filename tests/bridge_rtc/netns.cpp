/*
 * Puts the test process in a network namespace of its own and sets up its interfaces with the ip
 * command. Each step runs as a child process that must exit with zero within 30 seconds. The first
 * failing step ends the chain and leaves its reason in `why`.
 */
#include "tests/bridge_rtc/netns.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/testkit/child.h"

namespace rtctest {

namespace {

// On failure `why` holds the whole command line followed by the child's output.
bool run(std::vector<std::string> args, std::string& why) {
  pelko::testkit::Child command(args);
  if (!command.started()) {
    why = "cannot run " + args[0];
    return false;
  }
  if (command.Finish(std::chrono::seconds(30)) != 0) {
    why = "failed:";
    for (auto& a : args) why += " " + a;
    why += "\n" + command.Text();
    return false;
  }
  return true;
}

}  // namespace

bool enterTestNetwork(std::string& why) {
  // The new namespace applies to the calling thread, and threads started later inherit it.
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
