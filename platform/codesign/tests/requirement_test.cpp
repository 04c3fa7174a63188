/*
 * Checks the requirement compiler and evaluator: which texts compile, which are refused with an
 * error, and how a compiled requirement judges two facts, whether the code is anchored and what
 * its team identifier is. The language accepted is anchor apple generic, a test that the leaf
 * certificate's subject.OU equals a quoted string, and and, or and parentheses.
 */
#include "platform/codesign/requirement.h"

#include <gtest/gtest.h>

namespace {

using platform::RequirementFacts;
using platform::SecRequirement;

TEST(Requirement, CompilesTheSubsetOnly) {
  const std::vector<std::string> good = {
      "anchor apple generic",
      "certificate leaf[subject.OU] = \"ABCDE12345\"",
      "anchor apple generic and certificate leaf[subject.OU] = \"A\"",
      "anchor apple generic and (certificate leaf[subject.OU] = \"A\" or certificate leaf[subject.OU] = "
      "\"B\")",
      "  ( ( anchor  apple\tgeneric ) )\n",
      "certificate leaf [ subject.OU ] = \"with \\\"quote\\\" and \\\\\"",
      "certificate leaf[subject.OU] = \"\"",
  };
  for (const auto& text : good) {
    std::string error;
    EXPECT_NE(SecRequirement::Compile(text, &error), nullptr) << text << ": " << error;
  }
  // Refused: other clauses and fields, non-leaf certificates, unquoted or unterminated values,
  // escapes other than quote and backslash, raw line breaks in strings, negation, C-style
  // operators, unbalanced or empty parentheses, upper-case keywords and a trailing NUL. Forty
  // levels of parentheses and 5000 leading spaces are refused too, so both nesting depth and
  // length are bounded.
  const std::vector<std::string> bad = {
      "",
      "anchor apple",
      "anchor apple generic and",
      "anchor apple generic or or anchor apple generic",
      "anchor trusted",
      "identifier \"io.pelko.studio\"",
      "certificate leaf[subject.CN] = \"A\"",
      "certificate root[subject.OU] = \"A\"",
      "certificate 1[subject.OU] = \"A\"",
      "certificate leaf[subject.OU] = A",
      "certificate leaf[subject.OU] != \"A\"",
      "certificate leaf[subject.OU] = \"A",
      "certificate leaf[subject.OU] = \"A\\n\"",
      "certificate leaf[subject.OU] = \"line\nbreak\"",
      "!anchor apple generic",
      "not anchor apple generic",
      "anchor apple generic && anchor apple generic",
      "(anchor apple generic",
      "anchor apple generic)",
      "()",
      "ANCHOR APPLE GENERIC",
      std::string("anchor apple generic\0", 21),
      std::string(40, '(') + "anchor apple generic" + std::string(40, ')'),
      std::string(5000, ' ') + "anchor apple generic",
  };
  for (const auto& text : bad) {
    std::string error;
    EXPECT_EQ(SecRequirement::Compile(text, &error), nullptr) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  platform::SecRequirementRef requirement;
  std::string error;
  // "anchor apple " is 13 characters, so offset 13 is the zero-based start of the unexpected word
  // specific; the error reports that position and leaves the out requirement null.
  EXPECT_EQ(platform::SecRequirementCreateWithString("anchor apple specific", 0, &requirement, &error),
            platform::errSecCSReqInvalid);
  EXPECT_EQ(requirement, nullptr);
  EXPECT_NE(error.find("offset 13"), std::string::npos) << error;
}

TEST(Requirement, EvaluatesWithAndBindingTighterThanOr) {
  struct Row {
    std::string text;
    bool anchored;
    std::optional<std::string> team;
    bool holds;
  };
  const std::string a = "certificate leaf[subject.OU] = \"A\"";
  const std::string b = "certificate leaf[subject.OU] = \"B\"";
  const std::string anchor = "anchor apple generic";
  // The team comparison is exact and case-sensitive with no trimming; a missing team fails the A
  // rule, and the empty-string rule holds for an empty team.
  const std::vector<Row> rows = {
      {anchor, true, std::nullopt, true},
      {anchor, false, "A", false},
      {a, false, "A", true},
      {a, true, "a", false},
      {a, true, std::nullopt, false},
      {a, true, "A ", false},
      {anchor + " and " + a, true, "A", true},
      {anchor + " and " + a, false, "A", false},
      {anchor + " and " + a, true, "B", false},
      {anchor + " and (" + a + " or " + b + ")", true, "B", true},
      {anchor + " and (" + a + " or " + b + ")", false, "B", false},
      // Without parentheses: (anchor and A) or B.
      {anchor + " and " + a + " or " + b, false, "B", true},
      {a + " or " + b + " and " + anchor, false, "A", true},
      {a + " or " + b + " and " + anchor, false, "B", false},
      {"certificate leaf[subject.OU] = \"\"", true, "", true},
  };
  for (const auto& row : rows) {
    std::string error;
    auto requirement = SecRequirement::Compile(row.text, &error);
    ASSERT_NE(requirement, nullptr) << row.text << ": " << error;
    // Worked rows: anchor and A or B, unanchored with team B, is (false and false) or true, which
    // holds; A or B and anchor with team B is false or (true and false), which fails.
    EXPECT_EQ(requirement->Evaluate(RequirementFacts{row.anchored, row.team}), row.holds)
        << row.text << " anchored=" << row.anchored << " team=" << row.team.value_or("(none)");
  }
}

}  // namespace
