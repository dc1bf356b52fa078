// The operating-system profile: what Windows would report about itself and
// the session, read from the registry values of
// HKEY_LOCAL_MACHINE\SOFTWARE\QuillanPlatform\Profile on every call, so a
// test or an operator changes it with a registry write.
//
//   value            type       default            meaning
//   MajorVersion     REG_DWORD  6                  GetVersionEx's version,
//   MinorVersion     REG_DWORD  1                    6.1 build 7601 Service
//   BuildNumber      REG_DWORD  7601                 Pack 1 is Windows 7 SP1
//   PlatformId       REG_DWORD  2 (NT)             0 Win32s, 1 Windows 9x
//   ProductType      REG_DWORD  1 (workstation)    2 domain controller, 3 server
//   CSDVersion       REG_SZ     "Service Pack 1"   the service pack's text
//   ServicePackMajor REG_DWORD  1
//   ServicePackMinor REG_DWORD  0
//   Wow64            REG_DWORD  0                  1: 64-bit Windows on x64, so
//                                                    the 32-bit programs run
//                                                    under WOW64
//   IsAdmin          REG_DWORD  1 for root, else 0 the user is an administrator
//   ProtectedMode    REG_DWORD  0                  the browser runs in
//                                                    protected mode
//   BrowserVersion   REG_SZ     "8.0.7601.17514"   the web browser's version
//   LoggedOnUser     REG_SZ     "" (nobody)        account of the user at the
//                                                    desktop
//
// A missing value takes its default. A version value (the first eight)
// present with the wrong type or size makes get_version fail, as a failed
// GetVersionEx would; any other value of the wrong type takes its default.
#pragma once

#include <string>

#include "platform/wintypes/wintypes.h"

namespace plat::profile {

inline constexpr const char* kProfileKey = "SOFTWARE\\QuillanPlatform\\Profile";

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;

// What GetVersionEx reports in its extended form.
struct os_version {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  DWORD platform_id = 0;
  std::string csd_version;
  WORD service_pack_major = 0;
  WORD service_pack_minor = 0;
  BYTE product_type = 0;
};

// GetVersionEx. False, with the last error ERROR_INVALID_DATA, when a
// version value has the wrong type or size.
bool get_version(os_version* out);

// IsWow64Process for this process: whether a 32-bit program runs on 64-bit
// Windows. (Every program here counts as 32-bit but the 64-bit installer,
// which does not ask.)
bool is_wow64();

// GetNativeSystemInfo's processor architecture: AMD64 on 64-bit Windows,
// else INTEL.
WORD native_architecture();

// Whether the user's token holds the Administrators group.
bool user_is_admin();

// Whether the browser that hosts the control runs in protected mode.
bool protected_mode();

// The browser's version text, and its major version (0 when the text does
// not start with a number).
std::string browser_version();
int browser_major_version();

// The account name of the user logged on at the desktop; empty when nobody
// is logged on.
std::string logged_on_user();

}  // namespace plat::profile
