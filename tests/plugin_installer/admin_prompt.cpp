// The elevation program of the installer tests, in pkexec's place: asked to
// run a program, it either grants (runs it, as the same user) or answers as a
// dismissed password prompt does. PELKO_TEST_ADMIN_ANSWER = grant (default) or
// cancel (PELKO_TEST_ADMIN_SAYS replaces what it prints then); PELKO_TEST_ADMIN_LOG names a file that
// receives the arguments it was given, each ended by a NUL byte. What it runs
// sees PELKO_TEST_ELEVATED=1, so a test can tell code run in the
// administrator step from code the user runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("PELKO_TEST_ADMIN_LOG")) {
    if (FILE* f = std::fopen(log, "wb")) {
      for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, f);
      std::fclose(f);
    }
  }
  const char* answer = std::getenv("PELKO_TEST_ADMIN_ANSWER");
  if (answer && std::strcmp(answer, "cancel") == 0) {
    const char* says = std::getenv("PELKO_TEST_ADMIN_SAYS");
    std::fprintf(stderr, "%s\n", says ? says : "Error executing command as another user: Request dismissed");
    return 126;  // pkexec's status for a dismissed prompt
  }
  if (argc < 2) {
    std::fprintf(stderr, "admin_prompt: no program to run\n");
    return 127;
  }
  setenv("PELKO_TEST_ELEVATED", "1", 1);
  execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
