/*
 * Helpers the control uses to fetch, check, unpack, load and start client packages, together with
 * the file, registry and version probes those steps need. A package goes from a URL on the portal
 * host through getFileFromURL into a temporary file, is renamed onto its target, and is then read
 * into memory, where the signature and signer name are checked. Extraction and module loading work
 * from those same checked bytes rather than reopening the path. Two pieces of state outlive a
 * call: the temp folder, guarded by a mutex, and the map of loaded modules, which has no lock.
 * Failures are logged where they happen and come back as false, null or a nonzero code.
 */
#include "webcontrol/dkutils/dk_utils.h"

#include "webcontrol/hooks/vell_hooks.h"

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/text.h"
#include "platform/cabinet/cabinet.h"
#include "platform/cert/cert.h"
#include "platform/desktop/desktop.h"
#include "platform/error/error.h"
#include "platform/file/fs.h"
#include "platform/fileops/fileops.h"
#include "platform/inet/wininet.h"
#include "platform/module/module.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"
#include "platform/urlcanon/urlcanon.h"
#include "platform/wintrust/wintrust.h"
#include "webcontrol/control/vellclient.h"

using namespace plat;
namespace inet = plat::inet;
namespace reg = plat::reg;

namespace {

// Bounds both sides of an expansion: a text of 260 characters or more is refused before it, and
// the result must fit with its NUL, so 259 characters is the longest that passes.
constexpr std::size_t kExpandMax = 260;
// A longer path is cut to this length by rec_mkdir, not refused.
constexpr std::size_t kRecMkdirMax = 512;
// deleteDir refuses a longer path outright, since deleting under a shortened name would hit
// another folder.
constexpr std::size_t kDeleteDirMax = 256;
constexpr int kSendAttempts = 5;
constexpr std::size_t MAX_PATH = 260;

std::mutex g_temp_lock;
// Holds the unexpanded variable until GetTempDir first succeeds in expanding it; g_temp_lock
// guards each access.
std::string g_temp_dir = "%TEMP%";

// A missing path reports INVALID_FILE_ATTRIBUTES, which has all bits set, so it is tested for
// separately from the directory bit.
bool exists_as_file(const char* path) {
  DWORD a = get_file_attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// "C:\a\b.cab" gives "C:\a". A name without a backslash gives an empty string, which downloadFile
// and verifyPackageSignature treat as a failure; a forward slash does not count as a separator.
std::string folder_of(const std::string& path) {
  std::size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

// ---- Files and folders.

bool IsFileExists(const char* path, std::string* full_path) {
  static const char fn[] = "IsFileExists";
  std::string p = path ? path : "";
  std::string found;
  // A bare name such as "tool.exe" is looked up along the search path, while anything with a
  // slash, backslash or colon is tested exactly as given.
  if (p.find_first_of("\\/:") == std::string::npos && !p.empty())
    found = fileops::search_path(p.c_str());
  else if (exists_as_file(p.c_str()))
    found = p;
  // Written on failure too, so the caller's string is emptied when nothing was found.
  if (full_path) *full_path = found;
  QX_LOG("General", 4, 0, found.empty() ? "%s: %s doesn't exist" : "%s: %s exists", fn, p.c_str());
  return !found.empty();
}

// Mode "wb" truncates, so an existing file of this name is left empty.
bool CreateFile(const char* path) {
  static const char fn[] = "CreateFile";
  FILE* f = open_file_stream(path, "wb");
  if (!f) {
    QX_LOG("General", 2, 0, "%s: Failed to create %s", fn, path);
    return false;
  }
  std::fclose(f);
  QX_LOG("General", 4, 0, "%s: %s created", fn, path);
  return true;
}

bool copyFile(const char* source, const char* target, bool overwrite) {
  // The last argument has the sense of the Windows CopyFile flag, fail if the target exists, hence
  // the inversion of overwrite.
  bool ok = fileops::copy_file(source, target, overwrite ? FALSE : TRUE);
  QX_LOG("General", ok ? 4 : 2, 0, ok ? "Succeeded to Copy file %s => %s (overwrite=%d)"
                                      : "Failed to copy file %s => %s (overwrite=%d)",
         source, target, overwrite ? 1 : 0);
  return ok;
}

const char* path_separator() { return "\\"; }

bool deleteFile(const char* path) {
  QX_LOG("General", 4, 0, "%s: Deleting %s", "deleteFile", path);
  return delete_file(path);
}

// Removes the files directly inside the folder, then the folder itself. Subfolders are left in
// place, and a folder that still has entries is not removed by Windows. True means the listing was
// walked to its end; the results of the single deletions and of the final removal are not part of
// the answer.
bool deleteDir(const char* folder) {
  static const char fn[] = "deleteDir";
  std::string dir = folder ? folder : "";
  if (dir.size() > kDeleteDirMax) {
    QX_LOG("General", 2, 0, "%s: Directory path is too long", fn);
    return false;
  }
  QX_LOG("General", 4, 0, "%s: Deleting Directory %s", fn, dir.c_str());
  fileops::FindData entry;
  fileops::FindHandle* find = fileops::find_first_file((dir + "\\*").c_str(), &entry);
  if (!find) {
    QX_LOG("General", 2, 0, "%s: Invalid file handle", fn);
    return false;
  }
  do {
    // In a do-while loop, continue jumps to the condition, so the next entry is still fetched. The
    // test also passes over the "." and ".." entries.
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string full = dir + "\\" + entry.name;
    QX_LOG("General", 4, 0, "%s: Deleting File %s", fn, full.c_str());
    delete_file(full.c_str());
  } while (fileops::find_next_file(find, &entry));
  // Taken before find_close, which may overwrite the thread's last error. ERROR_NO_MORE_FILES is
  // the normal end of the listing; anything else means it broke off early.
  DWORD err = last_error();
  fileops::find_close(find);
  if (err != ERROR_NO_MORE_FILES) {
    QX_LOG("General", 2, 0, "%s: FindNextFile error", fn);
    return false;
  }
  fileops::remove_directory(dir.c_str());
  return true;
}

bool rec_mkdir(const char* path) {
  std::string p = path ? path : "";
  if (p.size() > kRecMkdirMax) p.resize(kRecMkdirMax);
  // Creates each parent in turn: for "C:\a\b" this tries "C:" and "C:\a", and the line after the
  // loop creates "C:\a\b". Results are ignored here because existing parents fail as well; a
  // parent that is really missing makes the last creation fail. Starting at 1 keeps a leading
  // backslash from producing an empty name.
  for (std::size_t at = p.find('\\', 1); at != std::string::npos; at = p.find('\\', at + 1))
    create_directory(p.substr(0, at).c_str(), nullptr);
  bool ok = create_directory(p.c_str(), nullptr) || last_error() == ERROR_ALREADY_EXISTS;
  // ERROR_ALREADY_EXISTS is also reported when a plain file has the name, so the attributes must
  // confirm a directory. The comparison with INVALID_FILE_ATTRIBUTES is needed because that value
  // has the directory bit set too.
  if (ok && last_error() == ERROR_ALREADY_EXISTS) ok = (get_file_attributes(p.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                                       get_file_attributes(p.c_str()) != INVALID_FILE_ATTRIBUTES;
  QX_LOG("General", 4, 0, "rec_mkdir: %s", ok ? "true" : "false");
  return ok;
}

// Makes way for the folder: a plain file of the same name is deleted first, so callers must not
// pass a path whose file they want to keep.
bool createDir(const char* folder) {
  static const char fn[] = "createDir";
  std::string p = folder ? folder : "";
  QX_LOG("General", 4, 0, "%s: Entering with %s", fn, p.c_str());
  // Just one trailing separator is dropped. With it left on, the test for a file of that name
  // would not be looking at the plain name.
  if (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (exists_as_file(p.c_str())) {
    QX_LOG("General", 2, 0, "Directory %s to be created is a file. Trying to delete it", p.c_str());
    delete_file(p.c_str());
  }
  QX_LOG("General", 4, 0, "Try to create: %s ", p.c_str());
  return rec_mkdir(p.c_str());
}

bool writeDataIntoFile(const char* path, const char* text) {
  static const char fn[] = "writeDataIntoFile";
  if (!CreateFile(path)) return false;
  FILE* f = open_file_stream(path, "wb");
  if (!f) {
    QX_LOG("General", 2, 0, "%s: Failed to open file: %s", fn, path);
    return false;
  }
  std::size_t n = std::strlen(text ? text : "");
  bool ok = std::fwrite(text ? text : "", 1, n, f) == n;
  // fclose writes out what is still buffered, so a full disk may show up only here. The call
  // stands to the left of && so that the stream is closed even when the write has already failed.
  ok = std::fclose(f) == 0 && ok;
  QX_LOG("General", ok ? 4 : 2, 0, ok ? "%s: Succeeded in writing to file: %s" : "%s: Failed to write to file: %s", fn,
         path);
  return ok;
}

// Expands in place. On failure the caller's text keeps its old value, which is what lets
// GetTempDir try again later.
bool DK_ExpandEnvironmentStrings(std::string* text) {
  static const char fn[] = "DK_ExpandEnvironmentStrings";
  QX_LOG("General", 4, 0, "%s: Expanding %s", fn, text->c_str());
  if (text->size() >= kExpandMax) {
    QX_LOG("General", 2, 0, "%s: Unable to convert to unicode", fn);
    return false;
  }
  std::string out = expand_folder_variables(*text);
  if (out.empty() || out.size() + 1 > kExpandMax) {
    QX_LOG("General", 2, 0, "ExpandEnvironmentStringsW has failed. size is: %d", static_cast<int>(out.size() + 1));
    return false;
  }
  *text = out;
  QX_LOG("General", 4, 0, "%s: Expanded str=%s", fn, text->c_str());
  return true;
}

// The first successful expansion is kept for the life of the process, so later changes to the
// variable have no effect. If expansion fails, the literal "%TEMP%" is returned and the next call
// tries again. The result is a copy, so it can be used after the lock is released.
std::string GetTempDir() {
  std::lock_guard<std::mutex> lock(g_temp_lock);
  if (text::iequals(g_temp_dir, "%TEMP%")) {
    std::string t = g_temp_dir;
    if (DK_ExpandEnvironmentStrings(&t)) g_temp_dir = t;
  }
  return g_temp_dir;
}

// Returns the bytes needed including the NUL, or 0 on failure. A null buffer only asks for the
// size, so a caller can call once to measure and again to fill; no capacity is passed, so the
// buffer must have that many bytes. For "a.dll" and "C:\Windows\system32" the quoted path has 27
// characters and the result is 28.
std::size_t AddFullPathAndQuotes(const char* name, char* buffer) {
  static const char fn[] = "AddFullPathAndQuotes";
  if (!name || !*name) {
    QX_LOG("General", 2, 0, "%s: no source string!", fn);
    return 0;
  }
  char system[MAX_PATH] = {};
  DWORD n = get_system_directory(system, sizeof system);
  // When the buffer is too small, Windows returns the size it would need instead of a length, so a
  // value at or above the buffer size is a failure as well.
  if (n == 0 || n >= sizeof system) {
    QX_LOG("General", 2, 0, "%s: could not get system directory", fn);
    return 0;
  }
  std::string text = std::string("\"") + system + "\\" + name + "\"";
  if (buffer) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    QX_LOG("General", 4, 0, "%s: dll full path is %s", fn, buffer);
  }
  return text.size() + 1;
}

// Compares the expanded texts without regard to case. It does not resolve paths, so another
// spelling of the same file does not match, and a path too long to expand gives false.
bool isFtpExe(const char* path) {
  std::string p = path ? path : "", ftp = "%WINDIR%\\system32\\FTP.exe";
  return DK_ExpandEnvironmentStrings(&p) && DK_ExpandEnvironmentStrings(&ftp) && text::iequals(p, ftp);
}

bool isIExplore(const char* path) { return path && std::strstr(path, "iexplore.exe"); }

// Accepts a bare name and nothing that could lead to another folder or drive. The ".." test looks
// anywhere in the name, so "a..b.cab" is refused too.
bool isSafeFileName(const char* name) {
  if (!name || !*name || std::strstr(name, "..")) return false;
  return std::strpbrk(name, "\\/:") == nullptr;
}

// ---- Downloads.

namespace {

// One request on an open connection; the body goes to `file`.
bool https_do(inet::HINTERNET connection, const char* object, char* buffer, unsigned long* size, FILE* file,
              bool tls) {
  // On entry *size is the capacity of buffer, which is reused for each chunk; on success it
  // becomes the number of body bytes written to file. On failure it is unchanged, though part of
  // the body may already be in the file.
  static const char fn[] = "https_do";
  // WinINet reads this list up to the null entry.
  const char* accept[] = {"*/*", nullptr};
  DWORD flags = inet::INTERNET_FLAG_KEEP_CONNECTION;
  if (tls)
    flags |= inet::INTERNET_FLAG_SECURE | inet::INTERNET_FLAG_RELOAD | inet::INTERNET_FLAG_NO_CACHE_WRITE |
             inet::INTERNET_FLAG_PRAGMA_NOCACHE;
  inet::HINTERNET req = inet::http_open_request(connection, "GET", object, nullptr, nullptr, accept, flags, 0);
  if (!req) {
    QX_LOG("General", 1, 0, "HttpOpenRequest failed %d (%s %s)", static_cast<int>(last_error()), "GET", object);
    return false;
  }
  // Closes the request on each return below; the connection stays with the caller.
  std::unique_ptr<void, BOOL (*)(inet::HINTERNET)> guard(req, inet::internet_close_handle);
  bool sent = false;
  // Counts down from 5. A new pass follows only after a certificate problem that the user has
  // dealt with.
  for (int attempt = kSendAttempts; attempt > 0 && !sent; --attempt) {
    if (inet::http_send_request(req, nullptr, 0, nullptr, 0)) {
      sent = true;
      break;
    }
    // Read at once, because the logging and dialog calls that follow may change the last error,
    // and the switch below depends on it.
    DWORD err = last_error();
    QX_LOG("General", 1, 0, "HttpSendRequest error (%d)", static_cast<int>(err));
    DWORD dlg = inet::internet_error_dlg(desktop_window(), req, err,
                                         inet::FLAGS_ERROR_UI_FILTER_FOR_ERRORS |
                                             inet::FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                             inet::FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                         nullptr);
    QX_LOG("General", 2, 0, "IED error (%d)", static_cast<int>(dlg));
    if (dlg == inet::ERROR_CANCELLED) {
      QX_LOG("General", 1, 0, "InternetErrorDlg cancelled (%s %s)", "GET", object);
      return false;
    }
    if (err == inet::ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
      if (inet::internet_error_dlg(desktop_window(), req, err, 0, nullptr) == inet::ERROR_CANCELLED)
        return false;
    } else {
      DWORD flag = 0;
      const char* question = nullptr;
      switch (err) {
        case inet::ERROR_INTERNET_SEC_CERT_DATE_INVALID:
          flag = inet::SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
          question = "Ignore invalid cert date?";
          break;
        case inet::ERROR_INTERNET_SEC_CERT_CN_INVALID:
        case inet::ERROR_INTERNET_SEC_CERT_ERRORS:
          flag = inet::SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
          question = "Ignore invalid cert CN?";
          break;
        case inet::ERROR_INTERNET_INVALID_CA:
          flag = inet::SECURITY_FLAG_IGNORE_UNKNOWN_CA;
          question = "Ignore unknown CA?";
          break;
        case inet::ERROR_INTERNET_SEC_CERT_REV_FAILED:
          flag = inet::SECURITY_FLAG_IGNORE_REVOCATION;
          question = "Ignore cert revocation check problem?";
          break;
        // Errors that are no certificate question, such as an unreachable host, end the transfer
        // instead of being retried.
        default: return false;
      }
      DWORD sec = 0, len = sizeof sec;
      inet::internet_query_request_option(req, inet::INTERNET_OPTION_SECURITY_FLAGS, &sec, &len);
      if (desktop_message_box(nullptr, question, "QLN", MB_OKCANCEL | MB_ICONQUESTION) != IDOK) return false;
      // Adds one bit to the flags already set on this request, so an earlier answer survives. If
      // the first send fails on the date and the second on the issuer, the third carries both
      // bits. The flags belong to this request handle and end with it.
      sec |= flag;
      inet::internet_set_request_option(req, inet::INTERNET_OPTION_SECURITY_FLAGS, &sec, sizeof sec);
    }
    // The number logged is the passes still left: 4 after the first failure. Nothing is logged
    // after the last one.
    if (attempt - 1 > 0) QX_LOG("General", 2, 0, "Retry HttpSendRequest %d (%s %s)", attempt - 1, "GET", object);
  }
  if (!sent) {
    QX_LOG("General", 1, 0, "HttpSendRequest failed %d (%s %s)", static_cast<int>(last_error()), "GET", object);
    return false;
  }
  // Only a successful answer is the file: an error page is never saved.
  DWORD status = 0, len = sizeof status;
  // HTTP_QUERY_FLAG_NUMBER makes WinINet deliver the status as a DWORD rather than text. If the
  // query itself fails, status is still 0 in the log.
  if (!inet::http_query_info(req, inet::HTTP_QUERY_STATUS_CODE | inet::HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr) ||
      status != 200) {
    QX_LOG("General", 1, 0, "%s: HTTP status %d (%s %s)", fn, static_cast<int>(status), "GET", object);
    return false;
  }
  // The count is gathered apart from *size, because *size is still the read limit for each pass of
  // the loop.
  unsigned long total = 0;
  while (true) {
    DWORD got = 0;
    if (!inet::internet_read_file(req, buffer, static_cast<DWORD>(*size), &got)) {
      QX_LOG("General", 1, 0, "InternetReadFile failed %d (%s %s)", static_cast<int>(last_error()), "GET", object);
      return false;
    }
    QX_LOG("General", 5, 0, "(%s %s): read %d bytes", "GET", object, static_cast<int>(got));
    // A successful read of zero bytes is how WinINet marks the end of the body.
    if (got == 0) break;
    if (std::fwrite(buffer, 1, got, file) != got) {
      QX_LOG("General", 1, 0, "%s: Failed to write to file", fn);
      return false;
    }
    total += got;
  }
  *size = total;
  return true;
}

}  // namespace

// Splits server at its first colon: "portal:8443" connects to "portal" on port 8443, while a plain
// "portal" uses 443 with tls and 80 without. The caller owns buffer and file, and must set *size
// to the buffer's capacity beforehand.
bool get_buf_ex(const char* server, const char* object, char* buffer, unsigned long* size, FILE* file, bool tls) {
  static const char fn[] = "get_buf_ex";
  QX_LOG("Component", 4, 0, "%s: Entering --- %s. server=%s, pkgAccess=%s", fn, tls ? "HTTPS" : "HTTP", server, object);
  // PRECONFIG takes the proxy settings configured for the user in Windows.
  inet::HINTERNET internet = inet::internet_open("QLN Client", inet::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!internet) {
    QX_LOG("Component", 1, 0, "%s: InternetOpen failed %d", fn, static_cast<int>(last_error()));
    return false;
  }
  std::string s = server ? server : "";
  std::string host = s;
  unsigned port = tls ? 443 : 80;
  std::size_t colon = s.find(':');
  if (colon != std::string::npos) {
    host = s.substr(0, colon);
    port = static_cast<unsigned>(std::strtoul(s.c_str() + colon + 1, nullptr, 10));
    QX_LOG("Component", 4, 0, "%s: extracted server: %s extracted port: %u", fn, host.c_str(), port);
  } else {
    QX_LOG("Component", 4, 0, "%s: using default values %s %d", fn, host.c_str(), static_cast<int>(port));
  }
  // Failures after this point fall through to the end instead of returning, so the session handle
  // is closed on each path, after the connection opened from it.
  bool ok = false;
  inet::HINTERNET conn = inet::internet_connect(internet, host.c_str(), static_cast<inet::INTERNET_PORT>(port), nullptr,
                                                nullptr, inet::INTERNET_SERVICE_HTTP, 0, 1);
  if (!conn) {
    QX_LOG("Component", 1, 0, "%s: InternetConnect (%s) failed %d", fn, host.c_str(), static_cast<int>(last_error()));
  } else {
    QX_LOG("Component", 4, 0, "%s: Try to download...", fn);
    ok = https_do(conn, object, buffer, size, file, tls);
    if (!ok) QX_LOG("Component", 1, 0, "%s: https_do failed %s", fn, object);
    inet::internet_close_handle(conn);
  }
  inet::internet_close_handle(internet);
  QX_LOG("Component", 4, 0, "%s: Returning with %d", fn, ok ? 1 : 0);
  return ok;
}

bool get_buf(const char* server, const char* object, char* buffer, unsigned long* size, FILE* file) {
  return get_buf_ex(server, object, buffer, size, file, true);
}

bool getFileFromURL(const char* url, FILE* file) {
  static const char fn[] = "getFileFromURL";
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPortalBufferSize]);
  if (!buffer) {
    QX_LOG("Component", 1, 0, "%s: Failed to allocate buffer", fn);
    return false;
  }
  std::string u = url ? url : "";
  std::string pkg_name = u.substr(u.find_last_of('/') == std::string::npos ? 0 : u.find_last_of('/') + 1);
  // Without a control the server name stays empty, and the check below then refuses the URL.
  CVellClient* host_control = GetDockHost();
  std::string server = host_control ? host_control->gethostName() : std::string();
  // The object path is the URL's own path, and the URL must name the portal
  // host: a URL of any other server is refused rather than sent there cut.
  url_parts parts;
  std::string url_server;
  if (url_crack(u, &parts)) url_server = parts.host + (parts.port != 443 ? ":" + std::to_string(parts.port) : "");
  if (server.empty() || !url_crack(u, &parts) || !text::iequals(parts.scheme, "https") ||
      !text::iequals(url_server, server) || parts.path.empty()) {
    QX_LOG("Component", 1, 0, "%s: url=%s is not on the portal host %s", fn, u.c_str(), server.c_str());
    return false;
  }
  std::string object = parts.path + parts.extra;
  QX_LOG("Component", 4, 0, "%s: url=%s => Server=%s pkg=%s pkgName=%s", fn, u.c_str(), server.c_str(),
         object.c_str(), pkg_name.c_str());
  unsigned long size = kPortalBufferSize;
  return get_buf(server.c_str(), object.c_str(), buffer.get(), &size, file);
}

bool downloadFile(const char* url, const char* folder, const char* target) {
  static const char fn[] = "downloadFile";
  QX_LOG("Component", 4, 0, "%s: Entering. url=%s path=%s fileName=%s", fn, url, folder, target);
  if (!createDir(folder)) {
    QX_LOG("Component", 1, 0, "Failed to createDir");
    return false;
  }
  // The body goes to a new file beside the target, which it replaces only
  // when the download succeeded: a failure never destroys a good copy.
  char temp[MAX_PATH] = {};
  // The temporary file goes into the target's own folder, while createDir above made the folder
  // argument. The two should therefore name the same place, or the target's folder must already
  // exist. A target without a backslash is refused.
  std::string dir = folder_of(target);
  // With 0 as its number, the Windows call picks an unused name and creates the file, so each
  // failure after this has to delete it.
  if (dir.empty() || get_temp_file_name(dir.c_str(), "dl", 0, temp) == 0) {
    QX_LOG("Component", 1, 0, "Failed to open %s for writing", target);
    return false;
  }
  FILE* f = open_file_stream(temp, "wb");
  if (!f) {
    QX_LOG("Component", 1, 0, "Failed to open %s for writing", target);
    delete_file(temp);
    return false;
  }
  bool ok = getFileFromURL(url, f);
  if (!ok) QX_LOG("Component", 1, 0, "Error has occured during d/l of the package.");
  // The stream must be closed before the rename, since Windows normally will not move a file that
  // is still open. fclose comes first in the condition so that it runs after a failed download
  // too.
  if (std::fclose(f) != 0 && ok) {
    QX_LOG("Component", 1, 0, "Failed to close the file %s", target);
    ok = false;
  }
  if (ok && !fileops::move_file_replace(temp, target)) {
    QX_LOG("Component", 1, 0, "Failed to open %s for writing", target);
    ok = false;
  }
  if (!ok) delete_file(temp);
  return ok;
}

bool DownloadEmbeddedPackage(const char* name) {
  static const char fn[] = "DownloadEmbeddedPackage";
  std::string n = name ? name : "";
  std::size_t dot = n.find_last_of('.');
  // Swaps the extension after the last dot: "tool.dll" and "tool" both give "tool.cab", and
  // "a.b.ocx" gives "a.b.cab".
  std::string cab = (dot == std::string::npos ? n + "." : n.substr(0, dot + 1)) + "cab";
  std::string temp = GetTempDir();
  std::string local = temp + "\\" + cab;
  CVellClient* c = GetDockHost();
  std::string url = (c ? c->getDockHostBaseURL() : std::string()) + cab;
  if (!downloadFile(url.c_str(), temp.c_str(), local.c_str())) {
    QX_LOG("Component", 1, 0, "%s: Failed to download %s", fn, cab.c_str());
    return false;
  }
  // verifyPackage also unpacks the cabinet into the temp folder, so the cabinet has served its
  // purpose and is deleted whether or not it passed.
  bool ok = verifyPackage(local.c_str());
  deleteFile(local.c_str());
  if (!ok) QX_LOG("Component", 1, 0, "%s: Failed to verify %s", fn, local.c_str());
  return ok;
}

// Leaves the file in the temp folder under its own name; checking its signature is a separate
// call.
bool DownloadDockHostFile(const char* name) {
  std::string temp = GetTempDir();
  CVellClient* c = GetDockHost();
  std::string url = (c ? c->getDockHostBaseURL() : std::string()) + (name ? name : "");
  std::string target = temp + "\\" + (name ? name : "");
  bool ok = downloadFile(url.c_str(), temp.c_str(), target.c_str());
  if (!ok) QX_LOG("Component", 1, 0, "%s: Failed to download %s", "DownloadDockHostFile", name);
  return ok;
}

// ---- Signatures and cabinets.

namespace {

// The Authenticode check and the signer's name, over bytes already read.
bool verify_image(const char* path, std::span<const std::uint8_t> image) {
  static const char fn[] = "VerifyTrust";
  const char* locale = std::setlocale(LC_ALL, "");
  QX_LOG("Utils", 4, 0, "%s: locale is = %s", fn, locale ? locale : "C");
  // The path serves only this length check and the log; the verdict below comes from the image
  // bytes.
  if (std::strlen(path) > 1024) {
    QX_LOG("Utils", 1, 0, "%s: Unable to convert to unicode", fn);
    return false;
  }
  LONG rc = wintrust::verify_image(image);
  if (rc != 0) {
    QX_LOG("Utils", 1, 0, "%s: WinVerifyTrust failed to verified %s -- %d", fn, path, static_cast<int>(rc));
    return false;
  }
  // A valid signature is not enough by itself: the signer's name is read next and has to be on the
  // accepted list.
  const cert::CertContext* signer = wintrust::embedded_signer_certificate(image);
  if (!signer) {
    QX_LOG("Utils", 1, 0, "%s: CertFindCertificateInStore failed with %x", fn, static_cast<unsigned>(last_error()));
    return false;
  }
  // The first call asks for the size, which includes the NUL, so 1 means an empty name. A
  // three-letter name gives 4.
  DWORD n = cert::get_name_string(signer, cert::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, nullptr, 0);
  std::string name(n, '\0');
  if (n <= 1 || cert::get_name_string(signer, cert::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, name.data(), n) != n) {
    QX_LOG("Utils", 1, 0, "%s: CertGetNameString failed with %x", fn, static_cast<unsigned>(last_error()));
    cert::free_certificate_context(signer);
    return false;
  }
  cert::free_certificate_context(signer);
  // Drops the NUL that was counted in the size; left in, the std::string would be one character
  // longer than any accepted name and the comparison would fail. The match is exact, including
  // case.
  name.resize(n - 1);
  for (const char* accepted : kAcceptedSigners)
    if (name == accepted) return true;
  QX_LOG("Utils", 1, 0, "%s: signer %s is not accepted", fn, name.c_str());
  return false;
}

// Reads the file once into memory. Callers pass the same vector to verify_image and then to
// whatever uses the content, which ties the check to the bytes used.
bool read_image(const char* path, std::vector<std::uint8_t>* image) {
  DWORD rc = wintrust::read_file_image(path, image);
  if (rc != ERROR_SUCCESS) {
    QX_LOG("Utils", 1, 0, "%s: WinVerifyTrust failed to verified %s -- %d", "VerifyTrust", path, static_cast<int>(rc));
    return false;
  }
  return true;
}

// Carries one extraction through the callback. Without a new name, each entry goes out under its
// own name and wanted is ignored; with one, the single entry equal to wanted is written under
// new_name and the rest are skipped.
struct CabinetContext {
  std::string wanted;
  std::string destination;  // with its trailing backslash
  std::string new_name;
  bool has_new_name = false;
  bool found = false;  // the wanted entry was met
};

// Called by the cabinet iteration for each event. What param1 points to depends on the
// notification, so it is cast separately inside each branch.
UINT CabinetCallback(void* context, UINT notification, cabinet::UINT_PTR param1, cabinet::UINT_PTR) {
  static const char fn[] = "CabinetCallback";
  auto* ctx = static_cast<CabinetContext*>(context);
  if (!ctx) {
    QX_LOG("General", 1, 0, "%s: ExtractFile is NULL. FILEOP_ABORT.", fn);
    return cabinet::FILEOP_ABORT;
  }
  if (notification == cabinet::SPFILENOTIFY_FILEINCABINET) {
    QX_LOG("General", 5, 0, "%s: SPFILENOTIFY_FILEINCABINET ", fn);
    auto* info = reinterpret_cast<cabinet::FILE_IN_CABINET_INFO*>(param1);
    std::string name = info->NameInCabinet;
    std::size_t slash = name.find_last_of('\\');
    // The iteration does not create folders, so "sub\x.dll" needs "sub" made under the destination
    // first. This comes before the choice of entry, so folders of skipped entries are made as
    // well.
    if (slash != std::string::npos && slash > 0) {
      std::string folder = ctx->destination + name.substr(0, slash);
      QX_LOG("General", 5, 0, "%s: pathPlusFile %s", fn, name.c_str());
      QX_LOG("General", 5, 0, "%s: folder found %s", fn, folder.c_str());
      rec_mkdir(folder.c_str());
    }
    std::string target;
    if (!ctx->has_new_name)
      target = ctx->destination + name;
    else if (name == ctx->wanted) {
      // The entry's own folder is dropped here: wanted "sub\x.dll" with the new name "y.dll" lands
      // directly in the destination. The comparison above is with the full name in the cabinet,
      // including case.
      target = ctx->destination + ctx->new_name;
      ctx->found = true;
    }
    else
      return cabinet::FILEOP_SKIP;
    // FullTargetName is a fixed array, so a target that would leave no room for the NUL is
    // refused. Aborting ends the whole iteration, not just this entry.
    if (target.size() >= sizeof info->FullTargetName) return cabinet::FILEOP_ABORT;
    std::memcpy(info->FullTargetName, target.c_str(), target.size() + 1);
    return cabinet::FILEOP_DOIT;
  }
  if (notification == cabinet::SPFILENOTIFY_FILEEXTRACTED) {
    QX_LOG("General", 5, 0, "%s: Extracted %s", fn, reinterpret_cast<cabinet::FILEPATHS*>(param1)->Target);
  }
  // Zero is NO_ERROR, which lets the iteration go on after an extracted file.
  return 0;
}

}  // namespace

// The answer holds for the bytes read during this call. Code that goes on to use the content
// should keep its own image, as loadDll and verifyPackageSignature do.
bool VerifyTrust(const char* path) {
  std::vector<std::uint8_t> image;
  return read_image(path, &image) && verify_image(path, image);
}

// Success means both checked and unpacked: the files are in the temp folder when this returns
// true. The check here runs before anything is extracted, and IterateCabinet repeats it on the
// bytes it unpacks.
bool verifyPackage(const char* cabinet) {
  static const char fn[] = "verifyPackage";
  QX_LOG("Utils", 4, 0, "%s: Verifing...", fn);
  // Extraction verifies the bytes it extracts from (IterateCabinet).
  std::vector<std::uint8_t> image;
  if (!read_image(cabinet, &image) || !verify_image(cabinet, image)) {
    QX_LOG("Utils", 1, 0, "%s: FAILED! Certificate validation failed", fn);
    return false;
  }
  QX_LOG("Utils", 4, 0, "%s: OK. Signed by Zorquin.", fn);
  if (!ExtractAllPackageFiles(cabinet, GetTempDir().c_str())) {
    QX_LOG("Utils", 1, 0, "%s: Failed to extract files from %s", fn, cabinet);
    return false;
  }
  QX_LOG("Utils", 4, 0, "%s: Verified OK", fn);
  return true;
}

bool verifyPackageSignature(const char* file, const char* target) {
  static const char fn[] = "verifyPackageSignature";
  QX_LOG("Utils", 4, 0, "%s: Verifing...\n", fn);
  std::vector<std::uint8_t> image;
  if (!read_image(file, &image) || !verify_image(file, image)) {
    QX_LOG("Utils", 1, 0, "%s: FAILED! Certificate validation failed!\n", fn);
    return false;
  }
  QX_LOG("Utils", 4, 0, "%s: OK. Signed by Zorquin.", fn);
  // The copy is of the bytes that were verified, written beside the target
  // and renamed onto it.
  char temp[MAX_PATH] = {};
  std::string dir = folder_of(target);
  // The && order matters: no temporary file is created when the target has no folder part, and the
  // block below runs only when one exists.
  bool ok = !dir.empty() && get_temp_file_name(dir.c_str(), "vf", 0, temp) != 0;
  if (ok) {
    FILE* f = open_file_stream(temp, "wb");
    ok = f && std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // Closes the stream whatever the write returned, and counts a failed close as a failed copy.
    // Only then can the rename onto the target follow.
    if (f) ok = std::fclose(f) == 0 && ok;
    ok = ok && fileops::move_file_replace(temp, target);
    if (!ok) delete_file(temp);
  }
  QX_LOG("Utils", ok ? 4 : 1, 0, "%s: %s ", fn, ok ? "verified" : "failed to verify");
  return ok;
}

bool IterateCabinet(const char* cabinet, const char* folder, const char* entry, const char* new_name) {
  static const char fn[] = "IterateCabinet";
  CabinetContext ctx;
  ctx.wanted = entry ? entry : "";
  ctx.destination = std::string(folder ? folder : "") + "\\";
  // An empty new name counts as none, so a call that gives an entry but no new name extracts the
  // whole cabinet.
  ctx.has_new_name = new_name && *new_name;
  ctx.new_name = ctx.has_new_name ? new_name : "";
  QX_LOG("General", 4, 0, "%s: %s %s %s %s ", fn, cabinet, folder, ctx.wanted.c_str(), ctx.new_name.c_str());
  // What is extracted is exactly what was verified: the cabinet is read once
  // and checked again here, so a file replaced after an earlier check is
  // never extracted.
  std::vector<std::uint8_t> image;
  if (!read_image(cabinet, &image) || !verify_image(cabinet, image)) {
    QX_LOG("General", 1, 0, "%s: SetupIterateCabinet failed", fn);
    return false;
  }
  if (!cabinet::iterate_cabinet_image(image, cabinet, CabinetCallback, &ctx)) {
    QX_LOG("General", 1, 0, "%s: SetupIterateCabinet failed", fn);
    return false;
  }
  // One wanted entry that the cabinet does not hold is a failed extraction.
  if (ctx.has_new_name && !ctx.found) {
    QX_LOG("General", 1, 0, "%s: %s is not in %s", fn, ctx.wanted.c_str(), cabinet);
    return false;
  }
  return true;
}

bool ExtractPackageFile(const char* cabinet, const char* entry, const char* folder, const char* new_name) {
  return IterateCabinet(cabinet, folder, entry, new_name);
}

// The missing new name is what selects all entries.
bool ExtractAllPackageFiles(const char* cabinet, const char* folder) {
  return IterateCabinet(cabinet, folder, "", nullptr);
}

// ---- Processes.

int DK_CreateProcess(const char* command, bool wait, const char* folder, unsigned long* exit_code) {
  static const char fn[] = "DK_CreateProcess";
  QX_LOG("General", 4, 0, "%s: about to get UTF-8 arguments...", fn);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  // The standard handles in si are zero, so the child starts without usable input or output, and
  // SW_HIDE keeps its first window hidden.
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // No handle of the browser reaches the child.
  if (!create_process(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      folder && *folder ? folder : nullptr, &si, &pi)) {
    // 82 is the one failure code of this function, and 0 means the process was started. What the
    // program itself returned goes to exit_code.
    QX_LOG("General", 1, 0, "%s: dwRet=%d (ERROR_CANNOT_MAKE) [%d]", fn, 82, static_cast<int>(last_error()));
    return 82;
  }
  // Waits without a time limit, so the calling thread stands still until the child ends. exit_code
  // is written only in this case; without wait the caller's value is untouched.
  if (wait) {
    wait_for_single(pi.hProcess, INFINITE);
    DWORD code = 0;
    process_exit_code(pi.hProcess, &code);
    if (exit_code) *exit_code = code;
  }
  // Closing the handles does not end the process; it releases this side's references, which would
  // otherwise leak with each start.
  close_handle(pi.hProcess);
  close_handle(pi.hThread);
  QX_LOG("General", 4, 0, "%s: dwRet=%d", fn, 0);
  return 0;
}

std::string DK_UrlForLog(const std::string& url) {
  std::string size = std::to_string(url.size()) + " bytes>";
  plat::url_parts parts;
  std::string host;
  if (!plat::url_crack(url, &parts) || !plat::url_host_to_ascii(parts.host, &host)) return "<" + size;
  // Only a scheme and a host name of their plain characters are shown; any
  // other text before "://" or in the host may be anything the page wrote.
  auto plain = [](const std::string& t, const char* extra) {
    if (t.empty() || t.size() > 255) return false;
    for (char c : t)
      if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(extra, c)) return false;
    return true;
  };
  if (!plain(parts.scheme, "+-.") || !plain(host, "-._[]:")) return "<" + size;
  return "<" + parts.scheme + "://" + host + ", " + size;
}

// Splits a command line for the log. For "C:\a b\x.exe" in quotes followed by -u me, the program
// keeps its quotes and the argument size is 5; blanks between the two are not counted.
// argument_bytes must not be null.
std::string command_program(const char* command, std::size_t* argument_bytes) {
  std::string c = command ? command : "";
  std::size_t end;
  if (!c.empty() && c[0] == '"') {
    end = c.find('"', 1);
    // A quote that is never closed makes the whole text the program, with no arguments.
    end = end == std::string::npos ? c.size() : end + 1;
  } else {
    end = c.find_first_of(" \t");
    if (end == std::string::npos) end = c.size();
  }
  std::size_t rest = c.find_first_not_of(" \t", end);
  *argument_bytes = rest == std::string::npos ? 0 : c.size() - rest;
  return c.substr(0, end);
}

int RunProcess(const char* command, bool wait, const char* folder, unsigned long* exit_code) {
  static const char fn[] = "RunProcess";
  // Arguments carry what the page passes (user names, passwords, cookies):
  // the log names the program and the arguments' size only.
  std::size_t argument_bytes = 0;
  std::string program = command_program(command, &argument_bytes);
  QX_LOG("General", 4, 0, "%s: [%s] %s <%d bytes of arguments> ", fn, wait ? "wait" : "don't wait", program.c_str(),
         static_cast<int>(argument_bytes));
  if (folder && *folder) QX_LOG("General", 4, 0, "%s: workdir - %s", fn, folder);
  int r = DK_CreateProcess(command, wait, folder, exit_code);
  QX_LOG("General", 4, 0, "%s: dwRet=%d", fn, r);
  return r;
}

// ---- Package modules.

namespace {

constexpr std::size_t kModulePathMax = 1025;
// Loaded, verified modules by full path (two packages may each bring a
// module of the same file name; each calls its own).
std::map<std::string, module::Module*, text::ILess> g_modules;

}  // namespace

// Returns the module already loaded under this full path, ignoring case, or checks and loads it.
// The map keeps the module, so callers must not free it themselves. As g_modules has no lock,
// loading, calling and freeing must not overlap on different threads.
module::Module* loadDll(const char* folder, const char* module_name) {
  static const char fn[] = "loadDll";
  std::string dir = folder ? folder : "", name = module_name ? module_name : "";
  if (dir.size() + name.size() >= kModulePathMax) {
    QX_LOG("activexMt", 1, 0, "%s: path and module strlen is too big", fn);
    return nullptr;
  }
  std::string full = dir + "\\" + name;
  // A cached module is returned without reading the file again, so a newer file on disk takes
  // effect only after freeDll.
  if (auto it = g_modules.find(full); it != g_modules.end()) return it->second;
  QX_LOG("activexMt", 4, 0, "%s: module %s (path %s) was not loaded, Calling LoadLibrary", fn, name.c_str(), full.c_str());
  QX_LOG("activexMt", 4, 0, "%s:Verifying module %s", fn, full.c_str());
  // The bytes checked are the bytes loaded (from memory, never from the
  // file again), and the process's current folder is left alone.
  std::vector<std::uint8_t> image;
  if (!read_image(full.c_str(), &image) || !verify_image(full.c_str(), image)) {
    QX_LOG("activexMt", 1, 0, "%s: Error - Can't verify module %s", fn, full.c_str());
    return nullptr;
  }
  std::string why;
  module::Module* m = module::load_module_image(image, &why);
  if (!m) {
    QX_LOG("activexMt", 1, 0, "%s: Error - Can't load module %s", fn, full.c_str());
    QX_LOG("activexMt", 2, 0, "%s: %s", fn, why.c_str());
    return nullptr;
  }
  g_modules[full] = m;
  return m;
}

// Loads the module if needed and leaves it loaded afterwards. The result is the function's own, so
// -1 may come from it or from a failed load or lookup; the log tells them apart.
int callDllFunction(const char* folder, const char* module_name, const char* export_name, void* argument) {
  static const char fn[] = "callDllFunction";
  module::Module* m = loadDll(folder, module_name);
  if (!m) {
    QX_LOG("activexMt", 1, 0, "%s: Error - Can't load dll %s", fn, module_name);
    return -1;
  }
  // The cast is not checked at run time: the export must really take one pointer and return int,
  // or the call is undefined.
  auto f = reinterpret_cast<int (*)(void*)>(module::get_proc_address(m, export_name));
  if (!f) {
    QX_LOG("activexMt", 1, 0, "%s: Error - Can't call function %s", fn, export_name);
    return -1;
  }
  return f(argument);
}

int callDllFunctionArgs(const char* folder, const char* module_name, const char* export_name, char** argv, int argc) {
  static const char fn[] = "callDllFunctionArgs";
  module::Module* m = loadDll(folder, module_name);
  if (!m) {
    QX_LOG("activexMt", 1, 0, "%s: Error - Can't load module %s", fn, module_name);
    return -1;
  }
  auto f = reinterpret_cast<int (*)(char**, int)>(module::get_proc_address(m, export_name));
  if (!f) {
    QX_LOG("activexMt", 1, 0, "%s: Error - Can't call function %s", fn, export_name);
    return -1;
  }
  return f(argv, argc);
}

// There is no use count: one call unloads the module for all its users, and pointers obtained from
// it are invalid afterwards. The key is built as in loadDll, so folder and name must be spelled
// the same way apart from case. Returns -1 when it is not loaded.
int freeDll(const char* folder, const char* module_name) {
  auto it = g_modules.find(std::string(folder ? folder : "") + "\\" + (module_name ? module_name : ""));
  if (it == g_modules.end()) return -1;
  module::free_library(it->second);
  QX_LOG("activexMt", 4, 0, "%s: module %s freed", "freeDll", module_name);
  g_modules.erase(it);
  return 0;
}

// ---- The package modules' callback.

int DockhostCallback(int type, char** argv, int argc) {
  static const char fn[] = "DockhostCallback";
  QX_LOG("activexMt", 4, 0, "%s: DOCKHOST CALLBACK - cb type = %d (%d args)", fn, type, argc);
  int r = 0;
  if (argc < 0 || (argc > 0 && !argv)) {
    r = -1;
  } else if (type == 1) {
    std::size_t total = 0;
    // Each argument counts its length plus 3, so texts of 4 and 5 characters make 15. A total of
    // 1000000 still passes.
    for (int i = 0; i < argc; ++i) total += std::strlen(argv[i] ? argv[i] : "") + 3;
    if (total >= 1000001) {
      QX_LOG("activexMt", 1, 0, "%s: args strlen is too big", fn);
      r = -1;
    } else if (argc == 0) {
      r = -1;
    } else {
      std::vector<std::string> args;
      // Starts at 1 because argv[0] is the name of the page's function. The strings are copied,
      // and null ones become empty, so the posted call does not depend on the module's memory.
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
      if (!vell_hooks_post_page_call(argv[0] ? argv[0] : "", args)) {
        QX_LOG("activexMt", 1, 0, "%s: PostThreadMessage failed  ", fn);
        r = -1;
      }
    }
  } else if (type == 2) {
    if (argc != 2 || !argv[0] || !argv[1]) {
      QX_LOG("activexMt", 1, 0, "%s: Got wrong number of args (%d). Expected 2", fn, argc);
      r = -1;
    } else {
      std::string target = argv[1];
      // A target without a backslash gives an empty folder, and downloadFile then fails, so
      // modules must pass a full path.
      std::string folder = target.substr(0, target.find_last_of('\\') == std::string::npos ? 0 : target.find_last_of('\\'));
      if (downloadFile(argv[0], folder.c_str(), target.c_str())) {
        QX_LOG("activexMt", 4, 0, "%s: File %s downloaded successfully", fn, argv[0]);
      } else {
        QX_LOG("activexMt", 1, 0, "%s: Download file %s failed", fn, argv[0]);
        r = -1;
      }
    }
  } else if (type == 3) {
    if (argc > 0 && argv[0]) QX_LOG("activexMt", 1, 0, "%s: %s", fn, argv[0]);
  }
  QX_LOG("activexMt", 4, 0, "%s: retVal\t= %d", fn, r);
  return r;
}

// ---- Environment probes.

bool GetNtVersion(unsigned* major, unsigned* minor, unsigned* sp_major) {
  profile::os_version v;
  // Platform 2 is VER_PLATFORM_WIN32_NT. When this returns false the three outputs keep their old
  // values, so callers should set them first, as isVista does.
  if (!profile::get_version(&v) || v.platform_id != 2) return false;
  *major = v.major;
  *minor = v.minor;
  *sp_major = v.service_pack_major;
  return true;
}

bool isVista() {
  unsigned major = 0, minor = 0, sp = 0;
  bool ok = GetNtVersion(&major, &minor, &sp);
  QX_LOG("General", 4, 0, "isVista: Running on Windows version: %d.%d service pack: %d.", static_cast<int>(major),
         static_cast<int>(minor), static_cast<int>(sp));
  // True for Vista and everything after it: 6.0, 6.1 and 10.0 all pass.
  bool vista = ok && major >= 6;
  QX_LOG("General", 4, 0, vista ? "isVista: TRUE" : "isVista: FALSE");
  return vista;
}

bool isIEHigherThan7() {
  // The lambda runs on the first call only, and C++ makes concurrent first calls wait for it. The
  // answer, including a false from a failed registry read, stays for the life of the process.
  static const bool answer = [] {
    static const char fn[] = "isIEHigherThan7";
    char version[256] = {};
    DWORD size = sizeof version;
    reg::HKEY key;
    if (reg::open_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", 0, reg::KEY_READ, &key) !=
        ERROR_SUCCESS) {
      QX_LOG("General", 2, 0, "%s : failed to open product key", fn);
      return false;
    }
    DWORD type = 0;
    DWORD rc = reg::query_value(key, "Version", &type, version, &size);
    reg::close_key(key);
    if (rc != ERROR_SUCCESS || type != reg::REG_SZ) {
      QX_LOG("General", 2, 0, "%s : failed to obtain current version (sz = %d)", fn, static_cast<int>(size));
      return false;
    }
    // Registry strings may be stored without their NUL, so the last byte is set in case the value
    // fills the buffer.
    version[sizeof version - 1] = '\0';
    // atoi stops at the first dot: "7.0.5730" gives 7 and "8.0.6001" gives 8.
    if (std::atoi(version) >= 8) {
      QX_LOG("General", 4, 0, "%s : internet explorer 8 or higher(ver = %s) ", fn, version);
      return true;
    }
    QX_LOG("General", 4, 0, "%s : internet explorer version is lover than 8(ver = %s) ", fn, version);
    return false;
  }();
  return answer;
}

bool isWin64Bit() {
  static const char fn[] = "isWin64Bit";
  QX_LOG("General", 4, 0, "%s: Entering", fn);
  profile::os_version v;
  if (!profile::get_version(&v)) {
    QX_LOG("General", 2, 0, "Error: GetVersionEx failed");
    return false;
  }
  // Screens out systems before NT 5 (Windows 2000), which are reported as 32-bit without asking
  // further.
  if (v.platform_id != 2 || v.major < 5) {
    QX_LOG("General", 4, 0, "not(VER_PLATFORM_WIN32_NT==osvi.dwPlatformId && osvi.dwMajorVersion > 4) --> 32 bit ");
    return false;
  }
  // The native processor: AMD64 exactly when the system is 64-bit Windows.
  if (profile::is_wow64()) {
    QX_LOG("General", 4, 0, "si.wProcessorArchitecture==PROCESSOR_ARCHITECTURE_AMD64 --> 64 bit  ");
    return true;
  }
  QX_LOG("General", 4, 0, "si.wProcessorArchitecture==PROCESSOR_ARCHITECTURE_INTEL --> 32bit ");
  return false;
}

// Logs the text in any case, but shows the box only when the flag file exists; its content does
// not matter. Returns the button pressed, or -1 when no box was shown, so callers must handle -1
// as "not asked".
int MsgBoxOnDebug(void* window, const char* text, const char* caption, unsigned style) {
  QX_LOG("General", 4, 0, "MsgBoxOnDebug:  %s: %s", caption ? caption : "", text ? text : "");
  std::string flag = "%appdata%\\Zorquin\\quillan\\dbgmode";
  if (!DK_ExpandEnvironmentStrings(&flag) || !exists_as_file(flag.c_str())) return -1;
  return desktop_message_box(static_cast<HWND>(window), text, caption, style);
}
