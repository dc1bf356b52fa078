// Small utilities of the OS layer: the Windows version class, bounded
// formatting, time, memory, random numbers, IPv4 address text, the TCP/IP
// parameters key, and the "localhost" host entry.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>

// Windows version classes (one bit each). Windows 9x or ME: class & 0x7c;
// Windows Vista or later: class >= YX_OS_VISTA.
enum {
  YX_OS_NT4 = 0x1,
  YX_OS_W2K = 0x2,
  YX_OS_W95 = 0x4,
  YX_OS_W95_OSR2 = 0x8,
  YX_OS_W98 = 0x10,
  YX_OS_W98_SE = 0x20,
  YX_OS_WME = 0x40,
  YX_OS_WIN32S = 0x80,
  YX_OS_XP = 0x2000,
  YX_OS_2003 = 0x4000,
  YX_OS_VISTA = 0x40000,
  YX_OS_2008 = 0x80000,
  YX_OS_WIN7 = 0x200000,
  YX_OS_2008R2 = 0x400000,
  YX_OS_WIN8 = 0x1000000,
  YX_OS_2012 = 0x2000000,
  YX_OS_9X_MASK = 0x7c,
};

// The class of the running Windows, read once and cached; 0 when the version
// cannot be read. Versions newer than the newest row of the table take that
// row's class (workstation or server), so that they count as Vista or later.
// The adapter utility's build (QUILLAN_BUILD_UTILITY) has no 6.2 row.
int YxOsVersion();

// The class of a version record, as YxOsVersion computes it (platform id
// 0 Win32s, 1 Windows 9x, 2 NT; product type 1 is a workstation).
int YxOsVersionClass(unsigned platform_id, unsigned major, unsigned minor, unsigned build,
                     unsigned product_type);

// snprintf that reports a cut: the length, or -1 when the text did not fit
// (the buffer then ends at size - 1).
int YxSnprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

struct YxTimeval {
  long tv_sec;
  long tv_usec;
};
// The wall clock, to the millisecond.
void YxGetTimeOfDay(YxTimeval* tv);

void YxBzero(void* buffer, size_t length);
// Copies length bytes from source to destination; the two may overlap.
void YxBcopy(const void* source, void* destination, size_t length);

// rand() shifted left 16 bits OR another rand().
unsigned YxRand32();
void YxSrand(unsigned seed);

// "a.b.c.d" of a network-order address, in `buffer` (16 bytes) or, when it is
// null, in a buffer of the calling thread; YxIpToStr2 has a second one, so
// that two addresses can be formatted for one line.
const char* YxIpToStr(char* buffer, uint32_t address);
const char* YxIpToStr2(char* buffer, uint32_t address);
// The host-order address of dotted text (inet_addr's, byte-swapped).
uint32_t YxStrToIp(const char* text);
// Whether address & mask equals network (all in the same byte order).
bool YxIpInNet(uint32_t address, uint32_t network, uint32_t mask);

// A loaded library held for exit-time release.
struct YxLibraryHolder {
  void* module;
};
// Unloads the holder's module and frees the holder: 0, or -1 when the unload
// failed.
int YxLibraryFree(YxLibraryHolder* holder);

// Reads a value of HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters
// into buffer (*size bytes; set to the value's size): 0 or -1.
int YxTcpipParamRead(const char* value_name, void* buffer, unsigned* size);

// The host entry for "localhost": the local host's name, no aliases, the one
// address 127.0.0.1; null for any other name. Built once, never freed.
struct hostent* resolver_retrieve_hostent_if_localhost(const char* name);
struct hostent* resolver_retrieve_localhost_hostent();
