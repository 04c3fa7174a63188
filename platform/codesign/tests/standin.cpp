// A stand-in program for process checks: reports the team identifier of its
// own code, then runs until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/codesign/codesign.h"

int main() {
  platform::SecCodeRef self;
  platform::SecSigningInformation info;
  std::string team = "none";
  if (platform::SecCodeCopySelf(0, &self) == platform::errSecSuccess &&
      platform::SecCodeCopySigningInformation(self, 0, &info) == platform::errSecSuccess &&
      info.teamIdentifier) {
    team = *info.teamIdentifier;
  }
  std::printf("ready %s\n", team.c_str());
  std::fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
