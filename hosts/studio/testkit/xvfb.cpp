/*
 * Provides an X display for tests. It uses DISPLAY from the environment when that is set;
 * otherwise it spawns Xvfb with -displayfd, so Xvfb picks a free number and writes it to a pipe.
 * Answers tests liveness by running xdotool against the display under a timeout. RenewIfSilent
 * replaces an owned Xvfb that does not answer and prints the tail of its log. Stop terminates and
 * reaps the server and deletes the log. pid_ > 0 marks a server this object started, so a borrowed
 * display is never stopped or renewed.
 */
#include "hosts/studio/testkit/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace pelko::studio::testkit {

bool XDisplay::Start(std::string* error) {
  // A borrowed display leaves pid_ at -1, so owned() is false.
  if (const char* d = getenv("DISPLAY"); d && *d) {
    name_ = d;
    return true;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb writes the display number it took to fd 3 when it is ready.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Its own output is kept, for when it stops answering.
  char log[] = "/tmp/pelko-xvfb-XXXXXX";
  // mkstemp only creates a unique name here; the child reopens the file by that name for
  // appending.
  const int log_fd = mkstemp(log);
  if (log_fd >= 0) {
    close(log_fd);
    log_ = log;
  }
  posix_spawn_file_actions_addopen(&actions, 2, log_fd >= 0 ? log : "/dev/null", O_WRONLY | O_APPEND, 0);
  std::vector<std::string> args = {"Xvfb", "-displayfd",  "3",         "-screen",
                                   "0",    "1280x720x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close, so that read sees end of file if Xvfb exits without
  // reporting.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    *error = std::string("cannot start Xvfb: ") + strerror(rc);
    return false;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads until a newline ends the number, which may arrive in pieces. "99\n" becomes the name
  // ":99".
  while (number.empty() || number.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p = {fds[0], POLLIN, 0};
    // The wait ends on the deadline, a poll timeout, or a poll error; an interrupted poll also
    // ends it.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    // Stop kills and reaps an Xvfb that is still running but reported nothing in time.
    Stop();
    *error = "Xvfb did not report a display";
    return false;
  }
  number.pop_back();
  name_ = ":" + number;
  return true;
}

namespace {

// Waits up to `timeout_ms` for the child to end; kills it when it has not.
// Its exit status, or -1 when it had to be killed.
int WaitOrKill(pid_t pid, int timeout_ms) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // Any waitpid error other than an interrupt returns -1 without killing.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Polls every 10 ms until the deadline.
    usleep(10000);
  }
  // A late child is killed and then reaped, so it does not stay behind as a zombie.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

std::string Tail(const std::string& path, size_t bytes) {
  std::string text;
  if (path.empty()) return text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  const off_t size = lseek(fd, 0, SEEK_END);
  // Reads only the last `bytes` bytes: for a 5000-byte file and 2000 bytes, reading starts at
  // offset 3000. An empty path or a file that cannot be opened gives an empty string.
  const off_t from = size > off_t(bytes) ? size - off_t(bytes) : 0;
  text.resize(size_t(size - from));
  const ssize_t n = pread(fd, text.data(), text.size(), from);
  close(fd);
  // A short read trims the text to what was actually read.
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

}  // namespace

bool XDisplay::Answers(int timeout_ms) const {
  // Without a display name there is nothing to ask, so the answer is false.
  if (name_.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"xdotool", "getdisplaygeometry"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // The same DISPLAY replacement as for the studio child, pointing xdotool at this display.
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "DISPLAY=", 8) != 0) env_text.emplace_back(*e);
  env_text.push_back("DISPLAY=" + name_);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "xdotool", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return true;  // nothing to ask with: taken as answering
  const int status = WaitOrKill(pid, timeout_ms);
  // Only exit status 0 within the timeout counts as answering; a killed, failing or signalled
  // xdotool means silent.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool XDisplay::RenewIfSilent(int timeout_ms) {
  // A borrowed display is never renewed, and an answering one is left alone; both return false.
  if (!owned() || Answers(timeout_ms)) return false;
  // The log tail is read before Stop, because Stop deletes the log file.
  const std::string old = name_, log = Tail(log_, 2000);
  Stop();
  std::string error;
  const bool started = Start(&error);
  fprintf(stderr, "Xvfb %s did not answer within %d ms; %s\nits output:\n%s\n", old.c_str(), timeout_ms,
          started ? ("a new Xvfb on " + name_ + " in its place").c_str() : ("no new one: " + error).c_str(),
          log.c_str());
  return true;
}

void XDisplay::Stop() {
  if (pid_ > 0) {
    // SIGTERM first, then up to 5 s for a clean exit before WaitOrKill sends SIGKILL.
    kill(pid_, SIGTERM);
    WaitOrKill(pid_, 5000);
  }
  pid_ = -1;
  // The log goes with the server; a borrowed display has no log, so nothing is unlinked.
  if (!log_.empty()) unlink(log_.c_str());
  log_.clear();
}

}  // namespace pelko::studio::testkit
