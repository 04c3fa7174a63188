/*
 * ParseCommand trims a line and drops it if it is blank or starts with '#'. Otherwise it splits
 * the line on blanks into a verb and words and keeps the trimmed text. Tail walks that text again
 * with SkipWord, so a final argument keeps its inner spacing. ParseOptions collects key=value
 * words into a map.
 */
#include "hosts/studio/script.h"

namespace pelko::studio {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Skips one word and the blanks after it.
std::string_view SkipWord(std::string_view s) {
  while (!s.empty() && !IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

std::string Command::Tail(size_t n) const {
  // Drops the verb and then n words: for text "say a  b  c" and n 1 the result is "b  c".
  std::string_view rest = SkipWord(text);
  for (size_t i = 0; i < n; ++i) rest = SkipWord(rest);
  return std::string(Trim(rest));
}

std::optional<Command> ParseCommand(std::string_view line, int number) {
  const std::string_view body = Trim(line);
  // '#' counts only as the first character after trimming; a later '#' stays inside its word.
  if (body.empty() || body.front() == '#') return std::nullopt;
  Command cmd;
  cmd.line = number;
  cmd.text = std::string(body);
  std::string_view rest = body;
  bool first = true;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    std::string word(rest.substr(0, end));
    if (first) {
      cmd.verb = std::move(word);
      first = false;
    } else {
      cmd.words.push_back(std::move(word));
    }
    // Trimming after each word skips any run of blanks, so no empty words are produced.
    rest = Trim(rest.substr(end));
  }
  return cmd;
}

bool ParseOptions(const std::vector<std::string>& words, size_t first,
                  std::map<std::string, std::string>* out, std::string* error) {
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& w = words[i];
    const size_t eq = w.find('=');
    // eq == 0 rejects an empty key, while an empty value such as "k=" is accepted.
    if (eq == std::string::npos || eq == 0) {
      *error = "expected key=value, got \"" + w + "\"";
      return false;
    }
    // On a repeated key emplace keeps the first value, and the repeat is reported as an error.
    if (!out->emplace(w.substr(0, eq), w.substr(eq + 1)).second) {
      *error = "option \"" + w.substr(0, eq) + "\" given twice";
      return false;
    }
  }
  return true;
}

}  // namespace pelko::studio
