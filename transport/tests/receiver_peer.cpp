// The receiver fixture as a program of its own, for tests where Studio starts,
// quits or restarts: `sender_receiver_peer [service]` prints "ready" once
// registered and announced, then one line per event:
//   msg <id> <pid> <sourceId>   a message arrived
//   request                     a ServerAnnounceRequest was seen
// It runs until killed or until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "transport/tests/receiver_fixture.h"

namespace {
std::mutex gOut;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(gOut);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  sendertest::ReceiverFixture::Options options;
  if (argc > 1) options.service = argv[1];
  sendertest::ReceiverFixture receiver(options);
  receiver.SetOnMessage([](const sendertest::Received& r) {
    size_t offset = 0;
    switch (static_cast<pelko::MessageKind>(r.id)) {
      case pelko::MessageKind::Connect:
      case pelko::MessageKind::Deactivate:
        offset = 40;
        break;
      case pelko::MessageKind::Video:
      case pelko::MessageKind::Audio:
        offset = 32;
        break;
      case pelko::MessageKind::Control:
        offset = 0;
        break;
    }
    Say("msg " + std::to_string(r.id) + " " + std::to_string(r.pid) + " " +
        pelko::ReadSourceId(r.data.data(), r.data.size(), offset));
  });
  receiver.SetOnRequest([] { Say("request"); });
  if (!receiver.Start()) {
    Say("failed");
    return 1;
  }
  Say("ready");
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  receiver.Stop();
  return 0;
}
