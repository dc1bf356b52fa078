// The debug settings of the registry: the log file, its level and the
// number of logs kept.
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/log/qxerror.h"
#include "foundation/os/expand_env.h"
#include "foundation/os/regstore.h"
#include "platform/file/fs.h"
#include "platform/paths/paths.h"
#include "service/shell/vellsvc.h"

extern char** environ;

using namespace plat;

const char kTopic[] = "debug_API";

namespace {

constexpr long kLogBytes = 10000000;
constexpr std::size_t kNameMax = 1024;
constexpr DWORD kDefaultLevel = 4;
constexpr DWORD kDefaultCount = 1;

// A DWORD value of an open key; false when missing or of another type.
bool read_dword(reg::HKEY key, const char* name, DWORD* out) {
  DWORD type = 0, value = 0, size = sizeof value;
  // size goes in as the room in value and comes back as the stored length, so a REG_DWORD that is
  // not four bytes long is refused as well. On failure *out is left alone and the caller supplies
  // its default.
  if (reg::query_value(key, name, &type, &value, &size) != ERROR_SUCCESS || type != reg::REG_DWORD ||
      size != sizeof value)
    return false;
  *out = value;
  return true;
}

// Creates every folder of a Windows path: each prefix that ends before a
// backslash, from the second backslash on (the first follows the drive).
void create_directories(const std::string& path) {
  const char* fn = "start_debug";
  std::size_t pos = path.find('\\');
  if (pos == std::string::npos) return;
  // For C:\logs\a\x.log the loop makes C:\logs and then C:\logs\a; no backslash follows x.log, so
  // the file name is never made a folder. A folder that already exists counts as made, while
  // another failure ends the loop, because the deeper folders need this one.
  while ((pos = path.find('\\', pos + 1)) != std::string::npos) {
    std::string dir = path.substr(0, pos);
    if (!create_directory(dir.c_str(), nullptr) && last_error() != ERROR_ALREADY_EXISTS) {
      QX_LOG(kTopic, 1, 0, "%s: Failed to create directory %s", fn, dir.c_str());
      return;
    }
  }
}

}  // namespace

// Only a key that cannot be opened or an unusable dbg_file makes this return false; a missing or
// out-of-range level or count is replaced by its default. On false, level and count have not been
// written. file_size must be at least 1, since the terminator needs a byte.
bool get_debug_params(reg::HKEY root, const char* key_path, char* file, DWORD file_size, DWORD* level, DWORD* count) {
  const char* fn = "get_debug_params";
  std::string path = std::string(key_path) + "\\Parameters";
  reg::HKEY key = nullptr;
  if (reg::open_key(root, path.c_str(), 0, reg::KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to open key '%s'", fn, path.c_str());
    return false;
  }
  // One bounded buffer: a longer value is refused, never cut.
  DWORD type = 0, size = file_size;
  DWORD e = reg::query_value(key, "dbg_file", &type, file, &size);
  if (e == ERROR_MORE_DATA) {
    QX_LOG(kTopic, 1, 0, "%s: Specified path too long '%s'", fn, "dbg_file");
    reg::close_key(key);
    return false;
  }
  if (e != ERROR_SUCCESS || (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ)) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to query value '%s'", fn, "dbg_file");
    reg::close_key(key);
    return false;
  }
  // Terminated within the buffer whatever the stored bytes held.
  file[size < file_size ? size : file_size - 1] = '\0';

  // Levels 0 to 5 pass as they are, so a stored 6 becomes 4. Level 0 is valid and makes
  // start_debug leave the topic levels alone.
  if (!read_dword(key, "dbg_level", level)) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to query value '%s', setting 4", fn, "dbg_level");
    *level = kDefaultLevel;
  } else if (*level > 5) {
    QX_LOG(kTopic, 1, 0, "%s: Returned wrong level (%d), setting 4", fn, static_cast<int>(*level));
    *level = kDefaultLevel;
  }
  // The accepted range is 1 to 10: a stored 0 or 11 becomes 1.
  if (!read_dword(key, "num_of_logs", count)) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to query value '%s', setting 1", fn, "num_of_logs");
    *count = kDefaultCount;
  } else if (*count == 0 || *count > 10) {
    QX_LOG(kTopic, 1, 0, "%s: Returned wrong num_of_logs (%d), setting 1", fn, static_cast<int>(*count));
    *count = kDefaultCount;
  }
  reg::close_key(key);
  return true;
}

// Returns 1 once the log file is set and 0 on failure. Nothing is rolled back, so a path refused
// late leaves the options and the level from the registry in force.
int start_debug(int kind) {
  const char* fn = "start_debug";
  reg::HKEY root;
  const char* key;
  if (kind == 1) {
    root = reg::HKEY_LOCAL_MACHINE;
    key = VELLSVC_SERVICE_KEY;
    QX_LOG(kTopic, 3, 0, "%s: Initializing debugging for Service", fn);
  } else if (kind == 0) {
    root = reg::HKEY_CURRENT_USER;
    key = "Software\\Zorquin\\Quillan";
    QX_LOG(kTopic, 3, 0, "%s: Initializing debugging for ActiveX", fn);
  } else {
    QX_LOG(kTopic, 1, 0, "%s: Unknown call, not initializing debug", fn);
    return 0;
  }
  QxInit(environ);
  QxSetDbgOpt(QX_OPT_TIME | QX_OPT_TID | QX_OPT_PID | QX_OPT_TOPIC);

  char file[VELLSVC_DBG_FILE_MAX];
  DWORD level = 0, count = 0;
  if (!get_debug_params(root, key, file, sizeof file, &level, &count)) {
    QX_LOG(kTopic, 1, 0, "%s: Error occured while reading debug parameters", fn);
    return 0;
  }
  if (level != 0) {
    QxSetTopicInfo("ALL", static_cast<int>(level));
    QX_LOG(kTopic, 3, 0, "%s: Setting debug ALL=%d", fn, static_cast<int>(level));
  }

  std::string path = file;
  if (std::strchr(file, '%')) {
    if (file[0] != '%') {
      QX_LOG(kTopic, 1, 0, "%s: Badly formatted PATH (%s) - please start the string with ENV var", fn, file);
      return 0;
    }
    const char* second = std::strchr(file + 1, '%');
    if (!second) {
      QX_LOG(kTopic, 1, 0, "%s: Badly formatted PATH (%s)", fn, file);
      return 0;
    }
    // For %TEMP%\vell.log the second percent sign is at index 5, so the length is 5 - 0 - 1 = 4,
    // the name is TEMP and rest becomes \vell.log. Only this leading variable is expanded here; a
    // later percent sign stays in the path as text.
    std::size_t name_length = static_cast<std::size_t>(second - file - 1);
    if (name_length >= kNameMax) {
      QX_LOG(kTopic, 1, 0, "%s: String loo long %d", fn, static_cast<int>(name_length));
      return 0;
    }
    std::string name(file + 1, name_length);
    std::string value = YxExpandEnv(("%" + name + "%").c_str());
    // A path that starts with %% gives an empty name. An empty value is refused too, since the
    // path would otherwise begin with whatever follows the variable.
    if (name.empty() || value.empty()) {
      QX_LOG(kTopic, 1, 0, "%s: Failed to extract value for environment var %s", fn, name.c_str());
      return 0;
    }
    std::string rest = second + 1;
    // The joined path must stay under 1024 characters: 1000 + 23 passes, 1000 + 24 is refused.
    if (value.size() + rest.size() >= kNameMax) {
      QX_LOG(kTopic, 1, 0, "%s: String loo long (2)%d+%d", fn, static_cast<int>(value.size()),
             static_cast<int>(rest.size()));
      return 0;
    }
    path = value + rest;
  }

  create_directories(path);
  std::string host;
  if (map_path(path, &host) != ERROR_SUCCESS) {
    QX_LOG(kTopic, 1, 0, "%s: Badly formatted PATH (%s)", fn, path.c_str());
    return 0;
  }
  QX_LOG(kTopic, 3, 0, "%s: Setting log file %s", fn, path.c_str());
  QxSetLog(host.c_str());
  QxSetCyclicLogEx(host.c_str(), kLogBytes, static_cast<int>(count));
  return 1;
}

void clean_debug_levels() {
  const char* fn = "clean_debug_levels";
  QX_LOG(kTopic, 3, 0, "%s: Erasing debug levels/topics information from registry. ", fn);
  std::string key = std::string(VELLSVC_SERVICE_KEY) + "\\Parameters";
  // This is the key start_debug(1) reads, so once it is gone that call cannot open it and returns
  // 0. The per-user settings read by start_debug(0) lie under another root and stay.
  if (Vosk_recursive_reg_delete_key(reg::HKEY_LOCAL_MACHINE, key.c_str()) != 0)
    QxReportError(0, 0, "%s: Error/s occured while erasing keys", fn);
  else
    QxReportError(0, 0, "%s: All debug levels/topics information erased from registry", fn);
}
