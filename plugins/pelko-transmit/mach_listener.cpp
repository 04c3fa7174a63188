/*
 * Receives Mach messages on a bootstrap service port, on a thread of its own with its own run
 * loop. Each message is taken apart into at most one port and one out-of-line buffer, and every
 * other right or region is freed at once. Then the sender's code signature is checked against a
 * requirement built from trusted team identifiers, with verdicts cached per process instance.
 * Finally the message is decoded into the callbacks, and whatever was kept is released.
 * pelko_listener_start waits up to 3 s for the port to come up; pelko_listener_stop asks the run
 * loop to cancel and waits up to 2 s for teardown.
 */
#include "plugins/pelko-transmit/mach_listener.h"

#include <obs-module.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/mach/run_loop.h"
#include "transport/protocol.h"

using namespace platform;

namespace {

// The one listener; null when none runs. Touched only from one serial context
// at a time (load and unload on the UI thread, retries on the line queue).
std::shared_ptr<PelkoMachListener> gListener;

// Verdicts by sender process instance: pid << 32 | pidversion.
std::mutex gTrustLock;
// Allocated on first use inside pelko_mach_trusted and only touched under gTrustLock.
std::unordered_map<uint64_t, bool>* gTrustCache = nullptr;
// Counts signature checks actually run; cache hits are not counted.
std::atomic<uint64_t> gTrustChecks{0};
constexpr size_t kTrustCacheLimit = 4096;

// A Linux thread name holds 15 characters; the tail of the full label is the
// part that tells the threads of the module apart.
constexpr const char* kThreadLabel = "io.pelko.studio.listener";

void set_thread_name(const char* label) {
  const size_t n = strlen(label);
  // The 24-character label becomes its last 15, "studio.listener".
  pthread_setname_np(pthread_self(), n > 15 ? label + (n - 15) : label);
}

// The announcement payload carries only the service name.
nlohmann::json announce_info() {
  return nlohmann::json{{"service", pelko::kServiceName}};
}

// Only ASCII letters and digits pass, so an identifier with a quote or space such as AB"C is
// refused, as is an empty one.
bool valid_team(const std::string& team) {
  if (team.empty()) return false;
  for (char c : team) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// `why` is set when the system refuses the process itself (it is gone, runs
// in another namespace, changed its program, runs foreign code) rather than
// its signature failing the requirement.
// The verdict for a sender; a refusal's reason goes to `why`, so its one log
// line says what was wrong with the sender.
bool check_signature(const audit_token_t& token, std::string* why) {
  // Counted before any outcome, so failed checks count too.
  gTrustChecks.fetch_add(1);
  try {
    SecGuestAttributes attributes;
    // The audit token from the message trailer is passed byte for byte as the guest attribute.
    attributes.audit = std::vector<uint8_t>(sizeof token);
    std::memcpy(attributes.audit->data(), &token, sizeof token);
    SecCodeRef code;
    if (OSStatus status = SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, &code);
        status != errSecSuccess || !code) {
      *why = "no code object for it: " + SecCopyErrorMessageString(status);
      return false;
    }
    SecRequirementRef requirement;
    const std::string text = pelko_signer_requirement();
    std::string error;
    if (SecRequirementCreateWithString(text, 0, &requirement, &error) != errSecSuccess || !requirement) {
      *why = "the trusted signers' requirement is invalid: " + error;
      return false;
    }
    // Cleared so that any text left by requirement creation cannot be reported as the validity
    // error.
    error.clear();
    const OSStatus status = SecCodeCheckValidity(code, kSecCSDefaultFlags, requirement, &error);
    // The checker's own text is preferred; the status message is the fallback.
    if (status != errSecSuccess) *why = error.empty() ? SecCopyErrorMessageString(status) : error;
    return status == errSecSuccess;
  } catch (const std::exception& e) {
    *why = std::string("the check failed: ") + e.what();
    return false;
  } catch (...) {
    *why = "the check failed";
    return false;
  }
}

}  // namespace

std::string pelko_signer_requirement() {
  // Under PELKO_TEST_SETTINGS a non-empty PELKO_TRUSTED_TEAMS replaces both built-in identifiers.
  std::vector<std::string> teams = {PELKO_TEAM_ID_1, PELKO_TEAM_ID_2};
#ifdef PELKO_TEST_SETTINGS
  if (const char* setting = getenv("PELKO_TRUSTED_TEAMS"); setting && *setting) {
    teams.clear();
    std::string rest = setting;
    size_t start = 0;
    for (;;) {
      const size_t comma = rest.find(',', start);
      // "A1,B2" gives {"A1", "B2"}, while "A1," gives {"A1", ""}, whose empty part then fails
      // valid_team.
      teams.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
#endif
  std::string text = "anchor apple generic and (";
  for (size_t i = 0; i < teams.size(); ++i) {
    // An identifier goes into the requirement between quotes: anything but
    // letters and digits could change what the requirement says.
    if (!valid_team(teams[i])) return "";
    if (i) text += " or ";
    // Teams T1 and T2 give: anchor apple generic and (certificate leaf[subject.OU] = "T1" or
    // certificate leaf[subject.OU] = "T2").
    text += "certificate leaf[subject.OU] = \"" + teams[i] + "\"";
  }
  return text + ")";
}

uint64_t pelko_trust_checks_run() {
  return gTrustChecks.load();
}

// ---- raw messages ------------------------------------------------------------

mach_parts pelko_mach_take_apart(mach_msg_header_t* header) {
  mach_parts parts;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(header);
  mach_msg_header_t h;
  std::memcpy(&h, base, sizeof h);
  // A simple message carries no descriptors and is returned as it came.
  if (!(h.msgh_bits & MACH_MSGH_BITS_COMPLEX)) return parts;
  // Too short to hold even the descriptor count.
  if (h.msgh_size < kMachDescriptorsOffset) {
    parts.ok = false;
    return parts;
  }
  uint32_t count;
  std::memcpy(&count, base + sizeof(mach_msg_header_t), sizeof count);
  // More than a message of ours ever carries: not believed, but still walked
  // so that everything in it is freed.
  if (count > 8) parts.ok = false;

  // Only the first port and the first out-of-line region are kept; later ones of either kind are
  // freed.
  bool port_taken = false;
  bool data_taken = false;
  size_t offset = kMachDescriptorsOffset;
  for (uint32_t i = 0; i < count; ++i) {
    // The bounds are checked before the type byte is read.
    if (offset + sizeof(mach_msg_type_descriptor_t) > h.msgh_size) {
      parts.ok = false;
      break;
    }
    // The descriptor's type sits in byte 11 of each descriptor.
    const uint8_t type = base[offset + 11];
    // An unknown type leaves the size of what follows unknowable, so the walk stops and the
    // message is marked bad.
    if (type > MACH_MSG_GUARDED_PORT_DESCRIPTOR) {
      parts.ok = false;
      break;
    }
    // Port descriptors take 12 bytes here, every other kind 16.
    const size_t size = type == MACH_MSG_PORT_DESCRIPTOR ? 12 : 16;
    if (offset + size > h.msgh_size) {
      parts.ok = false;
      break;
    }
    switch (type) {
      case MACH_MSG_PORT_DESCRIPTOR: {
        mach_msg_port_descriptor_t d;
        std::memcpy(&d, base + offset, sizeof d);
        // Once parts.ok is false, even a first port is freed, so nothing from a refused message is
        // handed on.
        if (!port_taken && parts.ok) {
          parts.port = d.name;
          port_taken = true;
        } else {
          mach_port_deallocate(d.name);
        }
        break;
      }
      case MACH_MSG_OOL_DESCRIPTOR:
      case MACH_MSG_OOL_VOLATILE_DESCRIPTOR: {
        mach_msg_ool_descriptor_t d;
        std::memcpy(&d, base + offset, sizeof d);
        if (!data_taken && parts.ok) {
          parts.data = reinterpret_cast<const void*>(static_cast<uintptr_t>(d.address));
          parts.length = d.size;
          data_taken = true;
        } else {
          vm_deallocate(mach_task_self(), d.address, d.size);
        }
        break;
      }
      case MACH_MSG_OOL_PORTS_DESCRIPTOR: {
        mach_msg_ool_ports_descriptor_t d;
        std::memcpy(&d, base + offset, sizeof d);
        // Every port in the array is released, then the array's memory; this kind is never
        // accepted.
        if (d.address) {
          for (uint32_t k = 0; k < d.count; ++k) {
            mach_port_t name;
            std::memcpy(&name, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(d.address)) + 4ull * k,
                        sizeof name);
            mach_port_deallocate(name);
          }
          vm_deallocate(mach_task_self(), d.address, 4ull * d.count);
        }
        parts.ok = false;
        break;
      }
      case MACH_MSG_GUARDED_PORT_DESCRIPTOR: {
        mach_msg_guarded_port_descriptor_t d;
        std::memcpy(&d, base + offset, sizeof d);
        // Guarded ports are released and make the message bad.
        mach_port_deallocate(d.name);
        parts.ok = false;
        break;
      }
    }
    offset += size;
  }
  return parts;
}

void pelko_mach_release(mach_msg_header_t* header, const mach_parts& parts) {
  // Frees what take_apart kept, plus the reply right in the header, so port and data are gone once
  // handling returns.
  if (MACH_PORT_VALID(parts.port)) mach_port_deallocate(parts.port);
  if (parts.data && parts.length) {
    vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(parts.data), parts.length);
  }
  mach_port_t reply;
  std::memcpy(&reply,
              reinterpret_cast<const uint8_t*>(header) + offsetof(mach_msg_header_t, msgh_remote_port),
              sizeof reply);
  if (MACH_PORT_VALID(reply)) mach_port_deallocate(reply);
}

bool pelko_mach_trusted(const mach_msg_header_t* header, const mach_parts& parts, int64_t* pid_out) {
  if (!parts.ok) return false;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(header);
  mach_msg_size_t size;
  std::memcpy(&size, base + offsetof(mach_msg_header_t, msgh_size), sizeof size);
  // The kernel places the trailer right after the body rounded up by MachRoundMsg.
  const uint8_t* trailer = base + MachRoundMsg(size);
  uint32_t trailer_size;
  std::memcpy(&trailer_size, trailer + offsetof(mach_msg_audit_trailer_t, msgh_trailer_size),
              sizeof trailer_size);
  // Too small a trailer holds no audit token, so the sender cannot be identified.
  if (trailer_size < sizeof(mach_msg_audit_trailer_t)) return false;
  audit_token_t token;
  std::memcpy(&token, trailer + offsetof(mach_msg_audit_trailer_t, msgh_audit), sizeof token);
  const pid_t pid = audit_token_to_pid(token);
  if (pid <= 0) return false;
  // pid 5 with pidversion 2 gives key 0x0000000500000002, so a reused pid under a new version gets
  // its own verdict.
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) |
                       static_cast<uint32_t>(audit_token_to_pidversion(token));

  {
    std::lock_guard<std::mutex> hold(gTrustLock);
    if (!gTrustCache) gTrustCache = new std::unordered_map<uint64_t, bool>();
    auto it = gTrustCache->find(key);
    if (it != gTrustCache->end()) {
      *pid_out = pid;
      // A cached refusal is not logged again.
      return it->second;
    }
  }
  std::string why;
  // Checked outside the lock, so two messages from one new sender may both run the check; the last
  // store wins.
  const bool trusted = check_signature(token, &why);
  {
    std::lock_guard<std::mutex> hold(gTrustLock);
    // Keys are never reused (the pidversion is handed out once per connection),
    // so a full cache only costs re-checks: start again rather than grow.
    if (gTrustCache->size() >= kTrustCacheLimit) gTrustCache->clear();
    (*gTrustCache)[key] = trusted;
  }
  if (!trusted) {
    if (why.empty()) {
      blog(LOG_ERROR, "pelko-transmit: mach: message from untrusted pid %d dropped", static_cast<int>(pid));
    } else {
      blog(LOG_ERROR, "pelko-transmit: mach: message from untrusted pid %d dropped: %s",
           static_cast<int>(pid), why.c_str());
    }
    return false;
  }
  *pid_out = pid;
  return true;
}

void pelko_mach_decode(const pelko_listener_callbacks* cb, int32_t msgid, const mach_parts& parts,
                       int64_t pid) {
  const void* data = parts.data;
  // Length counts as 0 without data, so each kind's minimum-length test also covers a missing
  // buffer.
  const size_t length = data ? static_cast<size_t>(parts.length) : 0;
  switch (static_cast<pelko::MessageKind>(msgid)) {
    case pelko::MessageKind::Connect: {
      // The version needs 40 bytes and the host id at offset 40 needs 56; a shorter message still
      // reports the connection, with empty strings.
      const std::string host = length >= 56 ? pelko::ReadSourceId(data, length, 40) : "";
      const std::string version = length >= 40 ? pelko::ReadText(data, length, 0, pelko::kVersionSize) : "";
      cb->on_connected(host.c_str(), version.c_str(), pid);
      return;
    }
    case pelko::MessageKind::Video: {
      // A frame without a port, data or 32 bytes is dropped silently, with no drop reason
      // reported.
      if (parts.port == MACH_PORT_NULL || !data || length < 32) return;
      const std::string host = length >= 48 ? pelko::ReadSourceId(data, length, 32) : "";
      const uint32_t width = pelko::ReadU32(data, 0);
      const uint32_t height = pelko::ReadU32(data, 4);
      // Sides from 1 to kMaxPictureSide pass; 0 or anything larger is reported as a size-cap drop.
      if (width < 1 || width > kMaxPictureSide || height < 1 || height > kMaxPictureSide) {
        cb->on_dropped(host.c_str(), kDropSizeCap);
        return;
      }
      if (!cb->on_wants_video(host.c_str(), width, height, pelko::ReadU32(data, 8),
                              pelko::ReadU32(data, 12))) {
        cb->on_dropped(host.c_str(), kDropOffAir);
        return;
      }
      // The lookup gives a reference that is released right after on_video, so a callback that
      // keeps the surface must take its own.
      IOSurfaceRef surface = IOSurfaceLookupFromMachPort(parts.port);
      if (!surface) {
        cb->on_dropped(host.c_str(), kDropSurfaceNotFound);
        return;
      }
      const OSType format = IOSurfaceGetPixelFormat(surface);
      // The surface must match the announced size, use 4 bytes per pixel in one of the two
      // accepted formats, and have rows at least 4 × width bytes long.
      const bool alike =
          (format == kCVPixelFormatType_30RGBLEPackedWideGamut || format == kCVPixelFormatType_32BGRA) &&
          IOSurfaceGetBytesPerElement(surface) == 4 && IOSurfaceGetWidth(surface) == width &&
          IOSurfaceGetHeight(surface) == height && IOSurfaceGetBytesPerRow(surface) >= 4ull * width;
      if (!alike) {
        cb->on_dropped(host.c_str(), kDropUnlikeMeta);
      } else {
        cb->on_video(host.c_str(), surface, pelko::ReadI64(data, 24), pelko::ReadU32(data, 20));
      }
      IOSurfaceRelease(surface);
      return;
    }
    case pelko::MessageKind::Audio: {
      if (length < 32) return;
      const std::string host = length >= 48 ? pelko::ReadSourceId(data, length, 32) : "";
      // Audio passes only the field at offset 12; no port is used.
      cb->on_audio(host.c_str(), pelko::ReadU32(data, 12));
      return;
    }
    case pelko::MessageKind::Deactivate: {
      const std::string host = length >= 56 ? pelko::ReadSourceId(data, length, 40) : "";
      cb->on_disconnected(host.c_str());
      return;
    }
    case pelko::MessageKind::Control: {
      // Control has the host id at offset 0 and needs 24 bytes for the value at offset 16; other
      // message ids fall through the switch unhandled.
      if (length < 24) return;
      const std::string host = pelko::ReadSourceId(data, length, 0);
      cb->on_control(host.c_str(), pelko::ReadU32(data, 16));
      return;
    }
  }
}

// ---- the listener object -------------------------------------------------------

PelkoMachListener::~PelkoMachListener() {
  // Joined or detached by whoever let go of the thread.
  if (thread.joinable()) thread.detach();
}

void PelkoMachListener::handleMachMessage(void* raw) {
  auto* header = static_cast<mach_msg_header_t*>(raw);
  // Taken apart before dispatch so the release below has the parts even when dispatch throws.
  const mach_parts parts = pelko_mach_take_apart(header);
  try {
    dispatchMessage(header, parts);
  } catch (const std::exception& e) {
    blog(LOG_ERROR, "pelko-transmit: mach: message %d not handled: %s", header->msgh_id, e.what());
  } catch (...) {
    blog(LOG_ERROR, "pelko-transmit: mach: message %d not handled", header->msgh_id);
  }
  pelko_mach_release(header, parts);
}

void PelkoMachListener::dispatchMessage(mach_msg_header_t* header, const mach_parts& parts) {
  int64_t pid = 0;
  // Untrusted or malformed messages stop here; release still follows in handleMachMessage.
  if (!pelko_mach_trusted(header, parts, &pid)) return;
  pelko_mach_decode(callbacks, header->msgh_id, parts, pid);
}

void PelkoMachListener::handleAnnounceRequest() {
  // Answers each announce request with the same announcement posted at startup.
  DistributedNotificationCenter::Default().PostNotification(pelko::kServerAnnounce, announce_info(), true);
}

void PelkoMachListener::runOnThread() {
  // The run loop is stored before readiness is reported, so stop can always post to it.
  runLoop = RunLoop::Current();
  port = MachBootstrapServer::sharedInstance().servicePortWithName(pelko::kServiceName);
  {
    std::lock_guard<std::mutex> hold(readyMutex);
    ready = port != nullptr;
    // Reported is set on failure too, which lets start join instead of detaching.
    reported = true;
  }
  readyCond.notify_all();
  if (!port) {
    blog(LOG_ERROR, "pelko-transmit: mach: NSMachBootstrapServer servicePortWithName failed");
    return;
  }

  port->setDelegate(this);
  runLoop->AddPort(port);
  DistributedNotificationCenter& center = DistributedNotificationCenter::Default();
  center.PostNotification(pelko::kServerAnnounce, announce_info(), true);
  observer_ = center.AddObserver(pelko::kServerAnnounceRequest, nullptr,
                                 [this](const Notification&) { handleAnnounceRequest(); });

  // cancel, posted through PerformOnThread, wakes RunOnce; the flag is tested after every pass.
  while (!cancelled_.load()) {
    runLoop->RunOnce(std::chrono::steady_clock::time_point::max());
  }

  // Teardown runs in the reverse order of setup, and ready turns false only after the port and
  // observer are gone.
  runLoop->RemovePort(port);
  port->setDelegate(nullptr);
  port->invalidate();
  port.reset();
  center.RemoveObserver(observer_);
  observer_ = {};
  {
    std::lock_guard<std::mutex> hold(readyMutex);
    ready = false;
  }
  readyCond.notify_all();
}

// ---- start and stop ------------------------------------------------------------

int pelko_listener_start(const pelko_listener_callbacks* callbacks) {
  // A second start while one runs counts as success and changes nothing.
  if (gListener) return 1;
  auto listener = std::make_shared<PelkoMachListener>(callbacks);
  try {
    // The lambda holds its own shared_ptr, so the listener outlives a detach or an early stop.
    listener->thread = std::thread([listener] {
      set_thread_name(kThreadLabel);
      try {
        listener->runOnThread();
      } catch (...) {
        blog(LOG_ERROR, "pelko-transmit: mach: listener thread failed");
      }
      {
        std::lock_guard<std::mutex> hold(listener->readyMutex);
        // Finished is set whether runOnThread returned or threw, so a waiter never misses the end.
        listener->finished = true;
      }
      listener->readyCond.notify_all();
    });
  } catch (...) {
    // Thread creation failed; nothing else was started.
    return 0;
  }

  bool ready;
  bool reported;
  {
    std::unique_lock<std::mutex> lock(listener->readyMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!listener->ready && !listener->finished) {
      if (listener->readyCond.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    ready = listener->ready;
    // Finished counts as reported, so a thread that already ended is joined.
    reported = listener->reported || listener->finished;
  }
  if (ready) {
    gListener = listener;
    return 1;
  }
  // A thread that reported failure is on its way out; one that never reported
  // is left to end by itself.
  if (reported) {
    listener->thread.join();
  } else {
    listener->thread.detach();
  }
  return 0;
}

void pelko_listener_stop() {
  if (!gListener) return;
  // The global is emptied first so pelko_listener_running is false from here on.
  std::shared_ptr<PelkoMachListener> listener = std::move(gListener);
  gListener = nullptr;
  PelkoMachListener* raw = listener.get();
  // The raw pointer stays valid because the thread's own lambda holds a reference.
  listener->runLoop->PerformOnThread([raw] { raw->cancel(); });

  bool torn_down;
  {
    std::unique_lock<std::mutex> lock(listener->readyMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (listener->ready && !listener->finished) {
      if (listener->readyCond.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // Teardown counts as done once ready dropped or the thread finished; otherwise after 2 s the
    // thread is detached rather than waited on.
    torn_down = !listener->ready || listener->finished;
  }
  if (torn_down) {
    listener->thread.join();
  } else {
    listener->thread.detach();
  }
}

// True only between a successful start and the next stop.
bool pelko_listener_running() {
  return gListener != nullptr;
}
