/*
 * Runs the meetrelay helper as a child process and exchanges JSON lines with it: ops go to its
 * standard input, events come from its standard output, and its standard error goes to the log.
 * Start spawns it with fresh pipes and two reader threads, then waits for a "listening" event
 * carrying a WHEP address. ReadEvents updates the shared MeetingState, participant list and event
 * history under mu_, wakes waiters and calls subscribed listeners. When the child's output ends,
 * Ended reaps it, escalating to signals, and resets the state. Stop closes the child's input and
 * joins both readers.
 */
#include "hosts/studio/meeting_child.h"

#include <fcntl.h>
#include <obs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "hosts/studio/studio.h"

// The process environment, copied for the child with PELKO_API_URL possibly replaced.
extern char** environ;

namespace pelko::studio {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Where meetrelay lives: PELKO_MEETRELAY, else the one this build made.
std::string MeetrelayPath() {
  // An empty PELKO_MEETRELAY counts as unset.
  if (const char* p = getenv("PELKO_MEETRELAY"); p && *p) return p;
#ifdef PELKO_MEETRELAY_BUILT
  return PELKO_MEETRELAY_BUILT;
#else
  // A bare name is searched on PATH by posix_spawnp.
  return "meetrelay";
#endif
}

// exit(3) gives "exit status 3"; a SIGKILL death gives "killed by signal 9".
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Reads lines from fd until its end; each complete line goes to `line`.
void ReadLines(int fd, const std::function<void(const std::string&)>& line) {
  // Bytes after the last newline wait in buffer for the next read; at end of input an unterminated
  // last line is still delivered, and CRLF endings lose the CR.
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the stream like end of file.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at;
    while ((at = buffer.find('\n')) != std::string::npos) {
      std::string text = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      line(text);
    }
  }
  if (!buffer.empty()) line(buffer);
  // ReadLines owns fd and closes it when done.
  close(fd);
}

// The event as Studio prints it: the WHEP address carries a secret path.
std::string Shown(const json& event) {
  json copy = event;
  if (copy.contains("whep")) copy["whep"] = "(address)";
  // With replace, invalid UTF-8 is written as replacement characters instead of throwing.
  return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Succeeds only when the whole string is a number that fits in uint32_t.
bool ParseMs(const std::string& s, uint32_t* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

MeetingChild& MeetingChild::Get() {
  // Allocated once and never deleted, so no static destructor runs while reader threads may still
  // use it.
  static MeetingChild* child = new MeetingChild();  // outlives every player
  return *child;
}

bool MeetingChild::Start(const std::string& api, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // pid_ is cleared by Ended once a child has been reaped, so only a live child blocks a new
    // start.
    if (pid_ > 0) {
      *error = "meetrelay runs already";
      return false;
    }
  }
  // A child that ended before: its readers have finished.
  if (events_.joinable()) events_.join();
  if (diagnostics_.joinable()) diagnostics_.join();

  // Ops to a child that died must fail as a write error, not end Studio.
  signal(SIGPIPE, SIG_IGN);
  // in carries ops to the child, out its events, err its diagnostics; O_CLOEXEC keeps the parent's
  // ends out of the child, which gets only the dup2 copies.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // With an api given, any inherited PELKO_API_URL is left out and the given one appended, so
    // the child sees one value.
    if (!api.empty() && strncmp(*e, "PELKO_API_URL=", 14) == 0) continue;
    env.emplace_back(*e);
  }
  if (!api.empty()) env.push_back("PELKO_API_URL=" + api);
  std::vector<char*> envp;
  // envp points into env's strings, which must outlive the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = MeetrelayPath();
  char* argv[] = {path.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, in[0], 0);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_adddup2(&files, err[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, path.c_str(), &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  // The child's ends are closed here whether or not the spawn worked, so the readers see end of
  // file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns an error number rather than setting errno.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    *error = "cannot start " + path + ": " + strerror(rc);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = pid;
    in_ = in[1];
    // stopping_ stays false until Stop, so Ended logs any exit before then as unexpected.
    stopping_ = false;
  }
  blog(LOG_INFO, "meetrelay started, pid %d", static_cast<int>(pid));
  events_ = std::thread([this, fd = out[0]] { ReadEvents(fd); });
  diagnostics_ = std::thread([this, fd = err[0]] { ReadDiagnostics(fd); });

  // meetrelay announces its address before it reads any op.
  std::unique_lock<std::mutex> lock(mu_);
  // Waits up to 10 s until ReadEvents sets alive on a "listening" event or Ended sets pid_ to -1.
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return state_.alive || pid_ <= 0; })) {
    *error = "meetrelay did not announce its address";
    return false;
  }
  if (!state_.alive) {
    *error = "meetrelay ended at start";
    return false;
  }
  return true;
}

// Joining the readers waits for Ended, so when Stop returns the child has been reaped and the
// state reset.
void MeetingChild::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // The end of its input is meetrelay's sign to leave the room and exit.
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  if (events_.joinable()) events_.join();
  if (diagnostics_.joinable()) diagnostics_.join();
}

bool MeetingChild::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_ > 0;
}

pid_t MeetingChild::Pid() {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_;
}

// Writes the op as one line, looping over partial writes; mu_ is held for the whole write so lines
// from two callers never interleave, and with SIGPIPE ignored a dead child shows as EPIPE.
bool MeetingChild::Send(const json& op, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (in_ < 0 || pid_ <= 0) {
    *error = "meetrelay does not run";
    return false;
  }
  // A select records its send time so the "selected" event can log the delay.
  if (op.value("op", "") == "select") {
    state_.selected_at = Clock::now();
    state_.selected_once = true;
  }
  const std::string line = op.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(in_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("writing to meetrelay: ") + strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Searches only after the last event taken, so each event is taken once; unmatched events before
// the match are passed over for good.
bool MeetingChild::TakeEvent(const std::string& name, json* event) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = event_cursor_; i < events_seen_.size(); ++i) {
    if (events_seen_[i].value("event", "") == name) {
      *event = events_seen_[i];
      event_cursor_ = i + 1;
      return true;
    }
  }
  return false;
}

std::vector<Participant> MeetingChild::Participants() {
  std::lock_guard<std::mutex> lock(mu_);
  return participants_;
}

MeetingState MeetingChild::State() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

int MeetingChild::Subscribe(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(mu_);
  listeners_[next_listener_] = std::move(changed);
  // Each call gets a new id, even after unsubscriptions.
  return next_listener_++;
}

void MeetingChild::Unsubscribe(int id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.erase(id);
  }
  // A Notify may hold a copy of the listener: once it is done, no call of it
  // can reach the subscriber, which is usually about to be destroyed.
  std::lock_guard<std::mutex> wait(calling_);
}

// Listeners are copied under mu_ and called without it, so a listener may call back into
// MeetingChild; calling_ is held throughout, which Unsubscribe relies on.
void MeetingChild::Notify() {
  std::lock_guard<std::mutex> calling(calling_);
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, fn] : listeners_) calls.push_back(fn);
  }
  for (auto& fn : calls) fn();
}

void MeetingChild::ReadEvents(int fd) {
  ReadLines(fd, [this](const std::string& text) {
    // Parsing without exceptions yields a discarded value for bad JSON, which fails is_object.
    json event = json::parse(text, nullptr, false);
    if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) {
      blog(LOG_WARNING, "meetrelay: not an event: %.200s", text.c_str());
      return;
    }
    const std::string name = event["event"];
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (name == "listening") {
        state_.whep = event.value("whep", "");
        // alive follows a non-empty WHEP address, which Start waits for.
        state_.alive = !state_.whep.empty();
      } else if (name == "selected") {
        state_.codec = event.value("codec", "");
        // generation changes on every selection, disconnection and end of the child.
        ++state_.generation;
        blog(LOG_INFO, "meeting: selection announced, %lld ms after the select",
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state_.selected_at)
                     .count()));
      } else if (name == "disconnected") {
        state_.codec.clear();
        ++state_.generation;
      } else if (name == "participants" && event.contains("list") && event["list"].is_array()) {
        // Each participants event replaces the whole list.
        participants_.clear();
        for (const json& p : event["list"]) {
          if (!p.is_object()) continue;
          Participant part;
          part.identity = p.value("identity", "");
          part.name = p.value("name", "");
          part.playable = p.value("playable", false);
          participants_.push_back(part);
        }
      }
      // Every valid event is kept, the ones handled above included, for TakeEvent.
      events_seen_.push_back(event);
    }
    // Wakes Start's wait after mu_ is released.
    cv_.notify_all();
    Studio::Print("meeting " + Shown(event));
    Notify();
  });
  // Output has ended, so the child is leaving or gone.
  Ended();
}

void MeetingChild::ReadDiagnostics(int fd) {
  ReadLines(fd, [](const std::string& text) { blog(LOG_INFO, "meetrelay: %s", text.c_str()); });
}

void MeetingChild::Ended() {
  pid_t pid;
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid = pid_;
    stopping = stopping_;
  }
  // Its output has ended: meetrelay is leaving. Give it the time its own
  // shutdown takes, then end it.
  int status = 0;
  bool reaped = false;
  const auto start = Clock::now();
  bool termed = false;
  // Polls every 20 ms: after 3 s sends SIGTERM, after 6 s SIGKILL and a blocking wait.
  while (!reaped) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as no such child, ends the loop unreaped.
    if (r == pid || (r < 0 && errno != EINTR)) {
      reaped = r == pid;
      break;
    }
    const auto waited = Clock::now() - start;
    if (!termed && waited > std::chrono::seconds(3)) {
      kill(pid, SIGTERM);
      termed = true;
    } else if (waited > std::chrono::seconds(6)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      reaped = true;
    }
    usleep(20000);
  }
  const std::string how = reaped ? DescribeStatus(status) : "not reaped";
  // Only an exit during Stop is logged as expected.
  if (stopping) {
    blog(LOG_INFO, "meetrelay ended: %s", how.c_str());
  } else {
    blog(LOG_ERROR, "meetrelay ended unexpectedly: %s", how.c_str());
  }
  {
    // Clears everything a child held so State and Participants report no meeting.
    std::lock_guard<std::mutex> lock(mu_);
    pid_ = -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
    state_.alive = false;
    state_.whep.clear();
    state_.codec.clear();
    ++state_.generation;
    participants_.clear();
  }
  cv_.notify_all();
  Notify();
}

// ---- script commands -------------------------------------------------------------

bool Studio::CmdMeeting(const Command& cmd) {
  MeetingChild& meeting = MeetingChild::Get();
  const std::string sub = cmd.words.empty() ? "" : cmd.words[0];
  std::string error;
  // Starts the child only when none runs; on failure it reports through Fail and returns false.
  auto ensure_started = [&](const std::string& api) {
    if (meeting.Running()) return true;
    if (meeting.Start(api, &error)) return true;
    Fail(cmd, error);
    return false;
  };
  auto send = [&](const json& op) {
    if (meeting.Send(op, &error)) return true;
    return Fail(cmd, error);
  };

  if (sub == "start") {
    std::map<std::string, std::string> opts;
    if (!ParseOptions(cmd.words, 1, &opts, &error)) return Fail(cmd, error);
    for (auto& [key, value] : opts) {
      // api is the only option accepted.
      if (key != "api") return Fail(cmd, "unknown option " + key);
    }
    // Unlike join, start refuses a running child instead of reusing it.
    if (meeting.Running()) return Fail(cmd, "meetrelay runs already");
    if (!ensure_started(opts["api"])) return false;
    Print("meeting started pid=" + std::to_string(meeting.Pid()));
    return true;
  }
  if (sub == "join") {
    // The rest of the line after "join" must be a JSON object; its "op" is set to join whatever it
    // held.
    json op = json::parse(cmd.Tail(1), nullptr, false);
    if (!op.is_object()) return Fail(cmd, "usage: meeting join {\"link\":…,\"name\":…[,\"password\":…]}");
    op["op"] = "join";
    if (!ensure_started("") || !send(op)) return false;
    Print("meeting join sent");
    return true;
  }
  if (sub == "select") {
    if (cmd.words.size() != 2) return Fail(cmd, "usage: meeting select <identity>");
    if (!send({{"op", "select"}, {"identity", cmd.words[1]}})) return false;
    Print("meeting select " + cmd.words[1]);
    return true;
  }
  if (sub == "refresh") {
    if (!send({{"op", "refresh"}})) return false;
    Print("meeting refresh sent");
    return true;
  }
  if (sub == "wait") {
    uint32_t ms = 30000;
    // ms defaults to 30000; the words are wait, the event name and an optional ms.
    if (cmd.words.size() < 2 || cmd.words.size() > 3 ||
        (cmd.words.size() == 3 && !ParseMs(cmd.words[2], &ms))) {
      return Fail(cmd, "usage: meeting wait <event> [<ms>]");
    }
    // Events arrive on the reader thread; the loop re-checks on every one.
    const int listener = meeting.Subscribe([this] { loop_.Notify(); });
    json event;
    const bool found = loop_.RunUntil([&] { return meeting.TakeEvent(cmd.words[1], &event); },
                                      UiLoop::Clock::now() + std::chrono::milliseconds(ms));
    // Unsubscribing waits for any Notify under way, so the lambda capturing this is not called
    // after the wait.
    meeting.Unsubscribe(listener);
    if (!found) return Fail(cmd, "no \"" + cmd.words[1] + "\" event within " + std::to_string(ms) + " ms");
    Print("waited " + cmd.words[1]);
    return true;
  }
  if (sub == "stop") {
    // Stop also runs when no child is running; it only closes and joins what exists.
    meeting.Stop();
    Print("meeting stopped");
    return true;
  }
  return Fail(cmd, "usage: meeting start|join|select|refresh|wait|stop …");
}

bool Studio::CmdParticipants(const Command& cmd) {
  if (!cmd.words.empty()) return Fail(cmd, "usage: participants");
  const std::vector<Participant> list = MeetingChild::Get().Participants();
  for (const Participant& p : list) {
    // One line per participant, then the count.
    Print("participant " + p.identity + " playable=" + (p.playable ? "1" : "0") + " " + p.name);
  }
  Print("participants " + std::to_string(list.size()));
  return true;
}

void StopMeeting() {
  MeetingChild& meeting = MeetingChild::Get();
  // Stops the child only when one runs.
  if (meeting.Running()) meeting.Stop();
}

}  // namespace pelko::studio
