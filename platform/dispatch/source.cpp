/*
 * Implements dispatch timers and data-or sources on top of one detached timer thread and the
 * target queues. TimerThread keeps deadlines ordered in a map and runs due callbacks with its lock
 * released. TimerState turns each due deadline into Merge(1) on a counting SourceCore and adds the
 * next deadline for repeating timers. SourceCore gathers merged values in an atomic pending word
 * and has at most one Fire queued or running at a time, so handler runs never overlap. Cancel
 * marks the core cancelled and releases the handler, and waits for a run in progress unless called
 * from the handler's own thread.
 */
#include "platform/dispatch/source.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/internal.h"

namespace platform {
namespace dispatch_internal {

// ---- timer thread ----

struct TimerThread::State {
  std::mutex m;
  std::condition_variable cv;
  // Keyed by deadline and then id, so equal deadlines stay distinct and begin() is always the
  // earliest entry.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> entries;
  // Maps each id back to its deadline so Remove can rebuild the key into entries.
  std::unordered_map<uint64_t, Clock::time_point> deadlines;
  // Starts at 1 so that TimerState can use 0 to mean no entry.
  uint64_t next_id = 1;
};

TimerThread& TimerThread::Get() {
  // Leaked on purpose, like the global queue: it may be needed until exit.
  static TimerThread* instance = new TimerThread();
  return *instance;
}

TimerThread::TimerThread() : state_(new State) {
  // The detached thread uses this for the rest of the process, which holds because Get never
  // deletes the instance.
  std::thread([this] { Run(); }).detach();
}

uint64_t TimerThread::Add(Clock::time_point deadline, std::function<void()> callback) {
  std::lock_guard lock(state_->m);
  uint64_t id = state_->next_id++;
  auto it = state_->entries.emplace(std::make_pair(deadline, id), std::move(callback)).first;
  state_->deadlines.emplace(id, deadline);
  // Only a new earliest deadline can shorten the wait in Run; later deadlines need no wake-up.
  if (it == state_->entries.begin()) state_->cv.notify_one();
  return id;
}

void TimerThread::Remove(uint64_t id) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(state_->m);
    auto d = state_->deadlines.find(id);
    // Ids that have already fired or been removed are ignored.
    if (d == state_->deadlines.end()) return;
    auto e = state_->entries.find(std::make_pair(d->second, id));
    // The callback is moved out so it is destroyed when the function returns, after the lock has
    // been released.
    dropped = std::move(e->second);
    state_->entries.erase(e);
    state_->deadlines.erase(d);
  }
}

void TimerThread::Run() {
  pthread_setname_np(pthread_self(), "dispatch-timer");
  std::vector<std::function<void()>> due;
  std::unique_lock lock(state_->m);
  for (;;) {
    if (state_->entries.empty()) {
      state_->cv.wait(lock);
      continue;
    }
    auto first = state_->entries.begin()->first.first;
    if (Clock::now() < first) {
      // Wakes at the earliest deadline or when Add inserts an earlier one; the loop re-reads
      // begin() either way and so also absorbs spurious wake-ups.
      state_->cv.wait_until(lock, first);
      continue;
    }
    auto now = Clock::now();
    // Entries are sorted, so this takes every entry due at a single now and stops at the first
    // later one.
    for (auto it = state_->entries.begin(); it != state_->entries.end() && it->first.first <= now;) {
      state_->deadlines.erase(it->first.second);
      due.push_back(std::move(it->second));
      it = state_->entries.erase(it);
    }
    // Callbacks run unlocked because Due takes the TimerState mutex, while ArmLocked calls Add and
    // Remove with that mutex held; running them under m would reverse that lock order.
    lock.unlock();
    for (auto& callback : due) callback();
    due.clear();
    lock.lock();
  }
}

// ---- source core: coalescing, serialised handler runs, waiting cancel ----

class SourceCore : public std::enable_shared_from_this<SourceCore> {
 public:
  // kOr ORs merged values for data-or sources; kAdd sums them so a timer counts its fires.
  enum class Mode { kOr, kAdd };
  using Handler = std::function<void(uint64_t)>;

  SourceCore(QueueRef target, Handler handler, Mode mode)
      : target_(std::move(target)), mode_(mode), handler_(std::make_shared<Handler>(std::move(handler))) {}

  void Resume() {
    bool post;
    {
      std::lock_guard lock(m_);
      active_ = true;
      // Values merged while inactive stay in pending_ and are posted here.
      post = pending_.load(std::memory_order_acquire) != 0 && ClaimSchedule();
    }
    if (post) Post();
  }

  void Merge(uint64_t value) {
    if (value == 0) return;
    uint64_t old = mode_ == Mode::kOr ? pending_.fetch_or(value, std::memory_order_acq_rel)
                                      : pending_.fetch_add(value, std::memory_order_acq_rel);
    // Example in kOr mode: Merge(2) sees old 0 and posts; Merge(4) sees old 2 and returns; the
    // Fire then takes out 6.
    if (old != 0) return;  // whoever made it non-zero schedules, or the running handler's tail does
    bool post;
    {
      std::lock_guard lock(m_);
      post = ClaimSchedule();
    }
    if (post) Post();
  }

  void Cancel() {
    std::shared_ptr<Handler> drop;
    {
      std::unique_lock lock(m_);
      if (!cancelled_) {
        cancelled_ = true;
        drop = std::move(handler_);
      }
      // Waiting on the handler's own thread could never end, so a Cancel from inside the handler
      // returns at once. A repeated Cancel still waits for a running handler.
      if (running_ && running_thread_ != std::this_thread::get_id()) {
        cv_.wait(lock, [&] { return !running_; });
      }
    }
    // Released outside the lock: the handler may hold the last reference to
    // its own source, whose destructor cancels again.
    drop.reset();
  }

  bool IsCancelled() const {
    std::lock_guard lock(m_);
    return cancelled_;
  }

 private:
  // Under m_: may a run be queued now? Marks it queued when so.
  bool ClaimSchedule() {
    // Refusing while running_ keeps runs from overlapping; the running Fire's tail schedules the
    // next one.
    if (!active_ || cancelled_ || scheduled_ || running_) return false;
    scheduled_ = true;
    return true;
  }

  void Post() {
    // The queued closure holds the core, so the core outlives its pending Fire even after the
    // source object is gone.
    target_->Async([self = shared_from_this()] { self->Fire(); });
  }

  void Fire() {
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(m_);
      scheduled_ = false;
      // A Fire queued before a Cancel ends here without running, which is how queued fires are
      // dropped.
      if (cancelled_ || !handler_) return;
      running_ = true;
      running_thread_ = std::this_thread::get_id();
      handler = handler_;
    }
    // Taken after running_ is set, so a merge landing from now on is refused by ClaimSchedule and
    // left for the tail check below.
    uint64_t data = pending_.exchange(0, std::memory_order_acq_rel);
    if (data != 0) {
      try {
        (*handler)(data);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "dispatch: source handler on %s threw: %s\n", target_->Label().c_str(),
                     e.what());
      } catch (...) {
        std::fprintf(stderr, "dispatch: source handler on %s threw\n", target_->Label().c_str());
      }
    }
    // After a Cancel this is the last reference; let it go while still
    // "running" so a waiting Cancel returns with the captures released.
    handler.reset();
    bool post;
    {
      std::lock_guard lock(m_);
      running_ = false;
      cv_.notify_all();
      // Checked under m_ after clearing running_, so a merge refused during the run is scheduled
      // here and none is lost.
      post = pending_.load(std::memory_order_acquire) != 0 && ClaimSchedule();
    }
    if (post) Post();
  }

  const QueueRef target_;
  const Mode mode_;
  // Updated by Merge without m_; the flags below are guarded by m_.
  std::atomic<uint64_t> pending_{0};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::shared_ptr<Handler> handler_;
  bool active_ = false;
  bool cancelled_ = false;
  bool scheduled_ = false;  // a Fire is queued on the target
  bool running_ = false;    // a Fire is inside the handler
  // Lets Cancel tell whether it is being called from inside the handler.
  std::thread::id running_thread_;
};

// ---- timer state: deadlines on the timer thread feed a counting core ----

struct TimerState : std::enable_shared_from_this<TimerState> {
  std::shared_ptr<SourceCore> core;
  std::mutex m;
  bool configured = false;
  bool resumed = false;
  bool cancelled = false;
  std::chrono::nanoseconds start{0};
  std::chrono::nanoseconds interval{0};
  Clock::time_point next;
  // Bumped on each arm, so a callback from an earlier arm that was already taken off the timer
  // thread is ignored by Due.
  uint64_t generation = 0;
  // Id of the pending timer-thread entry, or 0 when there is none.
  uint64_t entry = 0;

  void ArmLocked() {
    // Callers hold m. The old deadline is removed first, so re-arming never leaves two pending.
    if (entry) TimerThread::Get().Remove(entry);
    entry = 0;
    if (!configured || !resumed || cancelled) return;
    ++generation;
    // Resume re-arms as well, so a timer scheduled and then resumed later counts start from the
    // Resume.
    next = Clock::now() + start;
    AddLocked();
  }

  void AddLocked() {
    // Only a weak reference is captured, so a pending deadline does not keep the timer state
    // alive.
    entry = TimerThread::Get().Add(next, [weak = weak_from_this(), gen = generation] {
      if (auto self = weak.lock()) self->Due(gen);
    });
  }

  void Due(uint64_t gen) {
    {
      std::lock_guard lock(m);
      if (cancelled || gen != generation) return;
      entry = 0;
      if (interval > std::chrono::nanoseconds::zero()) {
        auto now = Clock::now();
        next += interval;
        // Skips missed intervals. Example: interval 20ms, next 20ms, now 75ms; next becomes 40,
        // then 40 + ((75-40)/20 + 1)·20 = 80, the first deadline after now.
        if (next <= now) next += ((now - next) / interval + 1) * interval;
        AddLocked();
      }
    }
    // Called after m is released; in kAdd mode fires that pile up while a run is queued add up but
    // give one run.
    core->Merge(1);
  }
};

}  // namespace dispatch_internal

using dispatch_internal::SourceCore;
using dispatch_internal::TimerState;

// ---- DataOrSource ----

std::shared_ptr<DataOrSource> DataOrSource::Create(QueueRef target, std::function<void(uint64_t)> handler) {
  return std::make_shared<DataOrSource>(
      std::make_shared<SourceCore>(std::move(target), std::move(handler), SourceCore::Mode::kOr));
}

DataOrSource::DataOrSource(std::shared_ptr<SourceCore> core) : core_(std::move(core)) {}
DataOrSource::~DataOrSource() {
  // The core may outlive this object through a queued Fire closure, which then returns without
  // running.
  core_->Cancel();
}
void DataOrSource::Resume() {
  core_->Resume();
}
void DataOrSource::MergeData(uint64_t bits) {
  core_->Merge(bits);
}
void DataOrSource::Cancel() {
  core_->Cancel();
}
bool DataOrSource::IsCancelled() const {
  return core_->IsCancelled();
}

// ---- Timer ----

std::shared_ptr<Timer> Timer::Create(QueueRef target, std::function<void()> handler) {
  auto state = std::make_shared<TimerState>();
  state->core = std::make_shared<SourceCore>(
      std::move(target), [handler = std::move(handler)](uint64_t) { handler(); }, SourceCore::Mode::kAdd);
  return std::make_shared<Timer>(std::move(state));
}

Timer::Timer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
Timer::~Timer() {
  Cancel();
}

void Timer::Schedule(std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds /*leeway: lateness allowed, not used to batch*/) {
  // Before Resume this only stores the settings; ArmLocked returns early until resumed.
  std::lock_guard lock(state_->m);
  state_->configured = true;
  state_->start = start;
  state_->interval = interval;
  state_->ArmLocked();
}

void Timer::Resume() {
  {
    std::lock_guard lock(state_->m);
    // Only the first Resume arms the timer; later calls go straight to the core.
    if (!state_->resumed) {
      state_->resumed = true;
      state_->ArmLocked();
    }
  }
  state_->core->Resume();
}

void Timer::Cancel() {
  {
    std::lock_guard lock(state_->m);
    // Set under m, so a racing Due sees cancelled and neither re-adds its deadline nor merges.
    state_->cancelled = true;
    if (state_->entry) dispatch_internal::TimerThread::Get().Remove(state_->entry);
    state_->entry = 0;
  }
  // Outside m because it may wait for a running handler, and a handler may call Timer methods that
  // take m.
  state_->core->Cancel();
}

bool Timer::IsCancelled() const {
  return state_->core->IsCancelled();
}

TimerRef StartTimer(QueueRef target, std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds leeway, std::function<void()> handler) {
  auto timer = Timer::Create(std::move(target), std::move(handler));
  timer->Schedule(start, interval, leeway);
  timer->Resume();
  return timer;
}

}  // namespace platform
