/*
 * Finds the product's install directory, prepares the process environment from it and builds file
 * paths below it. product_env_init does this once under a lock and publishes the directory, which
 * get_product_dir then hands to build_product_path and the file openers. Registry reads go through
 * product_reg_open, which picks the version subkey, and product_reg_value, which returns text in a
 * per-thread buffer. Relative product paths therefore need product_env_init to have run first,
 * unless OVER_WRITE_CURRENT_VER makes the registry the source.
 */
#include "foundation/os/product_env.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/log/qxerror.h"
#include "foundation/os/mt.h"
#include "foundation/os/yxos.h"
#include "foundation/os/yxproc.h"
#include "platform/file/fs.h"
#include "platform/base/bytes.h"
#include "platform/base/text.h"
#include "platform/paths/paths.h"

namespace {

using plat::DWORD;
namespace reg = plat::reg;

constexpr const char* kYx1Key = "SOFTWARE\\Zorquin\\YX1";
constexpr const char* kFarlinkKey = "SOFTWARE\\Zorquin\\Farlink";
constexpr const char* kFixedVersion = "4.1";
constexpr const char* kDefaultDir = "\\WINNT\\YX1\\4.1";
constexpr const char* kDefaultProgram = "yx.exe";
constexpr size_t kMaxEnvValue = 2048;
constexpr size_t kValueSize = 4096;

bool is_dir(const std::string& windows_path) {
  const DWORD attributes = plat::get_file_attributes(windows_path.c_str());
  // The invalid marker has every bit set, the directory bit included, so it must be ruled out
  // first.
  return attributes != plat::INVALID_FILE_ATTRIBUTES && (attributes & plat::FILE_ATTRIBUTE_DIRECTORY);
}

// Whether `element` is one of the ";"-separated elements of `list`
// (letters compared without case, as Windows paths are).
bool list_has(std::string_view list, std::string_view element) {
  // Whole elements are compared, so "C:\yx\bin2" does not hide "C:\yx\bin". For "a;b" the
  // positions are 0 and 2, then 4 ends the loop; the "<=" lets an empty last element be seen as
  // well.
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    if (plat::text::iequals(item, element)) return true;
    pos = end + 1;
  }
  return false;
}

// NAME=<element>;<old value>, unless the element is already there or the
// result would not fit.
void prepend_to_list(const char* variable, const std::string& element) {
  const char* old = getenv(variable);
  std::string old_value = old ? old : "";
  if (list_has(old_value, element)) return;
  std::string value = element + ";" + old_value;
  // The limit covers the name, the "=" and the value: for PATH a value of 2043 characters still
  // fits, and 2044 leaves the variable unchanged.
  if (strlen(variable) + 1 + value.size() > kMaxEnvValue) return;
  setenv(variable, value.c_str(), 1);
}

// The folder of `program` along PATH, or empty.
std::string find_along_path(const char* program) {
  char folder[1024];
  int size = sizeof(folder);
  if (!YxPathSearch("PATH", &size, ';', program, folder)) return std::string();
  return folder;
}

// Each test reads a character only after the one before it matched, so short and empty names stay
// within their terminator. A drive-relative name such as "C:x" counts as absolute too.
bool is_absolute(const char* p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (sep(p[0])) return true;
  if (p[0] == '.' && sep(p[1])) return true;
  if (p[0] == '.' && p[1] == '.' && sep(p[2])) return true;
  return p[0] && p[1] == ':';
}

MtMutex* g_init_lock = nullptr;
std::atomic<bool> g_init_done{false};
std::string g_install_dir;

}  // namespace

void fill_random_bytes(unsigned char* buffer, size_t length) {
  static std::once_flag seeded;
  // srand affects the generator of the whole process, so seeding happens on the first call only.
  std::call_once(seeded, [] { srand((unsigned)time(nullptr)); });
  for (size_t i = 0; i < length; i++) buffer[i] = (unsigned char)(YxRand32() % 256);
}

const char* ZQPRODIS_GetRegYx1Path() {
  static const char* path = [] {
    char* copy = strdup(kYx1Key);
    if (!copy) QxReportError(1, 0, "ZQPRODIS_GetRegYx1Path: cannot strdup %s", kYx1Key);
    return copy;
  }();
  return path;
}

int product_reg_open(const char* product_key, reg::HKEY* key) {
  *key = nullptr;
  if (!product_key || !*product_key) return -1;
  std::string version;
  if (strcasecmp(product_key, ZQPRODIS_GetRegYx1Path()) == 0 || strcasecmp(product_key, kFarlinkKey) == 0) {
    version = kFixedVersion;
  } else {
    reg::HKEY top;
    if (reg::open_key(reg::HKEY_LOCAL_MACHINE, product_key, 0, reg::KEY_QUERY_VALUE, &top) == plat::ERROR_SUCCESS) {
      char buf[256];
      DWORD type = 0, size = sizeof(buf) - 1;
      if (reg::query_value(top, "CurrentVersion", &type, buf, &size) == plat::ERROR_SUCCESS && type == reg::REG_SZ) {
        buf[size] = '\0';
        version = buf;
      }
      reg::close_key(top);
    }
  }
  // Applied last, so it replaces even the fixed version. Set but empty, it clears the version and
  // the open fails.
  if (const char* over = getenv("OVER_WRITE_CURRENT_VER")) version = over;
  if (version.empty()) return -1;
  std::string path = std::string(product_key) + "\\" + version;
  // The firewall key opens as "SOFTWARE\Zorquin\YX1\4.1". Since a missing key is created with full
  // access requested, a mere read through product_reg_value can add the key and needs those
  // rights.
  return reg::create_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), reg::REG_OPTION_NON_VOLATILE, reg::KEY_ALL_ACCESS,
                         key, nullptr) == plat::ERROR_SUCCESS
             ? 0
             : -1;
}

const char* product_reg_value(const char* product_key, const char* name) {
  // One buffer per thread keeps threads apart, but a second call on the same thread overwrites the
  // first result, so callers copy what they want to keep.
  thread_local char value[kValueSize];
  reg::HKEY key;
  if (product_reg_open(product_key, &key) != 0) return nullptr;
  DWORD type = 0, size = kValueSize - 1;
  DWORD rc = reg::query_value(key, name, &type, value, &size);
  reg::close_key(key);
  if (rc != plat::ERROR_SUCCESS) return nullptr;
  if (type == reg::REG_DWORD && size == 4) {
    // The number is taken out before snprintf writes over the same buffer. Bytes 2C 01 00 00 give
    // "300".
    DWORD number = plat::bytes::le32(value);
    snprintf(value, kValueSize, "%u", number);
  } else {
    value[size] = '\0';
  }
  return value;
}

void product_env_init(const char* program, const char* directory) {
  // Fast path without a lock; the acquire pairs with the release store below, so a thread that
  // sees true also sees the finished g_install_dir. Arguments of later calls are ignored.
  if (g_init_done.load(std::memory_order_acquire)) return;
  // The global lock is held just long enough to create the mutex once; the slower registry and
  // PATH work runs under that mutex.
  MtGlobalLock();
  if (!g_init_lock) g_init_lock = MtMutexCreate(nullptr);
  MtGlobalUnlock();
  if (!g_init_lock) return;
  MtMutexLock(g_init_lock);
  // Checked again because another thread may have finished while this one waited for the mutex.
  if (!g_init_done.load(std::memory_order_relaxed)) {
    std::string dir;
    bool derived = false;
    if (const char* v = product_reg_value(ZQPRODIS_GetRegYx1Path(), "YXDIR"); v && *v) {
      dir = v;
    } else if (const char* env = getenv("YXDIR"); env && *env) {
      dir = env;
    } else if (directory && *directory) {
      dir = directory;
    } else {
      std::string folder = find_along_path(program && *program ? program : kDefaultProgram);
      dir = folder.empty() ? kDefaultDir : folder + "\\..";
      derived = true;
    }
    if (derived) setenv("YXDIR", dir.c_str(), 1);
    // Each call puts its element in front, so PATH ends up starting with "<dir>\lib;<dir>\bin"
    // when neither was listed before.
    prepend_to_list("PATH", dir + "\\bin");
    prepend_to_list("PATH", dir + "\\lib");
    prepend_to_list("HELPPATH", dir + "\\doc");
    if (is_dir(dir + "\\conf")) umask(022);
    // Must be written before the flag is set, and is not changed afterwards, which keeps the
    // pointer from get_product_dir valid.
    g_install_dir = dir;
    g_init_done.store(true, std::memory_order_release);
  }
  MtMutexUnlock(g_init_lock);
}

const char* get_product_dir() {
  // This result lives in the calling thread's registry buffer and lasts until its next
  // product_reg_value call, unlike the lasting pointer below.
  if (getenv("OVER_WRITE_CURRENT_VER")) return product_reg_value(ZQPRODIS_GetRegYx1Path(), "YXDIR");
  return g_init_done.load(std::memory_order_acquire) ? g_install_dir.c_str() : nullptr;
}

char* build_product_path(const char* directory, const char* name, char* buffer, size_t size,
                         unsigned context_id) {
  if (!name || !buffer || size == 0) return nullptr;
  int n;
  // The name is tested before the directory, so an absolute name overrides any directory given.
  if (is_absolute(name) || !directory || !*directory || strcmp(directory, ".") == 0) {
    n = snprintf(buffer, size, "%s", name);
  } else if (is_absolute(directory)) {
    n = snprintf(buffer, size, "%s%c%s", directory, '\\', name);
  } else {
    const char* install = get_product_dir();
    if (!install) return nullptr;
    // With install "C:\yx", directory "conf", name "a.txt" and id 7 the path is
    // "C:\yx\CTX\CTX00007\conf\a.txt". Five digits are a minimum, so larger ids are printed in
    // full.
    if (context_id)
      n = snprintf(buffer, size, "%s%cCTX\\CTX%.5u%c%s%c%s", install, '\\', context_id, '\\', directory, '\\', name);
    else
      n = snprintf(buffer, size, "%s%c%s%c%s", install, '\\', directory, '\\', name);
  }
  // snprintf returns the length it needed without the terminator, so a result equal to size was
  // already cut. The buffer then holds the shortened path and must not be used.
  if (n < 0 || (size_t)n >= size) return nullptr;
  return buffer;
}

FILE* open_product_file_ex(const char* name, const char* directory, const char* mode, unsigned context_id) {
  char path[1024];
  FILE* f = nullptr;
  if (build_product_path(directory, name, path, sizeof(path), context_id)) {
    f = plat::open_file_stream(path, mode ? mode : "r");
  } else {
    // No path was built, so the bare name goes into the report. The same error code is set whether
    // the path was too long or no install directory was known.
    snprintf(path, sizeof(path), "%s", name ? name : "");
    plat::set_last_error(plat::ERROR_FILENAME_EXCED_RANGE);
  }
  if (!f) QxReportError(0, -1, "Failed to open file '%s'", path);
  return f;
}

FILE* open_product_file(const char* name, const char* directory, const char* mode) {
  return open_product_file_ex(name, directory, mode, 0);
}
