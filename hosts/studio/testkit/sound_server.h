// A sound server for tests: PulseAudio of our own with a null sink (48 kHz
// float stereo, so nothing is resampled or quantised on the way), in a
// private folder, stopped at the end. Clients find it through PULSE_SERVER.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelko::studio::testkit {

class SoundServer {
 public:
  SoundServer() = default;
  ~SoundServer() { Stop(); }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts "pulseaudio -n" with the native protocol on a socket in `dir` and
  // one null sink; waits until the socket accepts clients.
  bool Start(const std::string& dir, std::string* error);
  void Stop();

  // "PULSE_SERVER=unix:<socket>", for a client's environment.
  std::string env() const { return "PULSE_SERVER=unix:" + socket_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace pelko::studio::testkit
