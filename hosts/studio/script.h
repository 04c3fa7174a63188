// The command language of pelko-studio: one command per line, words separated
// by blanks, the last argument of some commands running to the end of the line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::studio {

struct Command {
  int line = 0;                    // 1-based line number in the script
  std::string verb;                // first word
  std::vector<std::string> words;  // the words after the verb
  std::string text;                // the whole line, trimmed

  // The text after the verb and its first n words, trimmed ("" when none).
  std::string Tail(size_t n) const;
};

// Blank lines and lines starting with '#' give no command.
std::optional<Command> ParseCommand(std::string_view line, int number);

// Options written as key=value words; a word without '=' is an error.
// Returns false and sets error when a word is malformed or a key repeats.
bool ParseOptions(const std::vector<std::string>& words, size_t first,
                  std::map<std::string, std::string>* out, std::string* error);

}  // namespace pelko::studio
