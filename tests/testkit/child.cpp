/*
 * Starts a program in its own process group, feeds its standard input, collects its output as
 * lines, and finally kills and reaps the whole group; it also reads /proc to count what a process
 * holds. The constructor forks and execs. A close-on-exec pipe tells the parent whether exec
 * failed, and the child writes errno into it when it does. A reader thread polls the output pipes
 * plus a wake pipe, appends whole lines to `out_`/`err_` under `mu_` and signals `changed_`. The
 * Wait methods sleep on that condition variable. Finish and Stop close input, call WaitExit (which
 * kills the group and reaps the program), and only then call EndReader, which drains the output
 * and joins the thread.
 */
#include "tests/testkit/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace pelko::testkit {

namespace {

// Resetting to -1 lets the same descriptor be closed again later, from the destructor or after the
// reader loop, without touching a reused number.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, ChildOptions options)
    : merged_(options.mergeStderr) {
  // Returns before any pipe or fork, so pid_ stays -1, started() is false and no reader thread
  // exists.
  if (argv.empty()) return;
  std::vector<std::string> all = env;
  // The given entries come first, then ours, each kept unless an entry already names it or dropEnv
  // rejects it. For example, env {"A=1"} with ours "A=2", "B=3" gives {"A=1", "B=3"}.
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // The name runs up to the first '=', or is the whole entry when there is none.
    const std::string name(*e, eq ? size_t(eq - *e) : std::strlen(*e));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      // Comparing `name` plus "=" keeps "AB=..." from replacing "A".
      return x.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced && !(options.dropEnv && options.dropEnv(name))) all.emplace_back(*e);
  }
  std::vector<char*> args, envp;
  // The pointers refer to `argv` and `all`, which stay alive here until exec in the child.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1}, exec[2] = {-1, -1};
  // Every pipe is close-on-exec, so only the copies placed on 0, 1 and 2 reach the program. When
  // output is merged, `err` is never created and stays {-1, -1}. Any failure leaves pid_ at -1.
  bool piped = pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(wake, O_CLOEXEC) == 0 &&
               pipe2(exec, O_CLOEXEC) == 0 && (merged_ || pipe2(err, O_CLOEXEC) == 0);
  // Captured before fork so the child can tell whether its parent died before the death signal was
  // armed.
  const pid_t parent = getpid();
  const bool dieWithTest = options.dieWithTest;
  auto* beforeExec = options.beforeExec;
  if (piped) pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    // When the parent is already gone, getppid no longer matches, and the child quits instead of
    // running unowned.
    if (dieWithTest && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(112);
    // dup2 clears close-on-exec on the new descriptor, which is how 0, 1 and 2 survive exec; when
    // merged, both 1 and 2 are the output pipe.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(merged_ ? out[1] : err[1], 2);
    // Whatever we hold without close-on-exec stays with us; the exec pipe
    // closes itself when exec succeeds.
    const int report = fcntl(exec[1], F_DUPFD_CLOEXEC, 3);
    // `report` is the lowest free descriptor from 3 up, itself close-on-exec.
    if (report < 0) _exit(126);
    // This line and the next close everything above 2 except `report`. For example, with report 7
    // they close 3 to 6 and then 8 upward. With report 3 the first range runs from 3 to 2 and
    // closes nothing.
    close_range(3, report > 3 ? unsigned(report - 1) : 2u, 0);
    close_range(unsigned(report + 1), ~0U, 0);
    int error = 0;
    // When beforeExec fails without setting errno, EPERM is reported, so the parent never reads a
    // zero.
    if (beforeExec && !beforeExec()) {
      error = errno ? errno : EPERM;
    } else {
      execvpe(args[0], args.data(), envp.data());
      error = errno;
    }
    (void)!write(report, &error, sizeof error);
    // Reached only when exec failed or beforeExec refused, after the errno has been written.
    _exit(127);
  }
  if (pid_ > 0) setpgid(pid_, pid_);  // whichever runs first, the group exists before we signal it
  // The child's ends are closed here; the parent must drop exec[1] too, or the read below would
  // never see end of file after a successful exec.
  for (int* fd : {&in[0], &out[1], &err[1], &exec[1]}) closeFd(*fd);
  if (pid_ > 0) {
    // Nothing comes through the exec pipe when the program started.
    int error = 0;
    ssize_t n;
    // Blocks until exec closes the pipe (n == 0, started) or the child reports an errno (n > 0).
    while ((n = read(exec[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // A failed start is reaped at once so no zombie is left, and errno carries the child's error,
    // for example ENOENT for a missing path.
    if (n > 0) {
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      errno = error;
    }
  }
  closeFd(exec[0]);
  // On any failure both streams are marked ended, so Wait calls return immediately instead of
  // waiting out their deadline.
  if (pid_ <= 0) {
    pid_ = -1;
    for (int* fd : {&in[1], &out[0], &err[0], &wake[0], &wake[1]}) closeFd(*fd);
    out_.ended = err_.ended = true;
    return;
  }
  in_ = in[1];
  wake_ = wake[1];
  wakeRead_ = wake[0];
  if (merged_) err_.ended = true;
  // The thread takes over the read ends; wake[0] is also kept in wakeRead_ so it is closed only
  // after the join.
  reader_ = std::thread([this, o = out[0], e = err[0], w = wake[0]] { Read(o, e, w); });
}

// Input is closed first; a program not yet reaped has its group killed and is reaped; the reader
// is then joined without waiting for more output.
Child::~Child() {
  CloseInput();
  if (pid_ > 0 && !status_) {
    SignalGroup(SIGKILL);
    WaitExit(10s);
  }
  EndReader(0ms);
}

// `pending` holds each stream's unfinished line. For example, chunks "a\nb" then "c\n" yield "a"
// and then "bc".
void Child::Read(int out, int err, int wake) {
  std::string pending[2];
  int fds[2] = {out, err};
  for (;;) {
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake, POLLIN, 0}};
    // When merged, fds[1] starts at -1, so closing standard output alone ends the loop.
    if (fds[0] < 0 && fds[1] < 0) break;
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake byte takes priority over data. 'o' closes the stdout read end and discards its
    // partial line; any other byte, or a failed read, ends the thread.
    if (p[2].revents) {
      char byte = 0;
      if (read(wake, &byte, 1) != 1 || byte != 'o') break;
      std::lock_guard<std::mutex> lock(mu_);
      closeFd(fds[0]);
      out_.ended = true;
      changed_.notify_all();
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !p[i].revents) continue;
      char chunk[65536];
      const ssize_t n = read(fds[i], chunk, sizeof chunk);
      // An interrupted read is retried on the next poll round.
      if (n < 0 && errno == EINTR) continue;
      Lines_& to = i == 0 ? out_ : err_;
      std::lock_guard<std::mutex> lock(mu_);
      // End of file or a read error ends that stream for good.
      if (n <= 0) {
        if (!pending[i].empty()) to.lines.push_back(pending[i]);  // an unfinished last line counts too
        to.ended = true;
        closeFd(fds[i]);
      } else {
        pending[i].append(chunk, size_t(n));
        for (size_t nl; (nl = pending[i].find('\n')) != std::string::npos; pending[i].erase(0, nl + 1)) {
          to.lines.push_back(pending[i].substr(0, nl));
        }
      }
      changed_.notify_all();
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);
  std::lock_guard<std::mutex> lock(mu_);
  out_.ended = err_.ended = true;
  changed_.notify_all();
}

// Waits up to `drain` for the program's output to end, then writes 'q' so the loop stops even if a
// leftover process still holds the write ends.
void Child::EndReader(std::chrono::milliseconds drain) {
  if (!reader_.joinable()) return;
  {
    // What the program wrote before it ended is read first; a helper it left
    // running with our pipes open does not hold us.
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, drain, [&] { return out_.ended && err_.ended; });
  }
  if (wake_ >= 0) {
    char byte = 'q';
    (void)!write(wake_, &byte, 1);
  }
  reader_.join();
  closeFd(wake_);
  closeFd(wakeRead_);
}

// Loops over partial writes; an error or a zero-byte write returns false.
bool Child::SendRaw(const std::string& bytes) {
  if (in_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void Child::CloseInput() {
  closeFd(in_);
}

// Blocks until the reader has closed the stdout read end; with no reader thread it returns at
// once.
void Child::CloseOutput() {
  if (wake_ < 0) return;
  char byte = 'o';
  (void)!write(wake_, &byte, 1);
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return out_.ended; });
}

// Lines before `mark` are never looked at again, and lines that fail `pred` are passed over for
// good.
std::optional<std::string> Child::Wait(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout, Stream stream) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto end = std::chrono::steady_clock::now() + timeout;
  Lines_& from = Of(stream);
  for (;;) {
    for (; from.mark < from.lines.size(); ++from.mark) {
      if (pred(from.lines[from.mark])) return from.lines[from.mark++];
    }
    // The ended check comes only after every buffered line has been scanned.
    if (from.ended) return std::nullopt;
    // A wakeup that arrives at the deadline still scans any new lines once before giving up.
    if (changed_.wait_until(lock, end) == std::cv_status::timeout && from.mark == from.lines.size())
      return std::nullopt;
  }
}

std::optional<std::string> Child::WaitPrefix(const std::string& prefix, std::chrono::milliseconds timeout,
                                             Stream stream) {
  return Wait([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout, stream);
}

std::optional<std::string> Child::NextLine(std::chrono::milliseconds timeout, Stream stream) {
  return Wait([](const std::string&) { return true; }, timeout, stream);
}

// Counts every line of the stream, ignoring `mark`.
bool Child::WaitLines(size_t count, std::chrono::milliseconds timeout, Stream stream) {
  std::unique_lock<std::mutex> lock(mu_);
  Lines_& from = Of(stream);
  changed_.wait_for(lock, timeout, [&] { return from.lines.size() >= count || from.ended; });
  return from.lines.size() >= count;
}

std::vector<std::string> Child::Lines(Stream stream) {
  std::lock_guard<std::mutex> lock(mu_);
  return Of(stream).lines;
}

std::vector<std::string> Child::With(const std::string& text, Stream stream) {
  std::vector<std::string> out;
  for (const auto& l : Lines(stream))
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

// With merged output, stderr lines are already among the stdout lines, so no prefixed section is
// added.
std::string Child::Text() {
  std::string text;
  for (const auto& l : Lines(Stream::out)) text += l + "\n";
  if (!merged_) {
    for (const auto& l : Lines(Stream::err)) text += "stderr: " + l + "\n";
  }
  return text;
}

// Once status_ is set the pid may be reused, so nothing is sent.
void Child::Signal(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

void Child::SignalGroup(int signal) {
  // Once the program is reaped its number may be reused, so the group was
  // killed then and is left alone now.
  if (pid_ > 0 && !status_) kill(-pid_, signal);
}

// Polls every 5 ms. WNOWAIT leaves the ended program as a zombie, so its pid still names the group
// while the group is killed; only then is it reaped.
std::optional<int> Child::WaitExit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Seen ended but not reaped, its number still names its group: whatever
    // it left running there is killed before the number is given back.
    siginfo_t info{};
    const int r = waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) {
      kill(-pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
      // With the group gone the pipes end at once: what it wrote is all
      // in Lines() when this returns.
      std::unique_lock<std::mutex> lock(mu_);
      // The wait is bounded at 2 s, so a pipe held open elsewhere cannot block the return.
      changed_.wait_for(lock, 2s, [&] { return out_.ended && err_.ended; });
      return status_;
    }
    // Errors other than EINTR, such as no such child, give up at once.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// A normal exit gives its code; death by a signal gives -1.
int Child::CodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program that never started returns -1.
int Child::Finish(std::chrono::milliseconds timeout) {
  CloseInput();
  if (pid_ <= 0) return -1;
  std::optional<int> status = WaitExit(timeout);
  if (!status) {
    SignalGroup(SIGKILL);
    status = WaitExit(10s);
  }
  EndReader(2s);
  return status ? CodeOf(*status) : -1;
}

// SIGTERM goes to the whole group; if the program has not ended within `grace`, the group gets
// SIGKILL.
int Child::Stop(std::chrono::milliseconds grace) {
  CloseInput();
  if (pid_ <= 0) return -1;
  if (!status_) SignalGroup(SIGTERM);
  std::optional<int> status = WaitExit(grace);
  if (!status) {
    SignalGroup(SIGKILL);
    status = WaitExit(10s);
  }
  EndReader(2s);
  return status ? CodeOf(*status) : -1;
}

std::optional<Usage> UsageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Usage u;
  DIR* fds = opendir((proc + "/fd").c_str());
  // No fd directory means the process is gone or unreadable.
  if (!fds) return std::nullopt;
  while (dirent* e = readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    ++u.fds;
    char target[256];
    // readlinkat writes no terminator, hence the one byte kept free and `target[n] = 0`.
    const ssize_t n = readlinkat(dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::strncmp(target, "socket:", 7) == 0) ++u.sockets;
    if (std::strncmp(target, "/memfd:", 7) == 0) ++u.memfds;
  }
  closedir(fds);
  if (DIR* tasks = opendir((proc + "/task").c_str())) {
    while (dirent* e = readdir(tasks))
      if (e->d_name[0] != '.') ++u.threads;
    closedir(tasks);
  }
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(" /dev/shm/") != std::string::npos || line.find(" /memfd:") != std::string::npos)
      ++u.shmMappings;
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value after "VmRSS:" is read as a number; stol skips the leading spaces and stops at "
    // kB".
    if (line.rfind("VmRSS:", 0) == 0) u.residentKiB = std::stol(line.substr(6));
  }
  return u;
}

std::string Describe(const Usage& u) {
  std::ostringstream s;
  s << u.fds << " descriptors (" << u.sockets << " sockets, " << u.memfds << " memfds), " << u.threads
    << " threads, " << u.shmMappings << " shared mappings, " << u.residentKiB << " KiB resident";
  return s.str();
}

// Socket inodes are first mapped to names from the net tables, then each descriptor's link text is
// looked up or shortened.
std::map<std::string, int> DescriptorKinds(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::map<std::string, std::string> sockets;  // inode -> what it is
  {
    std::ifstream in(proc + "/net/unix");
    std::string line;
    // The header line is skipped; the same happens below.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string num, refs, protocol, flags, type, state, inode, path;
      f >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
      const char* name = type == "0001"   ? "stream"
                         : type == "0002" ? "dgram"
                         : type == "0005" ? "seqpacket"
                                          : "?";
      sockets[inode] = std::string("socket unix ") + name + (path.empty() ? "" : " " + path);
    }
  }
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(proc + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string field, inode;
      // In the tcp and udp tables the inode is the tenth field.
      for (int i = 0; i < 9; ++i) f >> field;
      f >> inode;
      sockets[inode] = std::string("socket ") + table;
    }
  }
  std::map<std::string, int> kinds;
  DIR* fds = opendir((proc + "/fd").c_str());
  if (!fds) return kinds;
  while (dirent* e = readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    const ssize_t n = readlinkat(dirfd(fds), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string kind(target, size_t(n));
    if (kind.rfind("socket:[", 0) == 0) {
      // Strips "socket:[" and "]", so "socket:[4242]" looks up "4242"; an inode found in no table
      // stays plain "socket".
      auto it = sockets.find(kind.substr(8, kind.size() - 9));
      kind = it == sockets.end() ? "socket" : it->second;
    } else if (auto at = kind.find(":[");
               at != std::string::npos && kind[0] != '/' && kind.rfind("anon_inode:", 0) != 0) {
      kind.resize(at);  // pipe:[123] -> pipe
    }
    ++kinds[kind];
  }
  closedir(fds);
  return kinds;
}

// A kind present on one side only counts 0 on the other. For example, {pipe 3, /dev/null 1}
// against {pipe 3, /dev/null 2} gives " /dev/null 1->2".
std::string KindsChange(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::map<std::string, std::pair<int, int>> all;
  for (const auto& [k, n] : before) all[k].first = n;
  for (const auto& [k, n] : after) all[k].second = n;
  std::string out;
  for (const auto& [k, n] : all)
    if (n.first != n.second) out += " " + k + " " + std::to_string(n.first) + "->" + std::to_string(n.second);
  return out;
}

}  // namespace pelko::testkit
