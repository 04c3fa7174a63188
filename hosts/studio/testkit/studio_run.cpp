/*
 * Test helpers that run the studio executable as a real child process. RunStudio writes the script
 * into dir and builds the arguments: one --plugins pair per folder, then extra_args, then the
 * script path. It copies the caller's environment with DISPLAY replaced and spawns the executable
 * with stdout and stderr on two pipes. It drains both pipes with poll until both close or the
 * timeout passes, kills the child on timeout, reaps it, and splits stdout into lines for
 * StudioResult.
 */
#include "hosts/studio/testkit/studio_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace pelko::studio::testkit {

std::string StudioExecutable() {
  // These paths come from compile-time definitions.
  return PELKO_STUDIO_EXE;
}
std::string BuildPluginDir() {
  return PELKO_OBS_PLUGIN_DIR;
}
std::string TestPluginDir() {
  return PELKO_TEST_OBS_PLUGIN_DIR;
}

std::string MakeTempDir(const std::string& tag) {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, giving a
  // path like /tmp/pelko-probe- followed by six random characters.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelko-" + tag + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::vector<std::string> StudioResult::With(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // True only when the line begins with prefix; an empty prefix matches every line.
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

std::string StudioResult::Text() const {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all + "--- stderr ---\n" + stderr_text;
}

StudioResult RunStudio(const StudioRun& run, const std::string& script, const std::string& dir) {
  StudioResult result;
  const std::string script_path = dir + "/script.txt";
  std::ofstream(script_path) << script;

  std::vector<std::string> args = {StudioExecutable()};
  const std::vector<std::string> dirs =
      run.plugin_dirs.empty() ? std::vector<std::string>{BuildPluginDir()} : run.plugin_dirs;
  for (const std::string& d : dirs) {
    args.push_back("--plugins");
    args.push_back(d);
  }
  args.insert(args.end(), run.extra_args.begin(), run.extra_args.end());
  args.push_back(script_path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    // Drops any inherited DISPLAY so the child sees exactly one, the run's display.
    if (strncmp(*e, "DISPLAY=", 8) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("DISPLAY=" + run.display);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // If a pipe cannot be made, the result stays at exit_code -1 with no lines and empty
  // stderr_text.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a usable path to the executable.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends straight away. Otherwise read would never return end of file
  // and the loop would run until the deadline even after the child exits.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    result.stderr_text = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
    return result;
  }

  std::string out_text;
  // One deadline covers the whole read loop, 240 s by default.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeout_seconds);
  bool out_open = true, err_open = true, timed_out = false;
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll ignores an fd of -1, so a pipe that has already closed stays in the array but is no
    // longer watched.
    pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up with no data left makes read return 0, which marks that pipe closed.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(p[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? out_text : result.stderr_text).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (timed_out) {
    // The killed child leaves exit_code at -1, and the note in stderr_text makes the timeout
    // visible in Text().
    kill(pid, SIGKILL);
    result.stderr_text += "\n(pelko-studio killed after " + std::to_string(run.timeout_seconds) + " s)";
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit sets exit_code; death by a signal leaves -1.
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  size_t start = 0;
  // Splits on newlines. A trailing newline adds no empty last entry, but blank lines in the middle
  // are kept: "a\n\nb\n" gives "a", "", "b".
  while (start < out_text.size()) {
    size_t end = out_text.find('\n', start);
    if (end == std::string::npos) end = out_text.size();
    result.lines.push_back(out_text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace pelko::studio::testkit
