#pragma once
// Distributed notifications between the processes of one user, after
// NSDistributedNotificationCenter.
//
// Every notification name has a folder <runtime>/notify/<name>/ (private to
// the user, see platform/runtime). An observer binds a unix datagram socket
// there; a post sends one datagram {"name": ..., "userInfo": ...} to every
// socket in the folder and removes the socket files nobody listens on any
// more (their process died). One reader thread per process receives for all
// observers and hands each notification to the observer's queue.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/dispatch.h"

namespace platform {

struct Notification {
  std::string name;
  nlohmann::json user_info;  // an object, or null when the poster gave none
};

using NotificationHandler = std::function<void(const Notification&)>;

struct ObserverToken {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

class DistributedNotificationCenter {
 public:
  static DistributedNotificationCenter& Default();

  // Observes `name` until RemoveObserver. The handler runs on `queue`, or on
  // the notification thread when `queue` is null (keep such handlers short).
  // Fails (empty token, reason in `error`) for a name that is not a single
  // path component or when the socket cannot be made.
  ObserverToken AddObserver(const std::string& name, QueueRef queue, NotificationHandler handler,
                            std::string* error = nullptr);
  // The handler runs as an operation of `queue`.
  ObserverToken AddObserver(const std::string& name, OperationQueueRef queue, NotificationHandler handler,
                            std::string* error = nullptr);
  ObserverToken AddObserver(const std::string& name, std::nullptr_t, NotificationHandler handler,
                            std::string* error = nullptr) {
    return AddObserver(name, QueueRef(), std::move(handler), error);
  }

  // After it returns the socket file is gone, no new handler run starts, and a
  // run in progress on another thread has finished (from inside the handler
  // itself it cannot wait). Unknown or empty tokens are ignored.
  void RemoveObserver(ObserverToken token);

  // Sends to every observer of `name` in every process of this user. The user
  // info must be null or a JSON object with valid UTF-8 strings, and the
  // encoded notification at most kMaxNotificationBytes. Delivery here is
  // always immediate (nothing is ever suspended), so `deliver_immediately` is
  // accepted and has no further effect. An observer whose receive buffer is
  // full misses this notification rather than blocking the poster. True when
  // the notification was valid and the folder could be read, whether or not
  // anyone observes it.
  bool PostNotification(const std::string& name, const nlohmann::json& user_info = nullptr,
                        bool deliver_immediately = true, std::string* error = nullptr);

  struct Impl;

 private:
  DistributedNotificationCenter();
  Impl* impl_;
};

// ---- wire format, shared with the fuzz target ----

inline constexpr size_t kMaxNotificationBytes = 64 * 1024;

// A name that stays inside its folder: not empty, at most 200 bytes, no '/' or
// NUL, not "." or "..".
bool IsValidNotificationName(std::string_view name);

// The datagram for a post; nullopt when the name or user info is not allowed
// or the result is too large.
std::optional<std::string> EncodeNotification(const std::string& name, const nlohmann::json& user_info,
                                              std::string* error = nullptr);

// Checks an incoming datagram: size bound, a JSON object (nesting bounded),
// "name" equal to the observed name, "userInfo" absent, null or an object.
std::optional<Notification> DecodeNotification(const void* data, size_t size, std::string_view expected_name);

}  // namespace platform
