// codesign: signs bundles, verifies them and shows their signing information.
//
//   codesign --sign IDENTITY [--force] [--deep] PATH...
//   codesign --verify [--deep] [--strict] [-R=REQUIREMENT] PATH...
//   codesign -d PATH...
//
// IDENTITY is a folder holding key.pem (private key) and chain.pem (the
// certificate chain, leaf first). Exit status: 0 success, 1 failure,
// 2 usage, 3 requirement not satisfied. A failure prints one line naming
// the path and what failed on standard error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/codesign/manifest.h"

namespace {

using namespace platform;

// kNone stays until a mode option is seen; setMode refuses a second mode that differs from the
// first.
enum class Mode { kNone, kSign, kVerify, kDisplay };

// The problem goes first and the synopsis after it; 2 is the exit status for every usage error.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "codesign: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: codesign --sign IDENTITY [--force] [--deep] PATH...\n"
               "       codesign --verify [--deep] [--strict] [-R=REQUIREMENT] PATH...\n"
               "       codesign -d PATH...\n");
  return 2;
}

// Messages are flattened so that each failure takes exactly one line on standard error.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// With an empty reason, the library's message for the status is used; errSecCSReqFailed gives exit
// status 3 and every other failure gives 1.
int Report(const std::string& path, OSStatus status, const std::string& reason) {
  std::string text = reason.empty() ? SecCopyErrorMessageString(status) : reason;
  std::fprintf(stderr, "codesign: %s: %s\n", path.c_str(), OneLine(text).c_str());
  return status == errSecCSReqFailed ? 3 : 1;
}

int Sign(const std::string& identityDir, bool force, bool deep, const std::string& path) {
  SecIdentityFiles identity{identityDir + "/key.pem", identityDir + "/chain.pem"};
  // --force maps to kSecCodeSignForce and --deep to kSecCSCheckNestedCode; with neither option,
  // flags is 0.
  SecCSFlags flags = (force ? kSecCodeSignForce : 0) | (deep ? kSecCSCheckNestedCode : 0);
  std::string error;
  OSStatus status = SecCodeSignBundle(path, identity, flags, &error);
  return status == errSecSuccess ? 0 : Report(path, status, error);
}

int Verify(const SecRequirementRef& requirement, SecCSFlags flags, const std::string& path) {
  SecStaticCodeRef code;
  OSStatus status = SecStaticCodeCreateWithPath(path, 0, &code);
  if (status != errSecSuccess) return Report(path, status, "");
  std::string error;
  status = SecStaticCodeCheckValidity(code, flags, requirement, &error);
  return status == errSecSuccess ? 0 : Report(path, status, error);
}

int Display(const std::string& path) {
  SecStaticCodeRef code;
  OSStatus status = SecStaticCodeCreateWithPath(path, 0, &code);
  if (status != errSecSuccess) return Report(path, status, "");
  SecSigningInformation info;
  std::string error;
  status = SecCodeCopySigningInformation(code, 0, &info, &error);
  if (status != errSecSuccess) return Report(path, status, error);
  // A signature without a unique hash is reported as unsigned, so no CDHash line is printed for
  // it.
  if (!info.unique) return Report(path, errSecCSUnsigned, "");
  std::printf("Executable=%s\nCDHash=%s\nTeamIdentifier=%s\n", path.c_str(),
              HexString(info.unique->data(), info.unique->size()).c_str(),
              info.teamIdentifier ? info.teamIdentifier->c_str() : "not set");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::kNone;
  std::string identity;
  std::string requirementText;
  bool haveRequirement = false;
  bool force = false;
  bool deep = false;
  bool strict = false;
  std::vector<std::string> paths;
  // Naming the same mode twice, as in "--verify --verify", is accepted; "--sign ID --verify" is
  // refused.
  auto setMode = [&](Mode next) {
    if (mode != Mode::kNone && mode != next) return false;
    mode = next;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--sign" || arg == "-s") {
      // The identity is the next argument, so a --sign at the end of the command line is a usage
      // error.
      if (i + 1 >= argc || !setMode(Mode::kSign)) return Usage("--sign needs one identity and no other mode");
      identity = argv[++i];
    } else if (arg == "--verify" || arg == "-v") {
      if (!setMode(Mode::kVerify)) return Usage("choose one of --sign, --verify, -d");
    } else if (arg == "-d" || arg == "--display") {
      if (!setMode(Mode::kDisplay)) return Usage("choose one of --sign, --verify, -d");
    } else if (arg == "--force" || arg == "-f") {
      force = true;
    } else if (arg == "--deep") {
      deep = true;
    } else if (arg == "--strict") {
      strict = true;
    } else if (arg.rfind("-R", 0) == 0) {
      // "-R=TEXT" or "-R" "=TEXT": the leading '=' marks the requirement text itself.
      std::string value = arg.size() > 2 ? arg.substr(2) : (i + 1 < argc ? std::string(argv[++i]) : "");
      if (value.empty() || value[0] != '=') return Usage("-R takes a requirement as -R=TEXT");
      requirementText = value.substr(1);
      haveRequirement = true;
    } else if (arg == "--") {
      // Everything after "--" is taken as a path, even when it begins with '-'.
      for (++i; i < argc; ++i) paths.emplace_back(argv[i]);
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      // An empty argument is not treated as an option, so it is taken as a path.
      paths.push_back(arg);
    }
  }
  if (mode == Mode::kNone) return Usage("choose one of --sign, --verify, -d");
  if (paths.empty()) return Usage("no path given");
  // These checks run only after the whole command line has been read, so the order of the options
  // does not matter.
  if (haveRequirement && mode != Mode::kVerify) return Usage("-R goes with --verify");

  SecRequirementRef requirement;
  if (haveRequirement) {
    std::string error;
    OSStatus status = SecRequirementCreateWithString(requirementText, 0, &requirement, &error);
    if (status != errSecSuccess) {
      std::fprintf(stderr, "codesign: invalid requirement: %s\n", OneLine(error).c_str());
      return 1;
    }
  }
  int result = 0;
  for (const auto& path : paths) {
    int one = 0;
    switch (mode) {
      case Mode::kSign:
        one = Sign(identity, force, deep, path);
        break;
      case Mode::kVerify:
        one = Verify(requirement, (deep ? kSecCSCheckNestedCode : 0) | (strict ? kSecCSStrictValidate : 0),
                     path);
        break;
      case Mode::kDisplay:
        one = Display(path);
        break;
      case Mode::kNone:
        break;
    }
    // Every path is still processed, but the exit status is the first nonzero one: a failure 1
    // followed by a requirement failure 3 exits with 1.
    if (result == 0) result = one;
  }
  return result;
}
