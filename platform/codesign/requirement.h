#pragma once
// Code requirements: the subset
//   anchor apple generic
//   certificate leaf[subject.OU] = "TEAMID"
//   and, or (and binds tighter), parentheses
// "anchor apple generic" holds when the signature chains to the configured
// trust anchor. Anything else does not compile.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/sec_status.h"

namespace platform {

// What a verified signature tells a requirement.
struct RequirementFacts {
  bool anchored = false;                // chains to the trusted anchor
  std::optional<std::string> leafTeam;  // subject OU of the signing certificate
};

class SecRequirement {
 public:
  static constexpr size_t kMaxText = 4096;
  static constexpr int kMaxDepth = 32;

  // nullptr with the reason in `error` when the text is not in the subset.
  static std::unique_ptr<SecRequirement> Compile(std::string_view text, std::string* error);

  bool Evaluate(const RequirementFacts& facts) const;
  const std::string& text() const { return text_; }

 private:
  struct Node {
    enum Kind { kAnchor, kLeafTeam, kAnd, kOr } kind;
    std::string team;
    std::vector<size_t> children;
  };
  class Parser;

  bool EvaluateNode(size_t index, const RequirementFacts& facts) const;

  std::string text_;
  std::vector<Node> nodes_;
  size_t root_ = 0;
};

using SecRequirementRef = std::shared_ptr<const SecRequirement>;

// SecRequirementCreateWithString: errSecCSReqInvalid (and the reason in
// `error`) for text outside the subset.
OSStatus SecRequirementCreateWithString(std::string_view text, uint32_t flags, SecRequirementRef* requirement,
                                        std::string* error = nullptr);

}  // namespace platform
