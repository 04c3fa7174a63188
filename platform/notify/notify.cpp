/*
 * Lets processes of one user exchange named JSON notifications over unix datagram sockets kept in
 * a per-name folder. Observers bind a socket there, and one detached reader thread per process
 * waits on a shared epoll set. That thread decodes each datagram and hands it to the observer's
 * operation queue, its dispatch queue, or runs it inline. Posting sends one encoded datagram to
 * every socket file in the folder and unlinks those whose process is gone. An Observer's mutex,
 * removed flag and running list let removal wait for handler runs on other threads and stop queued
 * ones from starting.
 */
#include "platform/notify/notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/runtime_dir.h"

namespace platform {
namespace {

constexpr int kMaxDepth = 64;             // nesting allowed in an incoming notification
constexpr size_t kMaxNameBytes = 200;     // keeps socket paths well inside sun_path
// epoll is registered level-triggered (EPOLLIN without EPOLLET), so datagrams left after this cap
// wake the next epoll_wait again rather than being lost.
constexpr int kMaxDatagramsPerWake = 64;  // then let other observers have a turn

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Builds a NUL-terminated filesystem address, so the path plus its terminator must fit: a path
// whose length equals the size of sun_path is refused, because the copy takes size()+1 bytes.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The name is checked before it is joined into a path, so "..", "a/b" or an embedded NUL never
// reach RuntimeSubdir.
std::optional<std::string> NotifyFolder(const std::string& name, std::string* error) {
  if (!IsValidNotificationName(name)) {
    SetError(error, "invalid notification name");
    return std::nullopt;
  }
  return RuntimeSubdir("notify/" + name, error);
}

// Removes the sockets of observers that died without removing them (a
// killed process): connecting to one is refused. A poster would remove them
// too, but a name may go unposted for the whole life of a session.
void SweepDeadObservers(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  // One unbound socket probes every file in turn. If it cannot be made, the loop never runs and
  // nothing is swept.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  while (fd >= 0) {
    dirent* entry = readdir(dir);
    if (!entry) break;
    std::string_view file = entry->d_name;
    // Needs at least one character before ".sock", so a file named just ".sock" is skipped.
    if (file.size() <= 5 || file.substr(file.size() - 5) != ".sock") continue;
    struct stat st {};
    // Only real socket files are probed, so a symlink or a plain file placed in the folder is
    // never followed or removed.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_un addr{};
    if (!FillAddress(folder + "/" + entry->d_name, &addr)) continue;
    int rc;
    do {
      rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    // A bound, living observer accepts the connect, and EINTR is retried above. Only a refusal, a
    // file with nobody bound to it, leads to the unlink.
    if (rc != 0 && errno == ECONNREFUSED) unlinkat(dirfd(dir), entry->d_name, 0);
    // An unconnect for the next one (AF_UNSPEC dissolves a datagram socket's peer).
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    connect(fd, &unspec, sizeof unspec);
  }
  if (fd >= 0) close(fd);
  closedir(dir);
}

// One registration. The gate (m, removed, running) lets RemoveObserver wait
// for handler runs on other threads and stop queued ones from starting.
struct Observer {
  uint64_t id = 0;
  std::string name;
  std::string path;
  int fd = -1;
  QueueRef queue;
  OperationQueueRef operations;

  std::mutex m;
  std::condition_variable cv;
  bool removed = false;
  std::shared_ptr<const NotificationHandler> handler;
  std::vector<std::thread::id> running;

  // Copies the handler out under the lock and records this thread in running, then calls it
  // unlocked, so a handler may call RemoveObserver, even on itself, without deadlocking on m. A
  // run that starts after Close has set removed returns without calling anything.
  void Deliver(const Notification& note) {
    std::shared_ptr<const NotificationHandler> h;
    {
      std::lock_guard lock(m);
      if (removed || !handler) return;
      h = handler;
      running.push_back(std::this_thread::get_id());
    }
    try {
      (*h)(note);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "notify: handler for %s threw: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "notify: handler for %s threw\n", name.c_str());
    }
    h.reset();  // after a removal, the captures go before RemoveObserver returns
    std::lock_guard lock(m);
    // Removes just one entry for this thread, then wakes Close, which may be waiting for exactly
    // this run to end.
    running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
    cv.notify_all();
  }

  // Marks the observer removed and takes the handler out, so no later Deliver can start it. The
  // moved handler is destroyed only when the function returns, after m is released, so destructors
  // of its captures never run under the lock.
  void Close() {
    std::shared_ptr<const NotificationHandler> drop;
    {
      std::unique_lock lock(m);
      removed = true;
      drop = std::move(handler);
      auto self = std::this_thread::get_id();
      // Waits until every remaining run belongs to the calling thread. From inside the handler,
      // the list holds only self, so it returns at once instead of waiting on itself forever.
      cv.wait(lock, [&] {
        return std::all_of(running.begin(), running.end(), [&](std::thread::id t) { return t == self; });
      });
    }
  }
};

}  // namespace

// Shared state of the center. m guards the observers map, and the reader holds it while receiving,
// so a socket is never closed mid-read. Epoll events carry the observer id, not a pointer, so an
// event for a removed observer simply misses in the map.
struct DistributedNotificationCenter::Impl {
  std::mutex m;
  std::unordered_map<uint64_t, std::shared_ptr<Observer>> observers;
  uint64_t next_id = 1;
  // Atomic because Add increments it before taking m. It only keeps socket file names unique
  // within this process.
  std::atomic<uint64_t> socket_counter{0};
  int epfd = -1;
  std::string epoll_error;

  // Runs for the life of the process on the detached thread. It stops only if epoll_wait fails
  // with something other than EINTR, after which no observer of this process receives anything.
  void Read() {
    pthread_setname_np(pthread_self(), "notify-reader");
    // One byte over the limit, with MSG_TRUNC making recv report a datagram's full length. For
    // example, a datagram of 65636 bytes returns 65636, which DecodeNotification rejects by size
    // before looking at the truncated buffer.
    std::vector<char> buffer(kMaxNotificationBytes + 1);
    epoll_event events[16];
    for (;;) {
      int n = epoll_wait(epfd, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "notify: epoll_wait: %s\n", std::strerror(errno));
        return;
      }
      std::vector<std::pair<std::shared_ptr<Observer>, Notification>> deliveries;
      {
        // Reading under the lock keeps RemoveObserver from closing a socket
        // while it is being read.
        std::lock_guard lock(m);
        for (int i = 0; i < n; ++i) {
          auto it = observers.find(events[i].data.u64);
          if (it == observers.end()) continue;  // removed since epoll_wait
          const auto& obs = it->second;
          for (int k = 0; k < kMaxDatagramsPerWake; ++k) {
            ssize_t got = recv(obs->fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0) {
              if (errno == EINTR) continue;
              break;  // EAGAIN: drained
            }
            auto note = DecodeNotification(buffer.data(), static_cast<size_t>(got), obs->name);
            // Malformed datagrams, or ones naming a different notification, are dropped without a
            // trace and still count toward the per-wake cap.
            if (note) deliveries.emplace_back(obs, std::move(*note));
          }
        }
      }
      // Dispatch happens after m is released. That way an inline handler, or a queue that runs
      // work at once, may call AddObserver or RemoveObserver without deadlocking against the
      // reader.
      for (auto& delivery : deliveries) {
        auto run = [obs = delivery.first, note = std::move(delivery.second)] { obs->Deliver(note); };
        if (delivery.first->operations) {
          delivery.first->operations->AddOperation(std::move(run));
        } else if (delivery.first->queue) {
          delivery.first->queue->Async(std::move(run));
        } else {
          // No queue was given, so the handler runs on the reader thread itself. Later deliveries,
          // for every observer, wait until it returns.
          run();
        }
      }
    }
  }

  // Builds and binds the socket without holding m. Only the id, the epoll registration and the map
  // entry happen under the lock, so the reader can never see the new id before its map entry
  // exists. On any failure it returns an empty token with the reason in error.
  ObserverToken Add(const std::string& name, QueueRef queue, OperationQueueRef operations,
                    NotificationHandler handler, std::string* error) {
    if (epfd < 0) {
      SetError(error, epoll_error);
      return {};
    }
    auto folder = NotifyFolder(name, error);
    if (!folder) return {};
    // Runs before this observer's own socket exists, so the sweep never probes the new file.
    SweepDeadObservers(*folder);
    auto obs = std::make_shared<Observer>();
    obs->name = name;
    obs->queue = std::move(queue);
    obs->operations = std::move(operations);
    obs->handler = std::make_shared<const NotificationHandler>(std::move(handler));
    // For pid 4321 and the third observer added in this process, the file is
    // "<folder>/4321-3.sock".
    obs->path = *folder + "/" + std::to_string(getpid()) + "-" + std::to_string(++socket_counter) + ".sock";
    sockaddr_un addr{};
    if (!FillAddress(obs->path, &addr)) {
      SetError(error, "socket path too long: " + obs->path);
      return {};
    }
    obs->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (obs->fd < 0) {
      SetError(error, Errno("socket"));
      return {};
    }
    int rc = bind(obs->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc != 0 && errno == EADDRINUSE) {
      // Left by a dead process that had our pid: no living observer owns it.
      unlink(obs->path.c_str());
      rc = bind(obs->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    if (rc != 0) {
      SetError(error, Errno(("bind " + obs->path).c_str()));
      close(obs->fd);
      return {};
    }
    std::lock_guard lock(m);
    obs->id = next_id++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = obs->id;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, obs->fd, &ev) != 0) {
      SetError(error, Errno("epoll_ctl"));
      unlink(obs->path.c_str());
      close(obs->fd);
      return {};
    }
    observers.emplace(obs->id, obs);
    return ObserverToken{obs->id};
  }
};

DistributedNotificationCenter& DistributedNotificationCenter::Default() {
  // Leaked on purpose: the reader thread serves until the process ends.
  static DistributedNotificationCenter* center = new DistributedNotificationCenter();
  return *center;
}

// If epoll cannot be created, no reader thread starts, and every later Add fails with the saved
// epoll_error text.
DistributedNotificationCenter::DistributedNotificationCenter() : impl_(new Impl) {
  impl_->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (impl_->epfd < 0) {
    impl_->epoll_error = Errno("epoll_create1");
    return;
  }
  // The thread keeps a raw Impl pointer. This is safe only because Default never destroys the
  // center, so impl_ lives until exit.
  std::thread([impl = impl_] { impl->Read(); }).detach();
}

ObserverToken DistributedNotificationCenter::AddObserver(const std::string& name, QueueRef queue,
                                                         NotificationHandler handler, std::string* error) {
  return impl_->Add(name, std::move(queue), nullptr, std::move(handler), error);
}

ObserverToken DistributedNotificationCenter::AddObserver(const std::string& name, OperationQueueRef queue,
                                                         NotificationHandler handler, std::string* error) {
  // A null operation queue falls back to inline delivery on the reader thread, the same as the
  // QueueRef overload with a null queue.
  if (!queue) return impl_->Add(name, nullptr, nullptr, std::move(handler), error);
  return impl_->Add(name, nullptr, std::move(queue), std::move(handler), error);
}

// Unregisters, closes and unlinks under the center lock, so the reader is never inside recv on
// this fd while it closes. Closures already queued still hold the Observer through their
// shared_ptr, and Close makes them return without running.
void DistributedNotificationCenter::RemoveObserver(ObserverToken token) {
  std::shared_ptr<Observer> obs;
  {
    std::lock_guard lock(impl_->m);
    auto it = impl_->observers.find(token.id);
    if (it == impl_->observers.end()) return;
    obs = std::move(it->second);
    impl_->observers.erase(it);
    epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, obs->fd, nullptr);
    close(obs->fd);
    unlink(obs->path.c_str());
  }
  // Called after the center lock is released. A handler running inline on the reader thread would
  // otherwise block the reader, and Close would wait on it forever.
  obs->Close();
}

bool DistributedNotificationCenter::PostNotification(const std::string& name, const nlohmann::json& user_info,
                                                     bool /*deliver_immediately: always*/,
                                                     std::string* error) {
  auto datagram = EncodeNotification(name, user_info, error);
  if (!datagram) return false;
  auto folder = NotifyFolder(name, error);
  if (!folder) return false;
  // O_NOFOLLOW makes a symlink put in place of the folder fail the open. Open and fdopendir
  // failures make the post return false.
  int dirfd = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirfd < 0) {
    SetError(error, Errno(("open " + *folder).c_str()));
    return false;
  }
  DIR* dir = fdopendir(dirfd);
  if (!dir) {
    SetError(error, Errno("fdopendir"));
    close(dirfd);
    return false;
  }
  // A single unbound datagram socket sends to every observer through sendto, one path at a time.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(error, Errno("socket"));
    closedir(dir);
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    std::string_view file = entry->d_name;
    if (file.size() <= 5 || file.substr(file.size() - 5) != ".sock") continue;
    struct stat st {};
    if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_un addr{};
    if (!FillAddress(*folder + "/" + entry->d_name, &addr)) continue;
    ssize_t sent;
    do {
      // MSG_DONTWAIT keeps one observer with a full buffer from blocking the poster, and
      // MSG_NOSIGNAL keeps a failed send from raising a signal. Other errors are ignored, so the
      // post still returns true.
      sent = sendto(fd, datagram->data(), datagram->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno == ECONNREFUSED) unlinkat(dirfd, entry->d_name, 0);  // its observer died
  }
  close(fd);
  closedir(dir);
  return true;
}

// ---- wire format ----

bool IsValidNotificationName(std::string_view name) {
  // Rejects "", ".", "..", "a/b", a name containing NUL, and any name longer than 200 bytes; "x.y"
  // passes.
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::string> EncodeNotification(const std::string& name, const nlohmann::json& user_info,
                                              std::string* error) {
  if (!IsValidNotificationName(name)) {
    SetError(error, "invalid notification name");
    return std::nullopt;
  }
  if (!user_info.is_null() && !user_info.is_object()) {
    SetError(error, "user info must be a JSON object");
    return std::nullopt;
  }
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8, such as "\xff\xfe", which turns into an
    // error here. A null user info is written as "userInfo":null.
    text = nlohmann::json{{"name", name}, {"userInfo", user_info}}.dump();
  } catch (const nlohmann::json::exception& e) {
    SetError(error, std::string("user info cannot be encoded: ") + e.what());
    return std::nullopt;
  }
  // The limit is checked on the whole encoded text, envelope included. A 65536-byte string value
  // therefore fails even though it alone is exactly the limit.
  if (text.size() > kMaxNotificationBytes) {
    SetError(error, "notification larger than " + std::to_string(kMaxNotificationBytes) + " bytes");
    return std::nullopt;
  }
  return text;
}

std::optional<Notification> DecodeNotification(const void* data, size_t size,
                                               std::string_view expected_name) {
  if (!data || size == 0 || size > kMaxNotificationBytes) return std::nullopt;
  const char* text = static_cast<const char*>(data);
  bool too_deep = false;
  // The parser calls this for each parse event. Once any depth passes 64, too_deep stays set and
  // every later event is discarded, so a document 100 arrays deep is rejected even when it parses.
  auto limit = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json doc = nlohmann::json::parse(text, text + size, limit, /*allow_exceptions=*/false);
  // With allow_exceptions false, a syntax error or a truncated text yields a discarded value
  // instead of throwing.
  if (too_deep || doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto name = doc.find("name");
  if (name == doc.end() || !name->is_string() || name->get_ref<const std::string&>() != expected_name) {
    return std::nullopt;
  }
  Notification note;
  // The name is taken from the caller once the datagram matched it, so a note only ever carries
  // the name being observed.
  note.name = std::string(expected_name);
  auto info = doc.find("userInfo");
  // A missing or null userInfo leaves user_info as JSON null; an array or string makes the whole
  // datagram invalid.
  if (info != doc.end() && !info->is_null()) {
    if (!info->is_object()) return std::nullopt;
    note.user_info = std::move(*info);
  }
  return note;
}

}  // namespace platform
