#pragma once
// A program started for a test (the shared kit's child, output and error
// as one stream of lines); when it goes out of scope its input is closed and
// it has ten seconds to end on its own.
#include <chrono>
#include <string>
#include <vector>

#include "tests/testkit/child.h"

namespace resolve_e2e {

class Proc : public pelko::testkit::Child {
 public:
  using Child::Child;
  ~Proc() { Finish(std::chrono::seconds(10)); }
};

// Runs a program to its end; its output lines and exit status.
struct Outcome {
  int code = -1;
  std::vector<std::string> lines;
  bool Has(const std::string& line) const;
  size_t Count(const std::string& prefix) const;  // lines starting with prefix
  std::string Text() const;
};
Outcome RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 std::chrono::seconds timeout = std::chrono::seconds(240));

}  // namespace resolve_e2e
