// Hardened runtime for the signed programs of the build: linked into each
// program as an object, it runs before any shared library's initialisers.
//
// A signed program refuses to start when the dynamic loader was told to load
// code into it (library validation), and makes itself non-dumpable, so other
// processes of the same user can neither trace it nor read or write its memory
// through /proc (a program without the debugging entitlement).
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

// Variables with which the loader (or the C library) maps foreign code.
constexpr const char* kLoaderVariables[] = {
    "LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH=", "LD_PROFILE=", "GCONV_PATH=", "LD_ORIGIN_PATH="};

void Say(const char* text) {
  ssize_t ignored = write(2, text, strlen(text));
  (void)ignored;
}

void Harden(int, char**, char** envp) {
  char** env = envp ? envp : environ;
  for (char** e = env; e && *e; ++e) {
    for (const char* variable : kLoaderVariables) {
      if (strncmp(*e, variable, strlen(variable)) == 0) {
        Say("hardened runtime: refusing to start with ");
        Say(variable);
        Say(" set\n");
        _exit(126);
      }
    }
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    Say("hardened runtime: cannot make the process non-dumpable\n");
    _exit(126);
  }
}

}  // namespace

// preinit_array entries of the program run before the initialisers of every
// shared object, those named by LD_PRELOAD included.
__attribute__((section(".preinit_array"), used)) void (*const kPelkoHardenedRuntime)(int, char**,
                                                                                     char**) = Harden;
