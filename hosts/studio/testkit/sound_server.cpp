/*
 * Starts a private PulseAudio daemon as a child process and stops it again. Start makes a "pulse"
 * folder under the given dir, spawns pulseaudio with an environment that points every runtime and
 * config path at that folder, then probes the Unix socket with Accepts until a connection
 * succeeds, the child exits, or 30 seconds pass. Stop sends SIGTERM and reaps the child; it runs
 * from the destructor and on timeout, and a pid_ of -1 means no server is running.
 */
#include "hosts/studio/testkit/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace pelko::studio::testkit {
namespace {

// Opens a fresh connection and closes it at once; success means the daemon is listening. Because
// addr is zero-initialised and strncpy copies at most one byte less than sun_path, the path always
// stays zero-terminated.
bool Accepts(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool SoundServer::Start(const std::string& dir, std::string* error) {
  namespace fs = std::filesystem;
  const std::string home = dir + "/pulse";
  fs::create_directories(home);
  socket_ = home + "/native";
  // sun_path must hold the path plus its terminating zero; a longer path would be cut short in
  // Accepts and probe a different name.
  if (socket_.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = "socket path too long: " + socket_;
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null, stdout goes to the log file, and stderr is duplicated onto it, so
  // --log-target=stderr output ends up in the log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = home + "/log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // -n: no default script; the modules we need, nothing that looks for
  // hardware, D-Bus or other users' servers.
  std::vector<std::string> args = {
      "pulseaudio",
      "-n",
      "--daemonize=no",
      "--use-pid-file=no",
      "--exit-idle-time=-1",
      "--log-target=stderr",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
      "--load=module-null-sink sink_name=studio_test rate=48000 format=float32le channels=2",
  };
  // This environment replaces the caller's entirely: each place PulseAudio looks for state points
  // into the private folder, and PATH is fixed.
  std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "PULSE_RUNTIME_PATH=" + home,
                                  "XDG_CONFIG_HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    *error = std::string("cannot start pulseaudio: ") + strerror(rc);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Accepts(socket_)) {
    int status = 0;
    // A child that has already exited is reaped here and pid_ is cleared, so Stop never signals a
    // reused pid.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "pulseaudio exited; see " + log;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      *error = "pulseaudio did not accept clients; see " + log;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void SoundServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Retries waitpid when a signal interrupts it, so the child is reaped before pid_ is cleared.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

}  // namespace pelko::studio::testkit
