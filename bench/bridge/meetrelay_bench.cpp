// Prints meetrelay's start-up time (process start to "listening") and the
// rate of WHEP OPTIONS requests it answers on loopback, on one kept-alive
// connection and on 16 at once. As a peer, the same load goes to a
// cpp-httplib server with the library's defaults in this process.
// Every load is bounded in count and in time.
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// One meetrelay child: its pid, the write end of its stdin, the read end of its stdout, and the
// WHEP URL it announced.
struct relayProcess {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string whep;

  // Starts the program and waits for "listening"; the time it took, in ms.
  double start() {
    int inPipe[2], outPipe[2];
    // O_CLOEXEC keeps these pipe ends out of the exec'd program. The dup2 copies below, as
    // descriptors 0 and 1, carry no such flag and survive the exec.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) return -1;
    auto t0 = clock_type::now();
    pid = fork();
    if (pid == 0) {
      dup2(inPipe[0], 0);
      dup2(outPipe[1], 1);
      char* argv[] = {const_cast<char*>(MEETRELAY_PATH), nullptr};
      execve(MEETRELAY_PATH, argv, environ);
      // Reached only when execve fails. _exit skips the atexit handlers and stdio buffers the fork
      // copied from the parent.
      _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
    std::string line;
    char c;
    pollfd p{out, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    // Parsing without exceptions gives a discarded value on bad input, which is_object rejects, so
    // a garbled or empty line returns -1.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || event["event"] != "listening") return -1;
    whep = event["whep"];
    return ms;
  }

  // Closes the child's stdin before waitpid, which has no time limit. If start never forked, pid
  // and the descriptors are -1 and nothing is done.
  void stop() {
    if (in >= 0) close(in);
    int status;
    if (pid > 0) waitpid(pid, &status, 0);
    if (out >= 0) close(out);
    in = out = -1;
    pid = -1;
  }
};

struct loadResult {
  long ok = 0, failed = 0;
  double seconds = 0;
  // Answered requests per second. Zero elapsed time gives 0 rather than a division by zero.
  double rate() const { return seconds > 0 ? ok / seconds : 0; }
};

// `connections` clients, each on one kept-alive connection, send OPTIONS
// until `perConnection` requests are done or `limit` has passed.
loadResult optionsLoad(const std::string& url, int connections, long perConnection,
                       std::chrono::seconds limit) {
  std::atomic<long> ok{0}, failed{0};
  auto t0 = clock_type::now();
  auto deadline = t0 + limit;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      // Each thread keeps one easy handle for all its requests, so libcurl can reuse the
      // connection between them.
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "OPTIONS");
      // NOSIGNAL stops libcurl from using signals for its timeouts, which is needed with many
      // threads running at once.
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      // The deadline is checked before each request, so a thread can overrun it by one request,
      // bounded by the 5 s timeout.
      for (long n = 0; n < perConnection && clock_type::now() < deadline; ++n) {
        long status = 0;
        // Only a 204 answer counts as answered. Transport errors and any other status are
        // failures.
        if (curl_easy_perform(c) == CURLE_OK &&
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 204) {
          ++ok;
        } else {
          ++failed;
        }
      }
      curl_easy_cleanup(c);
    });
  }
  for (auto& t : threads) t.join();
  return {ok.load(), failed.load(), std::chrono::duration<double>(clock_type::now() - t0).count()};
}

void report(const char* what, const loadResult& r) {
  std::printf("  %-34s %9.0f req/s  (%ld answered, %ld failed, %.2f s)\n", what, r.rate(), r.ok, r.failed,
              r.seconds);
}

}  // namespace

int main() {
  // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  constexpr int kStarts = 30;
  std::vector<double> starts;
  for (int i = 0; i < kStarts; ++i) {
    relayProcess p;
    double ms = p.start();
    p.stop();
    if (ms < 0) {
      std::fprintf(stderr, "meetrelay did not start\n");
      return 1;
    }
    starts.push_back(ms);
  }
  std::sort(starts.begin(), starts.end());
  // With 30 sorted runs, the median is index 15 and p90 is index 27.
  std::printf("start to \"listening\" over %d runs: min %.2f ms, median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              kStarts, starts.front(), starts[kStarts / 2], starts[kStarts * 9 / 10], starts.back());

  constexpr long kPerConnection = 200000;
  const auto kLimit = std::chrono::seconds(3);

  relayProcess relay;
  if (relay.start() < 0) return 1;
  std::printf("WHEP OPTIONS, meetrelay:\n");
  loadResult relayOne = optionsLoad(relay.whep, 1, kPerConnection, kLimit);
  report("1 connection", relayOne);
  // The 16 connections split the same total: 200000 / 16 = 12500 requests each.
  loadResult relaySixteen = optionsLoad(relay.whep, 16, kPerConnection / 16, kLimit);
  report("16 connections", relaySixteen);
  relay.stop();

  // Peer: the library with its own defaults (8 pooled threads), same answer.
  httplib::Server peer;
  peer.Options("/whep/PEER", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Accept-Post", "application/sdp");
  });
  // bind_to_any_port picks a free port. listen_after_bind blocks, so it runs on its own thread,
  // and the loop waits until the server reports running.
  int port = peer.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { peer.listen_after_bind(); });
  while (!peer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string peerUrl = "http://127.0.0.1:" + std::to_string(port) + "/whep/PEER";
  std::printf("WHEP OPTIONS, cpp-httplib defaults in-process (peer):\n");
  loadResult peerOne = optionsLoad(peerUrl, 1, kPerConnection, kLimit);
  report("1 connection", peerOne);
  loadResult peerSixteen = optionsLoad(peerUrl, 16, kPerConnection / 16, kLimit);
  report("16 connections", peerSixteen);
  peer.stop();
  serving.join();

  // A ratio prints as 0 when the peer answered nothing.
  std::printf("ratio meetrelay/peer: 1 connection %.2f, 16 connections %.2f\n",
              peerOne.rate() > 0 ? relayOne.rate() / peerOne.rate() : 0,
              peerSixteen.rate() > 0 ? relaySixteen.rate() / peerSixteen.rate() : 0);
  curl_global_cleanup();
  return 0;
}
