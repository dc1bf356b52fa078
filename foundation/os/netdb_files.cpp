/*
 * Reads the services and protocol databases line by line and turns each usable line into a static
 * entry, in the style of the C library's netdb readers. A set call opens the file through open_db,
 * which joins the cached folder and the file name. Each get call then reads on from where the last
 * one stopped, and the end call closes the stream. The entries point into the line buffer instead
 * of owning text, so the next read overwrites them.
 */
#include "foundation/os/netdb_files.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "foundation/log/qxerror.h"
#include "foundation/os/expand_env.h"
#include "foundation/os/yxos.h"
#include "platform/error/error.h"
#include "platform/file/fs.h"

namespace yx {

namespace {

constexpr const char* kDefaultDbPath = "%SystemRoot%\\System32\\drivers\\etc";
constexpr const char* kSeparators = " \t\r\n";

// The database folder as a Windows path, read and expanded once.
const std::string& db_folder() {
  static std::string folder;
  static std::once_flag once;
  std::call_once(once, [] {
    char value[1024];
    // One byte is held back because the returned size is used as the index of the terminator.
    unsigned size = sizeof(value) - 1;
    const char* raw = kDefaultDbPath;
    if (YxTcpipParamRead("DataBasePath", value, &size) == 0) {
      value[size] = '\0';
      raw = value;
    }
    folder = YxExpandEnv(raw);
  });
  return folder;
}

// Opens <folder><sep><name> for reading; reports and gives null on failure.
FILE* open_db(const char* name, const char* sep) {
  std::string path = db_folder() + sep + name;
  FILE* f = plat::open_file_stream(path.c_str(), "r");
  if (!f) QxReportError(0, -1, "Can't open %s", path.c_str());
  return f;
}

struct DbFile {
  FILE* file = nullptr;
  int stay_open = 0;
  void close() {
    if (file) fclose(file);
    file = nullptr;
  }
  // Closing first means a repeated set call starts again at the first line and leaks no stream.
  void open(const char* name, const char* sep, int stay) {
    close();
    stay_open = stay;
    file = open_db(name, sep);
  }
};

DbFile g_services, g_protocols, g_hosts;
int g_net_stay_open = 0;

// One line of a database file, its end (LF or CR LF) removed.
struct Line {
  char* text = nullptr;
  size_t cap = 0;
  // getline reuses and grows the same buffer, so pointers into text hold only until the next read.
  // A line holding nothing but its end becomes an empty string and still counts as read.
  bool read(FILE* f) {
    ssize_t n = getline(&text, &cap, f);
    if (n < 0) return false;
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    return true;
  }
};

// Splits a line into its first two fields; false when it has fewer.
bool two_fields(char* line, char** first, char** second) {
  // strtok_r writes NULs into the line and both results point inside it. For "http  80/tcp web"
  // they are "http" and "80/tcp"; the rest is ignored.
  char* save = nullptr;
  *first = strtok_r(line, kSeparators, &save);
  *second = *first ? strtok_r(nullptr, kSeparators, &save) : nullptr;
  return *second != nullptr;
}

// An empty list ended by null, shared by both readers, so callers can walk the aliases without a
// null check.
char* g_no_aliases[] = {nullptr};

}  // namespace

void setservent(int stay_open) { g_services.open("services", "\\", stay_open); }

void endservent() { g_services.close(); }

struct servent* getservent() {
  static Line line;
  static std::string copy;
  static struct servent entry;
  if (!g_services.file) {
    QxReportError(0, 0, "getservent: service file is not opened");
    return nullptr;
  }
  while (line.read(g_services.file)) {
    if (line.text[0] == '#') continue;
    // Kept whole for the error report, since two_fields cuts up the original. A blank line has no
    // fields and is therefore reported too.
    copy = line.text;
    char *name, *port;
    char* slash = nullptr;
    if (two_fields(line.text, &name, &port)) slash = strchr(port, '/');
    if (!slash) {
      QxReportError(0, 0, "getservent: bad format line '%s' in service file", copy.c_str());
      continue;
    }
    *slash = '\0';
    // With "http 80/tcp" the slash has become a NUL, leaving "80" for atoi and "tcp" just behind
    // it as the protocol.
    entry.s_name = name;
    entry.s_aliases = g_no_aliases;
    entry.s_port = htons((uint16_t)atoi(port));
    entry.s_proto = slash + 1;
    return &entry;
  }
  // After this, a further call reports that the file is not opened until setservent runs again.
  g_services.close();
  return nullptr;
}

void setprotoent(int stay_open) { g_protocols.open("protocol", "\\", stay_open); }

void endprotoent() { g_protocols.close(); }

struct protoent* getprotoent() {
  static Line line;
  static std::string copy;
  static struct protoent entry;
  if (!g_protocols.file) {
    if (QxLibTraceEnabled()) QxPrintRaw(0, 0, "protocol file is not opened");
    return nullptr;
  }
  while (line.read(g_protocols.file)) {
    if (line.text[0] == '#') continue;
    copy = line.text;
    char *name, *number;
    if (!two_fields(line.text, &name, &number)) {
      QxReportError(0, 0, "getprotoent: bad format line '%s' in protocol file", copy.c_str());
      continue;
    }
    entry.p_name = name;
    entry.p_aliases = g_no_aliases;
    entry.p_proto = atoi(number);
    return &entry;
  }
  return nullptr;
}

void sethostent(int stay_open) { g_hosts.open("hosts", "//", stay_open); }

void setnetent(int stay_open) { g_net_stay_open = stay_open; }

struct netent* getnetent() { return nullptr; }

// 10 (0x0000000A) takes three shifts to 0x0A000000, and 0xAC10 takes two to 0xAC100000. The test
// for zero is needed because shifting zero would never end the loop.
uint32_t net_left_justify(uint32_t n) {
  while (n && !(n & 0xFF000000u)) n <<= 8;
  return n;
}

}  // namespace yx
