// A sender process for the tests that kill one: attaches to the sound ring
// named on its command line, says "attached" and waits to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "transport/ipc_sender.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <ring name>\n", argv[0]);
    return 2;
  }
  pelko::IpcSender sender;
  sender.SetSourceId("premiere");
  sender.SetAudioRingName(argv[1]);
  sender.SetStatsPeriod(std::chrono::hours(1));
  if (!sender.Connect(pelko::kServiceName, true) || !sender.RingMapped()) return 1;
  std::printf("attached\n");
  std::fflush(stdout);
  for (;;) pause();
}
