/*
 * Wraps C library and platform calls so that failures come back as plain return values. The
 * version class, the registry key and the localhost entry are obtained on first use and then
 * shared by all threads, while address text is kept per thread. A failed version read or key open
 * is tried again at the next call, but a failed localhost entry stays failed for the life of the
 * process.
 */
#include "foundation/os/yxos.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/log/qxerror.h"
#include "platform/profile/profile.h"
#include "platform/reg/reg.h"

// ---- version classes -----------------------------------------------------

int YxOsVersionClass(unsigned platform_id, unsigned major, unsigned minor, unsigned build,
                     unsigned product_type) {
  constexpr unsigned kWin32s = 0, kWindows = 1, kNT = 2;
  bool workstation = product_type == 1;
  if (platform_id == kWin32s) return YX_OS_WIN32S;
  if (platform_id == kWindows) {
    // Windows 9x repeats the version in the high word of the build number, so only the low word is
    // compared: 0x040003B6 is build 950, plain Windows 95.
    unsigned b = build & 0xFFFF;
    if (major == 4 && minor == 0) return b <= 1080 ? YX_OS_W95 : YX_OS_W95_OSR2;
    if (major == 4 && minor == 10) return b < 2222 ? YX_OS_W98 : YX_OS_W98_SE;
    if (major == 4 && minor == 90) return YX_OS_WME;
    // Other versions above 4.0 count as Windows 98; what is left, a major below 4, has no class.
    if (major > 4 || (major == 4 && minor > 0)) return YX_OS_W98;
    return 0;
  }
  if (platform_id != kNT) return 0;
  // NT 3.x shares the class of NT 4.
  if (major <= 4) return YX_OS_NT4;
  if (major == 5) {
    if (minor == 0) return YX_OS_W2K;
    if (minor == 1) return YX_OS_XP;
    if (minor == 2) return YX_OS_2003;
    return 0;
  }
  // Client and server releases share a version number, so the product type alone separates them; a
  // value other than 1 counts as a server.
  if (major == 6 && minor == 0) return workstation ? YX_OS_VISTA : YX_OS_2008;
  if (major == 6 && minor == 1) return workstation ? YX_OS_WIN7 : YX_OS_2008R2;
#if defined(QUILLAN_BUILD_UTILITY)
  // The utility's older table ends at 6.1; newer versions are of its class.
  return workstation ? YX_OS_WIN7 : YX_OS_2008R2;
#else
  if (major == 6 && minor == 2) return workstation ? YX_OS_WIN8 : YX_OS_2012;
  // 6.3 (8.1, Server 2012 R2), 10.0 and later are Vista or later too.
  return workstation ? YX_OS_WIN8 : YX_OS_2012;
#endif
}

int YxOsVersion() {
  // Read once; a version that could not be read is tried again next time.
  static std::atomic<int> cached{0};
  // Zero doubles as the mark for "not cached". Relaxed order is enough because no other data
  // depends on this value, and threads that race here compute the same class.
  int cls = cached.load(std::memory_order_relaxed);
  if (cls != 0) return cls;
  plat::profile::os_version v;
  if (!plat::profile::get_version(&v)) return 0;
  cls = YxOsVersionClass(v.platform_id, v.major, v.minor, v.build, v.product_type);
  cached.store(cls, std::memory_order_relaxed);
  return cls;
}

// ---- formatting, time, memory, random -------------------------------------

int YxSnprintf(char* buffer, size_t size, const char* format, ...) {
  if (!buffer || size == 0) return -1;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs, without its NUL. With size 4, "abc" gives 3
  // and fits; "abcd" gives 4, leaves "abc" in the buffer and is reported as -1.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[size - 1] = '\0';
    return -1;
  }
  return n;
}

void YxGetTimeOfDay(YxTimeval* tv) {
  if (!tv) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = static_cast<long>(ts.tv_sec);
  // Dividing before multiplying drops the microseconds: 123456789 ns becomes 123 ms and is stored
  // as 123000.
  tv->tv_usec = static_cast<long>(ts.tv_nsec / 1000000) * 1000;
}

void YxBzero(void* buffer, size_t length) {
  if (buffer && length) std::memset(buffer, 0, length);
}

void YxBcopy(const void* source, void* destination, size_t length) {
  // memmove rather than memcpy, because the ranges may overlap. The source comes first here, the
  // reverse of memmove's own order.
  if (source && destination && length) std::memmove(destination, source, length);
}

unsigned YxRand32() {
  // A statement of its own fixes which rand() call comes first; within one expression the order
  // would be unspecified, and a seed could give different results.
  unsigned high = static_cast<unsigned>(std::rand());
  return (high << 16) | static_cast<unsigned>(std::rand());
}

void YxSrand(unsigned seed) { std::srand(seed); }

// ---- IPv4 text -------------------------------------------------------------

namespace {

// Per-thread buffers: two threads formatting addresses at once each get their
// own text.
thread_local char t_ip_text[16];
thread_local char t_ip_text2[16];

const char* ip_to_str(char* buffer, uint32_t address) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(buffer, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buffer;
}

}  // namespace

const char* YxIpToStr(char* buffer, uint32_t address) {
  // Text in the thread's own buffer lasts until that thread's next call with a null buffer.
  return ip_to_str(buffer ? buffer : t_ip_text, address);
}

const char* YxIpToStr2(char* buffer, uint32_t address) {
  return ip_to_str(buffer ? buffer : t_ip_text2, address);
}

uint32_t YxStrToIp(const char* text) { return text ? ntohl(inet_addr(text)) : ntohl(INADDR_NONE); }

bool YxIpInNet(uint32_t address, uint32_t network, uint32_t mask) {
  return (address & mask) == network;
}

// ---- library holder ----------------------------------------------------------

int YxLibraryFree(YxLibraryHolder* holder) {
  if (!holder) return 0;
  int result = 0;
  if (holder->module && dlclose(holder->module) != 0) result = -1;
  // The holder must come from malloc. It is freed even when the unload failed, so the caller must
  // not use it again after -1.
  std::free(holder);
  return result;
}

// ---- TCP/IP parameters --------------------------------------------------------

int YxTcpipParamRead(const char* value_name, void* buffer, unsigned* size) {
  // The key is opened once and stays open.
  static std::mutex lock;
  static plat::reg::HKEY key = nullptr;
  plat::reg::HKEY k;
  {
    // The lock covers only the opening; the query below runs on a copy of the handle, so readers
    // do not wait for each other's queries.
    std::lock_guard<std::mutex> guard(lock);
    if (!key) {
      plat::DWORD r = plat::reg::open_key(plat::reg::HKEY_LOCAL_MACHINE,
                                          "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                          0, plat::reg::KEY_QUERY_VALUE, &key);
      if (r != plat::ERROR_SUCCESS) {
        // Cleared so that the next call tries to open the key again instead of using a bad handle.
        key = nullptr;
        QxReportError(0, 0, "Failed to open key (%x)", r);
        return -1;
      }
    }
    k = key;
  }
  plat::DWORD r = plat::reg::query_value(k, value_name, nullptr, buffer, size);
  if (r != plat::ERROR_SUCCESS) {
    QxReportError(0, 0, "Failed to query %s (%x)", value_name ? value_name : "", r);
    return -1;
  }
  return 0;
}

// ---- localhost entry ---------------------------------------------------------

namespace {

// The hostent points at the other members of the same object, so a copy or move would leave it
// pointing into the old one; it is meant to live in one fixed place.
struct LocalhostEntry {
  struct hostent entry {};
  char name[257] = {};
  char* aliases[1] = {nullptr};
  struct in_addr address {};
  char* addresses[2] = {nullptr, nullptr};
  bool ok = false;

  LocalhostEntry() {
    // One byte is held back from gethostname: a name cut to fit may lack its NUL, and the zeroed
    // last byte then ends it.
    if (gethostname(name, sizeof name - 1) != 0) {
      if (QxLibTraceEnabled())
        QxPrintRaw(0, 0, "resolver_retrieve_localhost_hostent: Unable to retrieve local host name");
      return;
    }
    address.s_addr = htonl(INADDR_LOOPBACK);
    addresses[0] = reinterpret_cast<char*>(&address);
    entry.h_name = name;
    entry.h_aliases = aliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = addresses;
    ok = true;
    if (QxLibTraceEnabled())
      QxPrintRaw(0, 0,
                 "resolver_retrieve_localhost_hostent: Successfully initialized 'localhost' hostent");
  }
};

}  // namespace

struct hostent* resolver_retrieve_localhost_hostent() {
  // The language runs this constructor once, even with several threads arriving together. Callers
  // share the one entry and must neither change nor free it.
  static LocalhostEntry localhost;
  return localhost.ok ? &localhost.entry : nullptr;
}

struct hostent* resolver_retrieve_hostent_if_localhost(const char* name) {
  if (!name) {
    if (QxLibTraceEnabled())
      QxPrintRaw(0, 0, "resolver_retrieve_hostent_if_localhost: NULL parameters");
    return nullptr;
  }
  // The match is exact and case-sensitive. A null result therefore means either another name or a
  // failed entry.
  if (std::strcmp(name, "localhost") != 0) return nullptr;
  struct hostent* entry = resolver_retrieve_localhost_hostent();
  if (QxLibTraceEnabled()) {
    if (entry)
      QxPrintRaw(0, 0,
                 "resolver_retrieve_hostent_if_localhost: Resolved 'localhost' hostname to 127.0.0.1");
    else
      QxPrintRaw(0, 0,
                 "resolver_retrieve_hostent_if_localhost: Failed to resolve 'localhost' hostname to "
                 "127.0.0.1");
  }
  return entry;
}
