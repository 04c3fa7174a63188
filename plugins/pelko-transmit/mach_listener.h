#pragma once
// The receiving end of the frame transport inside Studio: one thread with a
// run loop serves the receive port registered under "io.pelko.monitor.frames",
// announces it to the editor plug-ins, takes every message apart, refuses
// senders that are not signed by the maker and hands decoded messages to the
// module through pelko_listener_callbacks.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/mach/mach_msg.h"
#include "platform/mach/ports.h"
#include "platform/notify/notify.h"
#include "platform/surface/surface.h"

namespace platform {
class RunLoop;
}  // namespace platform

// The seven functions through which decoded messages reach the module. Every
// host argument is a NUL-terminated text of at most 15 characters; every call
// comes from the listener thread, one message at a time.
struct pelko_listener_callbacks {
  void (*on_connected)(const char* host, const char* version, int64_t pid);
  void (*on_disconnected)(const char* host);
  void (*on_control)(const char* host, uint32_t control);
  bool (*on_wants_video)(const char* host, uint32_t width, uint32_t height, uint32_t rate_num,
                         uint32_t rate_den);
  // The surface is valid for the call; a callee that keeps it retains it.
  void (*on_video)(const char* host, platform::IOSurfaceRef surface, int64_t sent_us, uint32_t flags);
  void (*on_audio)(const char* host, uint32_t channels);
  void (*on_dropped)(const char* host, uint32_t reason);
};

// Reasons a picture is dropped (argument of on_dropped).
enum pelko_drop_reason : uint32_t {
  kDropOffAir = 0,
  kDropSizeCap = 1,
  kDropSurfaceNotFound = 2,
  kDropUnlikeMeta = 3,
};
inline constexpr uint32_t kDropReasonCount = 4;

// Largest picture side accepted.
inline constexpr uint32_t kMaxPictureSide = 8192;

// 1 when a listener runs afterwards, 0 when not. Blocks until the listener
// thread has reported (up to about 3 s when the name is held elsewhere).
int pelko_listener_start(const pelko_listener_callbacks* callbacks);
// Blocks until the thread has torn its port down, or 2 s without news.
void pelko_listener_stop();
bool pelko_listener_running();

// What a raw message holds once taken apart.
struct mach_parts {
  platform::mach_port_t port = platform::MACH_PORT_NULL;  // first port right
  const void* data = nullptr;                             // first out-of-line region
  uint64_t length = 0;                                    // its size
  bool ok = true;                                         // descriptors well formed and of accepted kinds
};

class PelkoMachListener : public platform::MachPortDelegate {
 public:
  explicit PelkoMachListener(const pelko_listener_callbacks* callbacks) : callbacks(callbacks) {}
  ~PelkoMachListener() override;

  void runOnThread();
  void handleAnnounceRequest();
  void handleMachMessage(void* header) override;
  void dispatchMessage(platform::mach_msg_header_t* header, const mach_parts& parts);
  // Sets the cancellation flag; performed on the listener's own thread.
  void cancel() { cancelled_.store(true); }

  const pelko_listener_callbacks* const callbacks;
  std::shared_ptr<platform::MachReceivePort> port;
  std::thread thread;
  bool ready = false;     // guarded by readyMutex
  bool reported = false;  // the thread has told whether it registered; guarded by readyMutex
  bool finished = false;  // the thread body has returned; guarded by readyMutex
  std::mutex readyMutex;
  std::condition_variable readyCond;
  std::shared_ptr<platform::RunLoop> runLoop;  // set by the thread before it reports

 private:
  std::atomic<bool> cancelled_{false};
  platform::ObserverToken observer_;
};

// Steps of handleMachMessage, callable on their own (tests build messages in
// Mach layout). Taking apart releases at once every right and region beyond
// the first port and the first data region; releasing frees those two and the
// reply right.
mach_parts pelko_mach_take_apart(platform::mach_msg_header_t* header);
void pelko_mach_release(platform::mach_msg_header_t* header, const mach_parts& parts);

// The trust check: true with the sender's pid when the message carries an audit
// trailer of a process that satisfies the signer requirement. Logs an
// untrusted process once per process instance.
bool pelko_mach_trusted(const platform::mach_msg_header_t* header, const mach_parts& parts, int64_t* pid);

// Decodes a trusted message by its id and calls one callback (or none).
void pelko_mach_decode(const pelko_listener_callbacks* callbacks, int32_t msgid, const mach_parts& parts,
                       int64_t pid);

// The signer requirement text in effect: the build's two team identifiers,
// or those of PELKO_TRUSTED_TEAMS. Empty when the setting names an identifier
// that is not letters and digits (then nobody is trusted).
std::string pelko_signer_requirement();

// Signature checks run since load (each costs a walk over the sender's bundle).
uint64_t pelko_trust_checks_run();
