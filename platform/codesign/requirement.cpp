/*
 * Compiles requirement text, built from 'anchor apple generic' and 'certificate leaf[subject.OU] =
 * "TEAM"' joined by 'and', 'or' and parentheses, into a flat node list, and evaluates that list
 * against facts about a signature. Parser reads one token ahead in current_. Each Parse step
 * appends its node to nodes_ after the node's children and returns the node's index, and Evaluate
 * walks down from root_. Every failure records an offset and a message through Fail, which Run
 * turns into the error text.
 */
#include "platform/codesign/requirement.h"

#include <cstdint>

namespace platform {
namespace {

// The text field holds a string token's content with its escapes already resolved; kEnd marks the
// end of the input.
struct Token {
  enum Kind { kEnd, kWord, kString, kPunct } kind = kEnd;
  std::string text;
  size_t offset = 0;
};

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

std::string Describe(const Token& token) {
  switch (token.kind) {
    case Token::kEnd:
      return "end of text";
    case Token::kString:
      return "a string";
    default:
      return "'" + token.text + "'";
  }
}

}  // namespace

class SecRequirement::Parser {
 public:
  Parser(std::string_view text, SecRequirement* out) : text_(text), out_(out) {}

  bool Run(std::string* error) {
    if (!Next()) return Report(error);
    size_t root = 0;
    if (!ParseOr(0, &root)) return Report(error);
    // Input left over after a complete expression, as in 'anchor apple generic )', is refused
    // rather than ignored.
    if (current_.kind != Token::kEnd) {
      Expected("'and', 'or' or end of text");
      return Report(error);
    }
    out_->root_ = root;
    return true;
  }

 private:
  bool Report(std::string* error) {
    if (error)
      *error = "requirement syntax error at offset " + std::to_string(errorOffset_) + ": " + message_;
    return false;
  }

  bool Fail(size_t offset, std::string message) {
    errorOffset_ = offset;
    message_ = std::move(message);
    return false;
  }

  bool Expected(const std::string& what) {
    return Fail(current_.offset, "expected " + what + ", got " + Describe(current_));
  }

  // Skips blanks and lexes one token into current_. The offset is taken after the blanks, so an
  // end token's offset equals the text size.
  bool Next() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
    current_ = Token{};
    current_.offset = pos_;
    if (pos_ == text_.size()) return true;
    char c = text_[pos_];
    if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
      current_.kind = Token::kPunct;
      current_.text = std::string(1, c);
      ++pos_;
      return true;
    }
    if (c == '"') {
      ++pos_;
      current_.kind = Token::kString;
      while (true) {
        if (pos_ == text_.size()) return Fail(current_.offset, "unterminated string");
        char s = text_[pos_++];
        if (s == '"') return true;
        if (static_cast<unsigned char>(s) < 0x20 || s == 0x7f)
          return Fail(pos_ - 1, "control character in string");
        if (s == '\\') {
          // Only backslash-quote and backslash-backslash are escapes. The backslash is dropped and
          // the character after it is kept.
          if (pos_ == text_.size() || (text_[pos_] != '"' && text_[pos_] != '\\')) {
            return Fail(pos_ - 1, "unknown escape in string");
          }
          s = text_[pos_++];
        }
        current_.text += s;
      }
    }
    if (IsWordChar(c)) {
      current_.kind = Token::kWord;
      while (pos_ < text_.size() && IsWordChar(text_[pos_])) current_.text += text_[pos_++];
      return true;
    }
    return Fail(pos_, "unexpected character");
  }

  bool IsWord(std::string_view word) const { return current_.kind == Token::kWord && current_.text == word; }
  bool IsPunct(char c) const {
    return current_.kind == Token::kPunct && current_.text.size() == 1 && current_.text[0] == c;
  }

  bool ExpectWord(std::string_view word) {
    if (!IsWord(word)) return Expected("'" + std::string(word) + "'");
    return Next();
  }
  bool ExpectPunct(char c) {
    if (!IsPunct(c)) return Expected(std::string("'") + c + "'");
    return Next();
  }

  // Nodes are appended after their children, so a child's index is always below its parent's.
  // Parents store the returned index.
  size_t Add(Node node) {
    out_->nodes_.push_back(std::move(node));
    return out_->nodes_.size() - 1;
  }

  // or-list of and-lists; a single child is returned as it is.
  bool ParseOr(int depth, size_t* result) {
    // The node is built locally and added only when it has two or more children. A lone operand's
    // index is passed up unchanged, so 'anchor apple generic' compiles to one node.
    Node node{Node::kOr, {}, {}};
    do {
      // On the first pass the current token already starts the operand. Later passes first consume
      // the 'or' that kept the loop going.
      if (!node.children.empty() && !Next()) return false;
      size_t child = 0;
      if (!ParseAnd(depth, &child)) return false;
      node.children.push_back(child);
    } while (IsWord("or"));
    *result = node.children.size() == 1 ? node.children[0] : Add(std::move(node));
    return true;
  }

  bool ParseAnd(int depth, size_t* result) {
    // Example: 'anchor apple generic and certificate leaf[subject.OU] = "T"' yields nodes 0
    // kAnchor, 1 kLeafTeam with team T and 2 kAnd{0,1}, with root_ 2.
    Node node{Node::kAnd, {}, {}};
    do {
      if (!node.children.empty() && !Next()) return false;
      size_t child = 0;
      if (!ParsePrimary(depth, &child)) return false;
      node.children.push_back(child);
    } while (IsWord("and"));
    *result = node.children.size() == 1 ? node.children[0] : Add(std::move(node));
    return true;
  }

  bool ParsePrimary(int depth, size_t* result) {
    if (IsPunct('(')) {
      // Only parentheses raise the depth, and and/or chains stay flat, so kMaxDepth also bounds
      // the recursion here and in EvaluateNode.
      if (depth >= kMaxDepth) return Fail(current_.offset, "parentheses nested too deeply");
      if (!Next() || !ParseOr(depth + 1, result)) return false;
      return ExpectPunct(')');
    }
    if (IsWord("anchor")) {
      if (!Next() || !ExpectWord("apple") || !ExpectWord("generic")) return false;
      *result = Add(Node{Node::kAnchor, {}, {}});
      return true;
    }
    if (IsWord("certificate")) {
      // Each Expect call consumes its token on a match. This chain therefore reads leaf [
      // subject.OU ] = in order and leaves the quoted string as current_.
      if (!Next() || !ExpectWord("leaf") || !ExpectPunct('[') || !ExpectWord("subject.OU") ||
          !ExpectPunct(']') || !ExpectPunct('=')) {
        return false;
      }
      if (current_.kind != Token::kString) return Expected("a quoted string");
      std::string team = current_.text;
      if (!Next()) return false;
      *result = Add(Node{Node::kLeafTeam, std::move(team), {}});
      return true;
    }
    return Expected("'anchor', 'certificate' or '('");
  }

  std::string_view text_;
  SecRequirement* out_;
  size_t pos_ = 0;
  Token current_;
  size_t errorOffset_ = 0;
  std::string message_;
};

std::unique_ptr<SecRequirement> SecRequirement::Compile(std::string_view text, std::string* error) {
  // Length is checked before any parsing, so over-long text gets an error with no offset.
  if (text.size() > kMaxText) {
    if (error) *error = "requirement text is too long";
    return nullptr;
  }
  auto requirement = std::unique_ptr<SecRequirement>(new SecRequirement());
  requirement->text_ = std::string(text);
  Parser parser(text, requirement.get());
  if (!parser.Run(error)) return nullptr;
  return requirement;
}

bool SecRequirement::Evaluate(const RequirementFacts& facts) const {
  // A requirement without nodes has nothing to evaluate and never passes.
  return !nodes_.empty() && EvaluateNode(root_, facts);
}

bool SecRequirement::EvaluateNode(size_t index, const RequirementFacts& facts) const {
  const Node& node = nodes_[index];
  switch (node.kind) {
    case Node::kAnchor:
      return facts.anchored;
    case Node::kLeafTeam:
      // An absent team never matches. A present one must equal the quoted string byte for byte.
      return facts.leafTeam && *facts.leafTeam == node.team;
    case Node::kAnd:
      // And and or stop at the first child that decides the result.
      for (size_t child : node.children) {
        if (!EvaluateNode(child, facts)) return false;
      }
      return true;
    case Node::kOr:
      for (size_t child : node.children) {
        if (EvaluateNode(child, facts)) return true;
      }
      return false;
  }
  return false;
}

OSStatus SecRequirementCreateWithString(std::string_view text, uint32_t flags, SecRequirementRef* requirement,
                                        std::string* error) {
  if (!requirement) return errSecParam;
  // The output is cleared before any check, so it holds null on every failure.
  requirement->reset();
  // No flags are accepted; any nonzero value is refused before compiling.
  if (flags != 0) return errSecCSInvalidFlags;
  auto compiled = SecRequirement::Compile(text, error);
  if (!compiled) return errSecCSReqInvalid;
  *requirement = std::move(compiled);
  return errSecSuccess;
}

}  // namespace platform
