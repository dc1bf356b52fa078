/*
 * Starts local programs, downloaded packages and web addresses on request. Both entry points, by
 * name and by address, end in launch, which unscrambles marked arguments, turns the name into a
 * quoted program path, asks for approval where the type calls for it, fetches a package if one is
 * needed, and then builds a single command line for RunProcess. The constructor scans the Start
 * Menu and desktop folders once, and name lookups later fall back on that table. The unscrambling
 * tables are process-wide and are rebuilt only when the key changes.
 */
#include "webcontrol/launcher/app_launcher.h"

#include <cctype>
#include <cstdlib>
#include <vector>
#include <cstring>

#include "foundation/log/qxerror.h"
#include "foundation/os/base64.h"
#include "foundation/os/regstore.h"
#include "platform/base/text.h"
#include "platform/error/error.h"
#include "platform/file/fs.h"
#include "platform/fileops/fileops.h"
#include "platform/process/process.h"
#include "service/trust/gw_trust.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/control/zq_component.h"
#include "webcontrol/dkutils/dk_utils.h"
#include "webcontrol/utils/vell_utils.h"

namespace fileops = plat::fileops;
namespace text = plat::text;

namespace {

constexpr char kTopic[] = "activexMt";
// Counts the terminating zero, as the Windows path limit does, so the longest path accepted for a
// shortcut is 259 characters.
constexpr std::size_t kPathLimit = 260;
// Compared with std::string sizes, so it counts UTF-8 bytes rather than characters.
constexpr std::size_t kWideLimit = 2000;

const char* const kLegacyIncompatible[] = {"jagacy.jar", "tn5250j.jar", "Jeti.jar", "properJavaRDP.jar", "jftp.jar"};

// The permutation tables and the key they were built from.
struct SecureTables {
  bool built = false;
  // Exactly six bytes with no terminator, so compare and copy it with memcmp and memcpy, not with
  // string functions.
  char key[6] = {};
  std::uint8_t table[256] = {};
  // Undoes table: inverse[table[i]] == i for each byte value i. The two must be refilled together.
  std::uint8_t inverse[256] = {};
};
SecureTables g_tables;

std::string secure_args_key() {
  char buf[64] = {};
  plat::DWORD size = sizeof buf;
  // A stored value counts only when it is exactly six characters long, because the table builder
  // and the key comparison read six bytes whatever the string holds. With another length, or when
  // the read fails, the default key is used.
  if (VoskDbGetString(2, VELL_VENDOR_PREFIX_KEY, kSecureArgsKeyValue, &size, buf) == VOSK_DB_OK &&
      std::strlen(buf) == 6)
    return buf;
  return kSecureArgsDefaultKey;
}

// launch relies on the opening quote being at index 0 when it cuts the working folder out of the
// quoted path.
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

bool legacy_incompatible(const std::string& name) {
  for (const char* n : kLegacyIncompatible)
    if (text::iequals(name, n)) return true;
  return false;
}

// Type 2's virtual machine: the modern one's quoted path, or the legacy
// one's with *legacy set; empty (logged) when none can run `name`.
std::string find_jvm(const char* fn, const std::string& name, bool* legacy) {
  std::string full;
  *legacy = false;
  if (IsFileExists("javaw.exe", &full)) return quoted(full);
  if (!IsFileExists("wjview.exe", &full)) {
    QX_LOG(kTopic, 5, 0, "%s: JVM isn't installed. Can't run Java Embedded application", fn);
    return {};
  }
  // The list matters only here, after the modern machine was not found; with javaw.exe present
  // these packages are accepted.
  if (legacy_incompatible(name)) {
    QX_LOG(kTopic, 5, 0,
           "%s: Can't run this Java Embedded application from MS Java (based on JVM 1.1). Higher JVM version is "
           "required.",
           fn);
    return {};
  }
  *legacy = true;
  return quoted(full);
}

std::string connected_cn_or_page() {
  CVellClient* c = GetDockHost();
  if (!c) return {};
  plat::BSTR b = nullptr;
  // The string handed back is this function's to free, so it is converted to a std::string copy
  // first and released before returning.
  c->get_server_cn(&b);
  std::string cn = plat::bstr_to_utf8(b);
  plat::bstr_free(b);
  return cn;
}

// True when `url` reaches the browser as exactly its one argument: the
// command line splits at blanks and tabs and treats double quotes, and the
// browser would take a leading "-" as an option. A well-formed address has
// none of these (they are percent-encoded).
bool reaches_as_one_argument(const std::string& url) {
  if (url.empty() || url[0] == '-') return false;
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and pass; as
  // signed chars they would be negative and fall under the 0x20 test. A text with "a b" is
  // refused, while "a%20b" goes through.
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7F || ch == '"') return false;
  return true;
}

}  // namespace

// ---- Secure arguments.

void secure_args_make_table(const char* key, std::uint8_t* table, int size) {
  // Builds a key-dependent shuffle of 0..size-1. The six key bytes are repeated over sixteen state
  // words, so key must have at least six readable bytes. The table is only ever changed by swaps,
  // so it stays a permutation, which the inverse table depends on.
  unsigned k[16];
  for (int i = 0; i < 16; ++i) k[i] = static_cast<unsigned char>(key[i % 6]);
  for (int i = 0; i < size; ++i) table[i] = static_cast<std::uint8_t>(i);
  int p = 0;
  for (int i = 0; i <= size - 2; ++i) {
    int m = size - i;
    // Mixes in a table entry picked by the state word seven places ahead. With key "abcdef" the
    // first step gives k[0] = 97 + table[98] = 195, so r = 195 and table[0] is swapped with
    // table[60].
    k[p] = (k[p] + table[k[(p + 7) % 16] % size]) % 256;
    // r lies in 0..m-1, so size-1-r falls between i and size-1: each step swaps position i with
    // itself or a later one and leaves the finished entries alone.
    int r = static_cast<int>(k[p] % static_cast<unsigned>(m));
    std::uint8_t t = table[i];
    table[i] = table[size - 1 - r];
    table[size - 1 - r] = t;
    p = (p + 1) % 16;
  }
}

// Works in place on length bytes: direction 1 restores the clear bytes, any other value scrambles.
// The tables are kept between calls and rebuilt only when the six key bytes differ from those they
// were made from.
void secure_args_unscramble(const char* key, std::uint8_t* data, std::size_t length, int direction) {
  if (!g_tables.built || std::memcmp(g_tables.key, key, 6) != 0) {
    secure_args_make_table(key, g_tables.table, 256);
    for (int i = 0; i < 256; ++i) g_tables.inverse[g_tables.table[i]] = static_cast<std::uint8_t>(i);
    std::memcpy(g_tables.key, key, 6);
    g_tables.built = true;
  }
  // c is the running sum of the clear bytes modulo 256, so each output byte depends on all bytes
  // before it. Clear bytes 200, 100 give sums 200 and 44, stored as table[200] and table[44];
  // going back, 44 - 200 masked with 0xFF is 100 again. Bytes must therefore be processed in order
  // from the start.
  unsigned c = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (direction == 1) {
      unsigned x = (g_tables.inverse[data[i]] - c) & 0xFF;
      data[i] = static_cast<std::uint8_t>(x);
      c = (x + c) & 0xFF;
    } else {
      c = (c + data[i]) & 0xFF;
      data[i] = g_tables.table[c];
    }
  }
}

std::string ApplicationLauncher::getRealArgsFromSecureArgs(const std::string& args) {
  // The marker is skipped by length and not checked here; callers test for it first. A text no
  // longer than the marker leaves nothing to decode.
  std::size_t marker = std::strlen(kSecureArgsMarker);
  std::string rest = args.size() > marker ? args.substr(marker) : std::string();
  char* out = nullptr;
  std::size_t n = 0;
  base64_decode_or_empty(rest.c_str(), rest.size(), &out, &n);
  if (!out) return {};
  std::string key = secure_args_key();
  secure_args_unscramble(key.c_str(), reinterpret_cast<std::uint8_t*>(out), n, 1);
  // The result ends at the first zero byte, or at n if there is none, so the decoded data needs no
  // terminator.
  std::string clear(out, strnlen(out, n));
  // The decoded buffer held the clear arguments, so it is overwritten before it is released.
  std::memset(out, 0, n);
  std::free(out);
  return clear;
}

// ---- Shortcuts.

int add_app_to_hash(const char* name, const char* path, std::map<std::string, std::string>* table) {
  static const char fn[] = "add_app_to_hash";
  if (!table) {
    QX_LOG("activexMl", 2, 0, "%s: hash is NULL", fn);
    return 0;
  }
  std::string key = name;
  // The cast is needed because tolower is undefined for negative char values, which UTF-8 bytes
  // can be. Names differing only in ASCII case share one entry.
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  (*table)[key] = path;  // a later shortcut of the same name wins
  return 1;
}

int r_find_shortcut_loc(const char* folder, std::map<std::string, std::string>* table) {
  static const char fn[] = "r_find_shortcut_loc";
  if (!folder) {
    QX_LOG(kTopic, 2, 0, "%s: NULL argument", fn);
    return 0;
  }
  std::string dir = folder;
  // Leaves room for the "\*" appended for the search: 257 characters make a pattern of 259, and
  // 258 are refused.
  if (dir.size() + 2 >= kPathLimit) return 0;
  fileops::FindData entry;
  fileops::FindHandle* find = fileops::find_first_file((dir + "\\*").c_str(), &entry);
  if (!find) return 0;
  // Subfolders are gathered first and walked only after the search handle is closed, so the
  // recursion holds one handle at a time. It also means a shortcut in a subfolder replaces one of
  // the same name in its parent.
  std::vector<std::string> subfolders;
  do {
    // In this do-while loop, continue jumps to the find_next_file condition, so a skipped entry
    // still advances the search.
    if (entry.name == "." || entry.name == "..") continue;
    if (entry.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) {
      if (dir.size() + 1 + entry.name.size() < kPathLimit + 1) subfolders.push_back(entry.name);
      continue;
    }
    if (entry.name.find(".lnk") == std::string::npos || entry.name.size() < 4) continue;
    std::string path = dir + "\\" + entry.name;
    if (path.size() >= kPathLimit) continue;
    // The last four characters are dropped to form the name, so "Notepad.lnk" is stored as
    // "Notepad" before lower-casing; the size test above keeps that subtraction from wrapping.
    if (IsFileExists(path.c_str(), nullptr) &&
        !add_app_to_hash(entry.name.substr(0, entry.name.size() - 4).c_str(), path.c_str(), table))
      QX_LOG(kTopic, 5, 0, "%s: hash insertion failed!", fn);
  } while (fileops::find_next_file(find, &entry));
  fileops::find_close(find);
  for (const std::string& sub : subfolders) r_find_shortcut_loc((dir + "\\" + sub).c_str(), table);
  return 1;
}

int find_shortcut_loc(std::map<std::string, std::string>* table) {
  static const char fn[] = "find_shortcut_loc";
  // The order sets precedence, since later entries replace earlier ones: the user's own desktop
  // wins over the public desktop, and both win over the Start Menu folders.
  const char* folders[] = {"%ProgramData%\\Microsoft\\Windows\\Start Menu",
                           "%APPDATA%\\Microsoft\\Windows\\Start Menu", "%SystemDrive%\\Users\\Public\\Desktop",
                           "%USERPROFILE%\\Desktop"};
  int rc[4] = {};
  for (int i = 0; i < 4; ++i) {
    std::string f = folders[i];
    // A folder that cannot be expanded or listed only yields 0 in the log line; the others are
    // still scanned.
    rc[i] = DK_ExpandEnvironmentStrings(&f) ? r_find_shortcut_loc(f.c_str(), table) : 0;
  }
  QX_LOG(kTopic, 5, 0, "%s: rc1: %d, rc2: %d, rc3: %d, rc4: %d  ", fn, rc[0], rc[1], rc[2], rc[3]);
  return 1;
}

// ---- The launcher.

ApplicationLauncher::ApplicationLauncher(std::string cn) : cn_(std::move(cn)) {
  // Without a name from the caller, the one of the connected control is used; it stays empty when
  // there is no control.
  if (cn_.empty()) cn_ = connected_cn_or_page();
  find_shortcut_loc(&shortcuts_);
}

ApplicationLauncher::~ApplicationLauncher() {
  QX_LOG(kTopic, 5, 0, "%s: deleting hash", "ApplicationLauncher::~ApplicationLauncher");
}

std::string ApplicationLauncher::approval_name(const std::string& quoted_app, const std::string& args) {
  // The arguments are part of the approved text, so the same program with other arguments is a
  // different question.
  return args.empty() ? quoted_app : quoted_app + " " + args;
}

std::string ApplicationLauncher::createExpandedAppName(const std::string& name, bool* no_redirection) {
  static const char fn[] = "ApplicationLauncher::createExpandedAppName";
  if (no_redirection) *no_redirection = false;
  std::string expanded = name;
  std::string result;
  // Falls back to the name as given, dropping whatever a failed expansion may have left in the
  // string.
  if (!DK_ExpandEnvironmentStrings(&expanded)) expanded = name;
  QX_LOG(kTopic, 5, 0, "%s: Expanded name [%s]", fn, expanded.c_str());
  std::string full;
  if (IsFileExists(expanded.c_str(), &full)) {
    result = quoted(full);
  } else if (expanded.rfind("\\\\", 0) == 0) {
    result = quoted(expanded);
  } else if (isWin64Bit()) {
    // File-system redirection has no counterpart here: the second test
    // sees the same files.
    if (IsFileExists(expanded.c_str(), &full)) {
      result = quoted(full);
      if (no_redirection) *no_redirection = true;
    }
  } else {
    QX_LOG(kTopic, 5, 0, "%s: File doesn't exist, try to look at the Start Menu", fn);
    auto it = shortcuts_.find(expanded);
    if (it != shortcuts_.end()) result = quoted(it->second);
  }
  if (result.empty()) {
    QX_LOG(kTopic, 5, 0, "%s: Failed to find the application!", fn);
    return {};
  }
  QX_LOG(kTopic, 5, 0, "%s: return [%s]", fn, result.c_str());
  return result;
}

bool ApplicationLauncher::approve(const std::string& what, int is_url) {
  // Only a result of 1 counts as approval; any other is a refusal, and the code passed back is not
  // used.
  int code = 0;
  return lookup_gw(cn_.c_str(), nullptr, what.c_str(), GUI_PLACE, 0, &code, 1, 0, nullptr, nullptr,
                   vell_own_module_path().c_str(), is_url) == 1;
}

bool ApplicationLauncher::runByName(const std::string& name, const std::string& args, int app_type,
                                    const std::string& launch_cmd) {
  return launch(name, args, app_type, launch_cmd, false);
}

bool ApplicationLauncher::launch(const std::string& name, std::string args, int app_type,
                                 const std::string& launch_cmd, bool approved) {
  static const char fn[] = "ApplicationLauncher::runByName";
  QX_LOG(kTopic, 5, 0, "%s: start...", fn);
  // Done before anything else so that the approval text and the command line are both built from
  // the clear arguments.
  if (args.compare(0, std::strlen(kSecureArgsMarker), kSecureArgsMarker) == 0) args = getRealArgsFromSecureArgs(args);
  std::string app;
  bool no_redirection = false;
  bool legacy = false;
  std::string package = name;
  switch (app_type) {
    case 0: {
      app = createExpandedAppName(name, &no_redirection);
      if (app.empty()) {
        QX_LOG(kTopic, 5, 0, "%s: createExpandedAppName Failed!", fn);
        return false;
      }
      // Only runByURL passes approved as true, after the address itself has been approved.
      if (!approved && !approve(approval_name(app, args), 0)) {
        QX_LOG(kTopic, 5, 0, "%s: Application was not approved.", fn);
        return false;
      }
      unsigned major = 0, minor = 0, sp = 0;
      if (!launch_cmd.empty() && GetNtVersion(&major, &minor, &sp) && major >= 6 && isFtpExe(name.c_str())) {
        // If the download or the trust check fails, app keeps the path resolved above and the
        // launch goes on with that program.
        std::string ftp = GetTempDir() + "\\clftp.exe";
        if (DownloadDockHostFile("clftp.exe")) {
          if (VerifyTrust(ftp.c_str()))
            app = quoted(ftp);
          else
            deleteFile(ftp.c_str());  // an unverified program is not left to be run later
        }
      }
      QX_LOG(kTopic, 5, 0, "%s: std app is [%s]", fn, app.c_str());
      break;
    }
    case 2: {
      // Must come before the name is used, as it is later joined to the temp folder to form the
      // package path.
      if (!isSafeFileName(name.c_str())) {
        QX_LOG(kTopic, 1, 0, "%s: refused package name %s", fn, name.c_str());
        return false;
      }
      app = find_jvm(fn, name, &legacy);
      if (app.empty()) return false;
      // Only package changes, so the download and the class path both use the newer archive; the
      // legacy machine keeps the one asked for.
      if (!legacy && text::iequals(name, "jta20.jar")) package = "jta25.jar";
      if (args.find("com.jagacy.gui.Swing3270") != std::string::npos) args = "com.jagacy.ui.Swing3270";
      break;
    }
    case 3:
      if (!isSafeFileName(name.c_str())) {
        QX_LOG(kTopic, 1, 0, "%s: refused package name %s", fn, name.c_str());
        return false;
      }
      app = quoted(GetTempDir() + "\\" + name);
      break;
    default:
      QX_LOG(kTopic, 5, 0, "%s: Unsupported application type.", fn);
      return false;
  }
  if (app_type == 2 || app_type == 3) {
    if (!DownloadEmbeddedPackage(package.c_str())) return false;
    // Uses package rather than name, so a substituted archive is the one on the class path. The
    // result reads like -cp "<temp>\jta25.jar" followed by the original arguments.
    if (app_type == 2) args = "-cp " + quoted(GetTempDir() + "\\" + package) + " " + args;
  }
  std::string workdir;
  std::size_t slash = app.rfind('\\');
  if (slash != std::string::npos) {
    workdir = app.substr(1, slash);
    QX_LOG(kTopic, 5, 0, "%s: current working directory = %s", fn, workdir.c_str());
  } else {
    QX_LOG(kTopic, 5, 0, "%s: current working directory is NULL", fn);
  }
  QX_LOG(kTopic, 5, 0, "%s: about to get UTF-8 arguments...", fn);
  if (app.size() >= kWideLimit || args.size() >= kWideLimit || workdir.size() >= kWideLimit) {
    QX_LOG(kTopic, 1, 0, "%s: application, arguments or folder too long", fn);
    return false;
  }
  std::string command;
  if (launch_cmd.empty()) {
    // The shell's default verb on a program starts it with the arguments.
    command = args.empty() ? app : app + " " + args;
  } else {
    // The Internet Explorer switch -nomerge opens a session of its own instead of joining one
    // already running. It is added only on this path, where a launch command is given.
    std::string to_run = name.find("iexplore.exe") != std::string::npos && isIEHigherThan7() ? "-nomerge " + args : args;
    // The page's arguments may carry credentials: only their size is logged.
    QX_LOG(kTopic, 5, 0, "%s: args_to_run=<%d bytes>", fn, static_cast<int>(to_run.size()));
    command = launch_cmd + " " + app + " " + to_run;
  }
  QX_LOG(kTopic, 5, 0, workdir.empty() ? "%s: launching without workdir" : "%s: launching with workdir", fn);
  // Cleared so that an error left by an earlier call is not mistaken for one from RunProcess; the
  // value is read back before the next log call can change it.
  plat::set_last_error(0);
  int rc = RunProcess(command.c_str(), false, workdir.empty() ? nullptr : workdir.c_str());
  plat::DWORD error = plat::last_error();
  QX_LOG(kTopic, 5, 0, "%s: rc=%d <%s>", fn, rc, workdir.c_str());
  if (launch_cmd.empty() && IsProtectedMode() && error == plat::ERROR_ACCESS_DENIED) {
    QX_LOG(kTopic, 5, 0, "%s: Failed launching process - access denied", fn);
    QX_LOG(kTopic, 5, 0, "%s: Showing balloon msg", fn);
    if (CVellClient* c = GetDockHost()) {
      int result = 0;
      c->show_message_box(51, client_reason_text(51), &result);
    }
  }
  return true;
}

// Answers without downloading or asking for approval. Type 0 follows the same search order as
// createExpandedAppName, and type 2 only needs a virtual machine able to run the package.
bool ApplicationLauncher::isAvailable(const std::string& name, int app_type) {
  static const char fn[] = "ApplicationLauncher::isAvailable";
  QX_LOG(kTopic, 5, 0, "%s: name=%s appType=%d", fn, name.c_str(), app_type);
  std::string expanded = name;
  if (!DK_ExpandEnvironmentStrings(&expanded)) expanded = name;
  QX_LOG(kTopic, 5, 0, "%s: Expanded name=%s", fn, expanded.c_str());
  switch (app_type) {
    case 0: {
      if (IsFileExists(expanded.c_str(), nullptr)) return true;
      if (expanded.rfind("\\\\", 0) == 0) return true;
      if (isWin64Bit()) {
        QX_LOG(kTopic, 5, 0, "%s: File doesn't exist as 32bit application, will try WOW64", fn);
        return IsFileExists(expanded.c_str(), nullptr);
      }
      QX_LOG(kTopic, 5, 0, "%s: File doesn't exist, try to look at the Start Menu", fn);
      if (shortcuts_.count(expanded)) return true;
      QX_LOG(kTopic, 5, 0, "%s: Failed to find the application.", fn);
      return false;
    }
    case 2: {
      bool legacy = false;
      return !find_jvm(fn, name, &legacy).empty();
    }
    case 1:
    case 3:
      return true;
    default:
      QX_LOG(kTopic, 5, 0, "%s: Unsupported application type.", fn);
      return false;
  }
}

bool ApplicationLauncher::runByURL(const std::string& url, bool secure_browser, const std::string& launch_cmd) {
  static const char fn[] = "ApplicationLauncher::runByURL";
  // The address may carry session tokens: only its host and size are logged.
  const std::string shown = DK_UrlForLog(url);
  QX_LOG(kTopic, 5, 0, "%s: url=%s isTarn=%d appLaunchCmd=%s", fn, shown.c_str(), secure_browser ? 1 : 0,
         launch_cmd.c_str());
  if (secure_browser) QX_LOG(kTopic, 5, 0, "%s: Tarn doesn't supported anymore, running the native browser", fn);
  char browser[1024] = {};
  plat::DWORD n = plat::module_file_name(browser, sizeof browser);
  // A length that reaches the buffer size means the path may be cut short, so it is discarded just
  // like a failed call.
  if (n == 0 || n >= sizeof browser) browser[0] = 0;
  QX_LOG(kTopic, 5, 0, "%s: szSourcePath=%s url=%s", fn, browser, shown.c_str());
  if (url.empty()) return false;
  // A scrambled address is checked as the browser gets it, once unscrambled
  // (and not scrambled again inside).
  std::string clear = url;
  std::size_t marker = std::strlen(kSecureArgsMarker);
  if (clear.compare(0, marker, kSecureArgsMarker) == 0) clear = getRealArgsFromSecureArgs(clear);
  // Text that still starts with the marker is refused because launch would unscramble it once
  // more, and the browser would then get an address that never went through this check.
  if (!reaches_as_one_argument(clear) || clear.compare(0, marker, kSecureArgsMarker) == 0) {
    QX_LOG(kTopic, 1, 0, "%s: URL refused: it would not reach the browser as one argument", fn);
    return false;
  }
  // The address is what the user approves; the host browser opening it is
  // then not asked about again.
  if (app_reg_cmd(url.c_str(), cn_.c_str(), APP_REG_QUERY, nullptr)) {
    QX_LOG(kTopic, 5, 0, "%s: URL was approved", fn);
  } else {
    QX_LOG(kTopic, 5, 0, "%s: URL was not approved - asking user...", fn);
    if (!approve(url, 1)) {
      QX_LOG(kTopic, 5, 0, "%s: URL was not approved by the user.", fn);
      return false;
    }
  }
  // Runs the host browser's own executable as a type 0 program with the clear address as its
  // arguments, so path quoting and the working folder are handled as for any other program.
  return launch(browser, clear, 0, launch_cmd, true);
}
