/*
 * Turns each line Studio writes on standard input into an op and dispatches it. decodeOp parses
 * one JSON object and fills the op's fields through fieldFor, matching member names without regard
 * to case. runOps logs unreadable lines and goes on. It runs "join" and "refresh" on detached
 * threads so the reader keeps serving, and runs "select" on the reading task itself. It returns on
 * end of input or a read failure, after which main shuts the bridge down.
 */
#include "bridge/ops.h"

#include <strings.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "bridge/access.h"
#include "bridge/log.h"
#include "bridge/room.h"

namespace meetrelay {

namespace {

using json = nlohmann::ordered_json;

// Comparing lengths first makes strncasecmp an exact, case-blind match; e.g. "LINK" gives the Link
// field with name "link". `name` gets the canonical spelling, so error text never echoes the
// line's own bytes.
std::string* fieldFor(op& o, const std::string& member, const char*& name) {
  static constexpr const char* kNames[] = {"op", "link", "password", "name", "identity"};
  std::string* fields[] = {&o.Op, &o.Link, &o.Password, &o.Name, &o.Identity};
  for (size_t i = 0; i < 5; ++i) {
    if (member.size() == std::char_traits<char>::length(kNames[i]) &&
        strncasecmp(member.c_str(), kNames[i], member.size()) == 0) {
      name = kNames[i];
      return fields[i];
    }
  }
  return nullptr;
}

// Runs an op that talks to the network on a task of its own.
template <typename F>
void startTask(F&& task) {
  // If no thread can be made, the op is dropped with a log line instead of an exception escaping
  // the reading loop.
  try {
    std::thread(std::forward<F>(task)).detach();
  } catch (const std::system_error& e) {
    logLine(std::string("no task for op: ") + e.what());
  }
}

}  // namespace

std::optional<op> decodeOp(std::string_view line, std::string& error) {
  json doc;
  try {
    doc = json::parse(line.begin(), line.end());
  } catch (const json::parse_error& e) {
    // e.what() quotes the text it stopped at; only the position is safe to tell.
    error = "not JSON (stopped at byte " + std::to_string(e.byte) + ")";
    return std::nullopt;
  } catch (const json::exception&) {
    error = "not JSON (a number out of range)";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  op o;
  for (const auto& [member, value] : doc.items()) {
    const char* name = nullptr;
    std::string* field = fieldFor(o, member, name);
    // Unknown members and nulls leave the field as it was.
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      error = std::string("member \"") + name + "\" is not a string";
      return std::nullopt;
    }
    *field = value.get<std::string>();
  }
  return o;
}

void runOps(bridge& b, lineReader& in) {
  std::string line;
  for (;;) {
    auto st = in.next(line);
    if (st == lineReader::status::end) return;
    if (st == lineReader::status::failed) {
      logLine("ops from Studio stopped: " + in.error());
      return;
    }
    std::string error;
    std::optional<op> o = decodeOp(line, error);
    if (!o) {
      logLine("unreadable op from Studio: " + error);
      continue;
    }
    if (o->Op == "join") {
      // The strings are copied into the task because `o` is gone by the time it runs; `b` is
      // captured by reference since it lives until exit.
      startTask(
          [&b, link = o->Link, password = o->Password, name = o->Name] { enter(b, link, password, name); });
    } else if (o->Op == "select") {
      pick(b, o->Identity);
    } else if (o->Op == "refresh") {
      startTask([&b] { refresh(b); });
    } else {
      logLine("unknown op " + quotedText(o->Op));
    }
  }
}

}  // namespace meetrelay
