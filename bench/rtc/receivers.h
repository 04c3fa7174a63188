#pragma once
// Light players for load: webrtcbin receiving H.264 into a fake sink, in a
// process of their own, so that many sessions cost the bridge's side only.
#include <sys/types.h>

#include <string>

namespace rtcbench {

// The body of the child: `count` receivers that post their offers to `url`
// and run until standard input closes. Returns the exit status.
int runReceivers(int count, const std::string& host, int port);

// Starts this program as the child; -1 on failure. `input` is the write end
// of its standard input: closing it ends the child.
pid_t startReceivers(int count, int port, int& input);

}  // namespace rtcbench
