// plugin_installer: the editor plug-ins this Studio carries, their state on
// this computer, and their install, update and removal.
#include "plugins/pelko-transmit/plugin_installer.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/base.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <system_error>

#include "platform/codesign/codesign.h"
#include "platform/runtime/paths.h"
#include "plugins/pelko-transmit/plugin_installer_steps.h"

// Passed to posix_spawn, so each tool inherits Studio's environment.
extern char** environ;

#ifndef PELKO_UNZIP_TOOL
#define PELKO_UNZIP_TOOL "/usr/bin/unzip"
#endif
#ifndef PELKO_CODESIGN_TOOL
#define PELKO_CODESIGN_TOOL "/usr/bin/codesign"
#endif
#ifndef PELKO_SYSTEM_CODESIGN_TOOL
#define PELKO_SYSTEM_CODESIGN_TOOL "/usr/local/libexec/pelko/codesign"
#endif

namespace fs = std::filesystem;

// pelko_plugin_state reads entry 1 for kind 2 and entry 0 for kinds 0 and 1.
// pelko_plugin_read_carried fills the entries in kCarriedBundles order.
carried_plugin g_carried[2];
// Empty means carried zips come from the main bundle's resources. It is set to the module data
// folder only when that folder holds one of them.
std::string g_carried_resources;
// Empty means codesign_tool falls back to PELKO_CODESIGN_TOOL.
std::string g_codesign_tool;
std::string g_system_codesign_tool = PELKO_SYSTEM_CODESIGN_TOOL;

namespace {

constexpr const char* kNoPlugin =
    "This Studio build carries no plug-in. Build it with plugins/*/scripts/build.sh.";
constexpr const char* kNoHost = "The host application is not in Applications.";
constexpr const char* kUnknown = "unknown error";
constexpr const char* kOfxFolder = "/Library/OFX/Plugins";
constexpr const char* kResolveBundle = "pelkoResolve.ofx.bundle";
constexpr const char* kTransmitBundle = "pelkoTransmit.bundle";
constexpr const char* kAppNames[2] = {"Adobe Premiere Pro", "Adobe After Effects"};
// Tool output and XML files are small; a larger one is not ours.
constexpr size_t kMaxOutput = 1 << 20;
constexpr std::streamsize kMaxXml = 4 << 20;

std::string ErrorText(const std::error_code& ec) {
  return ec ? ec.message() : kUnknown;
}

// The temporary folder holding a staged bundle, removed on every way out.
void RemoveStaging(const std::string& staged) {
  std::error_code ec;
  // Removes the parent, the whole mkdtemp folder stage_zip created, not only the bundle inside it.
  fs::remove_all(fs::path(staged).parent_path(), ec);
}

// XML text parsed without network or entity expansion; null when malformed.
xmlDocPtr ParseXml(std::string_view text) {
  // Empty text or more than 4 MiB is refused before parsing; the limit also keeps the int cast in
  // range.
  if (text.empty() || text.size() > static_cast<size_t>(kMaxXml)) return nullptr;
  return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// A small file's text; empty when unreadable or over the limit.
std::string ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // The buffer is one byte longer than the limit, so a file that fills it is too large: a 4 MiB +
  // 1 file gives got = kMaxXml + 1 and yields "".
  std::string text(static_cast<size_t>(kMaxXml) + 1, '\0');
  in.read(text.data(), kMaxXml + 1);
  const std::streamsize got = in.gcount();
  if (got <= 0 || got > kMaxXml) return "";
  text.resize(static_cast<size_t>(got));
  return text;
}

// The text of the first node `xpath` selects in `doc`; `element` names the
// element it must be (empty: any node).
std::optional<std::string> XPathText(xmlDocPtr doc, const char* xpath, const char* element) {
  std::optional<std::string> out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  if (!ctx) return out;
  xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), ctx);
  if (result && result->type == XPATH_NODESET && result->nodesetval && result->nodesetval->nodeNr > 0) {
    xmlNodePtr node = result->nodesetval->nodeTab[0];
    // An empty element name accepts any node type, including the attribute node
    // application_api_version selects.
    const bool right_kind =
        !*element || (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST element));
    if (right_kind) {
      if (xmlChar* content = xmlNodeGetContent(node)) {
        out = reinterpret_cast<const char*>(content);
        xmlFree(content);
      }
    }
  }
  // Also reached when evaluation failed; libxml2's free functions accept null, so the context is
  // always released.
  xmlXPathFreeObject(result);
  xmlXPathFreeContext(ctx);
  return out;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link to a folder is not a folder here, and Exists is true
  // even for a dangling link.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Trim(std::string text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  // Example: "  err\n" has first = 2 and last = 4, so substr(2, 3) gives "err".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

void set_error(char* error, size_t size, std::string_view text) {
  if (!error || size == 0) return;
  // Copies at most size - 1 bytes and always terminates: "abcdef" with size 4 becomes "abc".
  const size_t n = std::min(text.size(), size - 1);
  memcpy(error, text.data(), n);
  error[n] = '\0';
}

// Each quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// ---- tools -------------------------------------------------------------------

bool run(const std::string& tool, const std::vector<std::string>& args, char* error, size_t size) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child. The dup2 actions then give it stdout and stderr
  // copies without the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    set_error(error, size, std::error_code(errno, std::generic_category()).message());
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Studio may block signals on its threads; the tool starts with none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, tool.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see end of file once the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    set_error(error, size, tool + ": " + std::error_code(rc, std::generic_category()).message());
    return false;
  }

  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      // Past the limit, nothing more is appended, but the loop keeps draining the pipe so the
      // child is not blocked writing.
      if (output.size() < kMaxOutput) output.append(buffer, std::min(size_t(n), kMaxOutput - output.size()));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success means a normal exit with code 0. A signal or a nonzero code reports the trimmed
  // combined output, or "unknown error" when the tool printed nothing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  output = Trim(std::move(output));
  set_error(error, size, output.empty() ? kUnknown : output);
  return false;
}

bool run_admin(const std::string& command, char* error, size_t size) {
  // A nonempty PELKO_ADMIN_RUNNER is used as given. Otherwise an effective root runs the shell
  // directly, and anyone else goes through pkexec. In every case the command runs as /bin/sh -c.
  const char* runner = getenv("PELKO_ADMIN_RUNNER");
  if (!runner || !*runner) {
    if (geteuid() == 0) return run("/bin/sh", {"-c", command}, error, size);
    runner = "/usr/bin/pkexec";
  }
  return run(runner, {"/bin/sh", "-c", command}, error, size);
}

// ---- identity ------------------------------------------------------------------

const std::optional<std::string>& requirement() {
  static std::once_flag once;
  static std::optional<std::string> text;
  // Computed once per process. The result is absent for an ad-hoc build, and then stage_zip and
  // resolve_install_command verify without -R.
  std::call_once(once, [] {
    platform::SecCodeRef self;
    platform::SecStaticCodeRef code;
    platform::SecSigningInformation info;
    if (platform::SecCodeCopySelf(0, &self) == platform::errSecSuccess &&
        platform::SecCodeCopyStaticCode(self, 0, &code) == platform::errSecSuccess &&
        platform::SecCodeCopySigningInformation(code, 0, &info) == platform::errSecSuccess &&
        info.teamIdentifier && !info.teamIdentifier->empty()) {
      // Accepts only code with an Apple-anchored signature whose leaf certificate OU equals this
      // process's team identifier.
      text = "anchor apple generic and certificate leaf[subject.OU] = \"" + *info.teamIdentifier + "\"";
    } else {
      blog(LOG_WARNING, "pelko-transmit: ad-hoc build, the plug-in signer goes unchecked");
    }
  });
  return text;
}

bool code_hash(const std::string& bundle, uint8_t out[20]) {
  platform::SecStaticCodeRef code;
  platform::SecSigningInformation info;
  if (platform::SecStaticCodeCreateWithPath(bundle, 0, &code) != platform::errSecSuccess ||
      platform::SecCodeCopySigningInformation(code, 0, &info) != platform::errSecSuccess || !info.unique) {
    return false;
  }
  // The first 20 bytes of the signature's unique field are the bundle hash that pelko_plugin_state
  // compares.
  memcpy(out, info.unique->data(), 20);
  return true;
}

std::string plist_short_version(std::string_view xml) {
  xmlDocPtr doc = ParseXml(xml);
  if (!doc) return "";
  const auto value =
      XPathText(doc, "/plist/dict/key[.='CFBundleShortVersionString'][1]/following-sibling::*[1]", "string");
  xmlFreeDoc(doc);
  return value.value_or("");
}

std::string bundle_version(const std::string& bundle) {
  return plist_short_version(ReadSmall(bundle + "/Contents/Info.plist"));
}

// ---- staging -----------------------------------------------------------------

const std::string& codesign_tool() {
  static const std::string built = PELKO_CODESIGN_TOOL;
  // A codesign found next to the module binary wins over the built-in path.
  return g_codesign_tool.empty() ? built : g_codesign_tool;
}

void pelko_plugin_use_module_files(const char* binary_path, const char* data_path) {
  struct stat st;
  if (binary_path && *binary_path) {
    const std::string tool = fs::path(binary_path).parent_path() / "codesign";
    // Taken only when it is a regular file the process may execute.
    if (stat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(tool.c_str(), X_OK) == 0) {
      g_codesign_tool = tool;
    }
  }
  // The data folder is considered once, only with a path, and only if the main bundle carries none
  // of the zips.
  if (!g_carried_resources.empty() || !data_path || !*data_path) return;
  for (const char* bundle : kCarriedBundles) {
    if (!platform::MainBundleResource(bundle, "zip").empty()) return;
  }
  for (const char* bundle : kCarriedBundles) {
    const std::string zip = std::string(data_path) + "/" + bundle + ".zip";
    // The first regular zip found there switches all lookups to the data folder, even for bundles
    // it lacks; carried_zip then returns "" for those.
    if (stat(zip.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      g_carried_resources = data_path;
      return;
    }
  }
}

std::string carried_zip(const char* bundle) {
  if (g_carried_resources.empty()) return platform::MainBundleResource(bundle, "zip");
  const std::string path = g_carried_resources + "/" + bundle + ".zip";
  struct stat st;
  // Only a regular file counts; an empty result makes stage report kNoPlugin.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

std::optional<std::string> stage_zip(const std::string& zip, const char* bundle,
                                     const std::optional<std::string>& req, char* error, size_t size) {
  std::string folder = platform::TemporaryFolder() + "pelko-plugin.XXXXXX";
  // Keeps the template plus its terminating NUL within 1024 bytes.
  if (folder.size() + 1 > 1024) {
    set_error(error, size, std::error_code(ENAMETOOLONG, std::generic_category()).message());
    return std::nullopt;
  }
  // mkdtemp rewrites XXXXXX inside folder's own buffer, so folder then holds the created name.
  if (!mkdtemp(folder.data())) {
    const int err = errno;
    set_error(error, size, err ? std::error_code(err, std::generic_category()).message() : kUnknown);
    return std::nullopt;
  }
  const std::string staged = folder + "/" + bundle;
  std::vector<std::string> verify = {"--verify", "--deep", "--strict"};
  if (req) verify.push_back("-R=" + *req);
  verify.push_back(staged);
  // unzip skips __MACOSX entries, and codesign runs only if unzip succeeded. Either failure leaves
  // its message in error and removes the folder.
  if (run(PELKO_UNZIP_TOOL, {"-q", zip, "-x", "__MACOSX/*", "-d", folder}, error, size) &&
      run(codesign_tool(), verify, error, size)) {
    // The caller owns the staging folder and must pass this path to RemoveStaging.
    return staged;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return std::nullopt;
}

std::optional<std::string> stage(const char* bundle, char* error, size_t size) {
  const std::string zip = carried_zip(bundle);
  if (zip.empty()) {
    set_error(error, size, kNoPlugin);
    return std::nullopt;
  }
  return stage_zip(zip, bundle, requirement(), error, size);
}

void pelko_plugin_read_carried() {
  // Two entries, staged one after another in kCarriedBundles order.
  for (int entry = 0; entry < 2; ++entry) {
    const char* name = kCarriedBundles[entry];
    carried_plugin& carried = g_carried[entry];
    char error[256] = {};
    const auto staged = stage(name, error, sizeof error);
    if (!staged) {
      blog(LOG_ERROR, "pelko-transmit: cannot read the %s this Studio carries: %s", name,
           *error ? error : "it has no signature");
      continue;
    }
    uint8_t hash[20];
    if (code_hash(*staged, hash)) {
      memcpy(carried.hash, hash, sizeof hash);
      const std::string version = bundle_version(*staged);
      set_error(carried.version, sizeof carried.version, version);
      // valid is stored last, so a reader that loads true also sees the hash and version written
      // before it.
      carried.valid.store(true);
      blog(LOG_INFO, "pelko-transmit: this Studio carries %s %s", name, carried.version);
    } else {
      blog(LOG_ERROR, "pelko-transmit: cannot read the %s this Studio carries: %s", name,
           "it has no signature");
    }
    // Only the hash and version are kept; the staged copy is removed in both branches.
    RemoveStaging(*staged);
  }
}

// ---- places --------------------------------------------------------------------

std::string application_api_version(std::string_view xml) {
  // Only dotted digits such as "13.0" are taken. A missing, malformed or longer-than-64-character
  // value keeps the default "7.0".
  static const std::regex kVersion("[0-9]+(\\.[0-9]+)*");
  std::string version = "7.0";
  if (xmlDocPtr doc = ParseXml(xml)) {
    const auto value = XPathText(doc, "/Application/Plugins/@APIVersion", "");
    if (value && value->size() <= 64 && std::regex_match(*value, kVersion)) version = *value;
    xmlFreeDoc(doc);
  }
  return version;
}

std::string api_version(const std::string& app) {
  return application_api_version(ReadSmall(app + "/Contents/Application.xml"));
}

std::vector<std::string> mediacore_dirs(uint32_t kind) {
  std::vector<std::string> dirs;
  // Only kinds 0 and 1 have application folders to scan.
  if (kind > 1) return dirs;
  const std::string applications = platform::MapSystemPath("/Applications");
  std::vector<std::string> entries;
  std::error_code ec;
  for (fs::directory_iterator it(applications, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Prefix match, so application folders whose names extend the base name also count.
    if (name.rfind(kAppNames[kind], 0) == 0) entries.push_back(name);
  }
  // Listing order is the file system's; sorted, the result does not depend on it.
  std::sort(entries.begin(), entries.end());
  for (const std::string& name : entries) {
    const std::string dir = platform::HomeFolder() + "/Library/Application Support/Adobe/Common/Plug-ins/" +
                            api_version(applications + "/" + name) + "/MediaCore";
    // Installs sharing an API version give one folder: two applications both reporting 13.0 yield
    // a single .../13.0/MediaCore.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

void remove_legacy_au() {
  const std::string au =
      platform::HomeFolder() + "/Library/Audio/Plug-Ins/Components/pelkoResolveAudio.component";
  std::error_code ec;
  // Logs only when something was actually removed without error.
  if (fs::remove_all(au, ec) > 0 && !ec) blog(LOG_INFO, "pelko-transmit: removed the legacy Fairlight AU");
}

// ---- state ---------------------------------------------------------------------

pelko_plugin_status* pelko_plugin_state(pelko_plugin_status* status, uint32_t kind) {
  // Zeroed first, so an out-of-range kind returns all flags false and all texts empty.
  memset(status, 0, sizeof *status);
  if (kind > 2) return status;
  std::vector<std::string> candidates;
  if (kind == 2) {
    // For kind 2, the host counts as present under either of two install layouts. Kinds 0 and 1
    // count as present when at least one MediaCore folder was derived.
    status->host = Exists(platform::MapSystemPath("/Applications/DaVinci Resolve/DaVinci Resolve.app")) ||
                   Exists(platform::MapSystemPath("/Applications/DaVinci Resolve.app"));
    candidates.push_back(platform::MapSystemPath(kOfxFolder) + "/" + kResolveBundle);
  } else {
    for (const std::string& dir : mediacore_dirs(kind)) candidates.push_back(dir + "/" + kTransmitBundle);
    status->host = !candidates.empty();
  }
  const carried_plugin& carried = g_carried[kind == 2 ? 1 : 0];
  const bool valid = carried.valid.load();
  if (valid) set_error(status->carried_version, sizeof status->carried_version, carried.version);

  bool any_differs = false;
  for (const std::string& candidate : candidates) {
    if (!IsFolder(candidate)) continue;
    bool differs = false;
    if (valid) {
      uint8_t hash[20];
      // Without a valid carried hash nothing differs. With one, an unreadable signature counts as
      // different.
      differs = !code_hash(candidate, hash) || memcmp(hash, carried.hash, sizeof hash) != 0;
    }
    // installed_version comes from the first installed copy and is replaced once, by the first
    // differing copy. With A same, B differing and C differing, the result shows B.
    if (!status->installed || (differs && !any_differs)) {
      set_error(status->installed_version, sizeof status->installed_version, bundle_version(candidate));
    }
    status->installed = true;
    if (differs) any_differs = status->differs = true;
  }
  return status;
}

// ---- install and removal ------------------------------------------------------------

const std::string& admin_codesign_tool() {
  struct stat st;
  // The system codesign is preferred whenever that path exists; otherwise the user-level tool is
  // used.
  if (!g_system_codesign_tool.empty() && stat(g_system_codesign_tool.c_str(), &st) == 0) {
    return g_system_codesign_tool;
  }
  return codesign_tool();
}

namespace {

// Administrator commands find their tools in the system's folders only, not
// in a search path the user's environment sets.
constexpr const char* kAdminPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin; export PATH; ";

// Shell lines that set $v to the real path of `tool`, refusing (exit 1) when
// the file or any folder above it can be changed by another user than the
// one running the command: owned by someone else, or writable by group or
// others (a sticky folder such as /tmp only as a parent, where nobody can
// rename what is not theirs).
std::string TrustedToolCheck(const std::string& tool) {
  const std::string q = shell_quote(tool);
  // readlink -f resolves links, so the walk checks the real file and every parent up to /. stat
  // gives owner and octal mode; 022 tests group and other write, and 01000 the sticky bit, which
  // excuses a parent but never the tool. For example, /tmp with mode 1777 passes as a parent.
  return "v=$(readlink -f -- " + q + ") && [ -f \"$v\" ] && [ -x \"$v\" ] || { printf '%s\\n' " +
         shell_quote("The administrator step does not run " + tool + ": no such program") +
         " >&2; exit 1; }; "
         "me=$(id -u); p=$v; while :; do "
         "s=$(stat -c '%u %a' -- \"$p\") || exit 1; u=${s%% *}; m=${s##* }; "
         "if [ \"$u\" != 0 ] && [ \"$u\" != \"$me\" ]; then "
         "printf '%s\\n' \"The administrator step does not run $v: $p belongs to user $u\" >&2; exit 1; fi; "
         "if [ $((0$m & 022)) != 0 ] && { [ \"$p\" = \"$v\" ] || [ $((0$m & 01000)) = 0 ]; }; then "
         "printf '%s\\n' \"The administrator step does not run $v: $p is writable by its group or others\" "
         ">&2; exit 1; "
         "fi; "
         "[ \"$p\" = / ] && break; p=$(dirname -- \"$p\"); done; ";
}

}  // namespace

std::string resolve_install_command(const std::string& staged, const std::optional<std::string>& req) {
  const std::string ofx = platform::MapSystemPath(kOfxFolder);
  const std::string bundle = shell_quote(kResolveBundle);
  // $v is the real path TrustedToolCheck approved, so verification runs that exact program.
  std::string verify = "\"$v\" --verify --deep --strict";
  if (req) verify += " " + shell_quote("-R=" + *req);
  // The bundle is copied into a fresh folder only the administrator can
  // change (in /tmp, whose sticky bit keeps others from renaming it, never in
  // the user's TMPDIR), verified there with a tool the user cannot replace,
  // and only that copy goes into place; the old bundle goes only after that.
  // A staged path swapped for a symbolic link is copied as the link and
  // refused, never followed.
  return std::string(kAdminPath) + TrustedToolCheck(admin_codesign_tool()) +
         "d=$(mktemp -d /tmp/pelko-install.XXXXXX) && chmod 700 \"$d\" && cp -R " + shell_quote(staged) +
         " \"$d\"/ && { [ -d \"$d\"/" + bundle + " ] && [ ! -L \"$d\"/" + bundle + " ] || { printf '%s\\n' " +
         shell_quote(staged + " is not a folder") + " >&2; false; }; } && " + verify + " \"$d\"/" + bundle +
         " && mkdir -p " + shell_quote(ofx) + " && rm -rf " + shell_quote(ofx + "/" + kResolveBundle) +
         " && cp -R \"$d\"/" + bundle + " " + shell_quote(ofx + "/") +
         "; s=$?; if [ -n \"$d\" ]; then rm -rf \"$d\"; fi; exit $s";
}

std::string resolve_remove_command() {
  // Needs no tool check: only rm runs, found through the fixed PATH.
  return std::string(kAdminPath) + "rm -rf " +
         shell_quote(platform::MapSystemPath(kOfxFolder) + "/" + kResolveBundle);
}

int pelko_plugin_install(uint32_t kind, char* error, size_t size) {
  // Returns 1 on success and 0 on failure with error filled; kinds above 2 fail with kUnknown.
  if (kind > 2) {
    set_error(error, size, kUnknown);
    return 0;
  }
  if (kind == 2) {
    // The legacy component goes before staging, so it is removed even if the install then fails.
    remove_legacy_au();
    const auto staged = stage(kResolveBundle, error, size);
    if (!staged) return 0;
    const bool done = run_admin(resolve_install_command(*staged, requirement()), error, size);
    RemoveStaging(*staged);
    return done ? 1 : 0;
  }

  const std::vector<std::string> dirs = mediacore_dirs(kind);
  if (dirs.empty()) {
    set_error(error, size, kNoHost);
    return 0;
  }
  const auto staged = stage(kTransmitBundle, error, size);
  if (!staged) return 0;
  int done = 1;
  // Each API folder gets a fresh copy: the old bundle is removed, ignoring errors, then copied
  // recursively. The first copy error stops the loop, and folders already done keep their new
  // copy.
  for (const std::string& dir : dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::remove_all(dir + "/" + kTransmitBundle, ec);
    ec.clear();
    fs::copy(*staged, dir + "/" + kTransmitBundle, fs::copy_options::recursive, ec);
    if (ec) {
      set_error(error, size, ErrorText(ec));
      done = 0;
      break;
    }
    // Logs the API version, which is the folder name above MediaCore.
    blog(LOG_INFO, "pelko-transmit: MediaCore plug-in installed for API %s",
         fs::path(dir).parent_path().filename().c_str());
  }
  RemoveStaging(*staged);
  return done;
}

int pelko_plugin_remove(uint32_t kind, char* error, size_t size) {
  if (kind > 2) {
    set_error(error, size, kUnknown);
    return 0;
  }
  if (kind == 2) {
    remove_legacy_au();
    return run_admin(resolve_remove_command(), error, size) ? 1 : 0;
  }
  for (const std::string& dir : mediacore_dirs(kind)) {
    const std::string bundle = dir + "/" + kTransmitBundle;
    // Absent bundles are skipped, so removing with nothing installed returns 1.
    if (!Exists(bundle)) continue;
    std::error_code ec;
    fs::remove_all(bundle, ec);
    if (ec) {
      set_error(error, size, ErrorText(ec));
      return 0;
    }
  }
  return 1;
}
