// meetrelay: started by Studio with piped standard input and output; ops come
// in as JSON lines, events go out as JSON lines, diagnostics go to standard
// error. Serves the WHEP endpoint on the loopback interface.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "bridge/access.h"
#include "bridge/bridge.h"
#include "bridge/emit.h"
#include "bridge/exchange.h"
#include "bridge/lifecycle.h"
#include "bridge/lines.h"
#include "bridge/links.h"
#include "bridge/log.h"
#include "bridge/ops.h"
#include "bridge/server.h"
#include "bridge/token.h"
#include "bridge/whep.h"

using namespace meetrelay;

int main() {
  holdSignals();

  const char* apiUrl = std::getenv("PELKO_API_URL");
  setApiServer(envBase(apiUrl != nullptr ? apiUrl : ""));
  exchangeInit();
  setEventOutput(STDOUT_FILENO);

  if (apiUrl != nullptr && *apiUrl != '\0' && !apiServerSetting().ok) {
    logLine("PELKO_API_URL rejected, https or plain http on this Mac required");
  }

  int port = 0;
  std::string error;
  int listener = openListener(port, error);
  if (listener < 0) {
    logLine("no loopback listener: " + error);
    return 1;
  }

  std::string token;
  if (!drawToken(token, error)) {
    logLine("no random source: " + error);
    return 1;
  }
  const std::string whepPath = "/whep/" + token;

  auto* b = new bridge();  // lives until the process exits

  auto* server = new whepServer();
  whepHandler(*server, whepPath, *b);
  std::thread([server, listener] {
    if (!server->serve(listener)) logLine("WHEP server stopped: " + errnoText(errno));
  }).detach();

  watchSignals(*b);

  emit("listening", {{"whep", "http://127.0.0.1:" + std::to_string(port) + whepPath}});

  lineReader in = lineReader::onFd(STDIN_FILENO);
  runOps(*b, in);
  shutdown(*b);
}
