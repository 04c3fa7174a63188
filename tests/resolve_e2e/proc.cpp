/*
 * Queries over a finished program's captured lines, plus RunToEnd, which starts a Proc, waits for
 * its exit status and then takes all of its lines.
 */
#include "tests/resolve_e2e/proc.h"

#include <algorithm>

namespace resolve_e2e {

bool Outcome::Has(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t Outcome::Count(const std::string& prefix) const {
  // An empty prefix counts every line.
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::string Outcome::Text() const {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Outcome RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 std::chrono::seconds timeout) {
  Proc p(argv, env);
  Outcome r;
  r.code = p.Finish(timeout);
  r.lines = p.Lines();
  return r;
}

}  // namespace resolve_e2e
