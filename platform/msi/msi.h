// The Windows Installer as our msiexec stand-in uses it: installing a
// package (an MSI database, as msitools' wixl builds it) and removing the
// product again by its product code.
//
// What callers may rely on:
// - The package's tables are read with msitools (msiinfo, msiextract). An
//   install copies every file of the File table to its directory (the
//   Directory table's long names under TARGETDIR "C:\", ProgramFilesFolder
//   and ProgramFiles64Folder "C:\Program Files", WindowsFolder "C:\Windows",
//   SystemFolder "C:\Windows\System32"; a name with "..", "\", "/" or ":"
//   fails the install), writes the Registry table's values (roots 2 and -1
//   are HKLM, 0 HKCR, 1 HKCU, 3 HKU; "#" values are DWORDs, others REG_SZ;
//   "[NAME]" is replaced by the property NAME, a directory's path or
//   nothing), and creates the ServiceInstall table's services with the key
//   file of their component, quoted, as binary path.
// - What the install made is recorded under HKLM\<kProductsKey>\<product
//   code>: the folders, files, registry keys and values and services it
//   created, and the public properties it was given (values "Properties",
//   REG_MULTI_SZ "NAME=value"). Removal undoes exactly that: services are
//   stopped (up to 30 s) and deleted, files deleted, then the folders and
//   registry keys it created when they are empty, then the record.
// - A failing install undoes what it did. Results are Windows Installer
//   exit codes: 0, ERROR_INSTALL_FAILURE 1603, ERROR_INSTALL_PACKAGE_OPEN_FAILED
//   1619, ERROR_UNKNOWN_PRODUCT 1605, ERROR_INVALID_COMMAND_LINE 1639.
// - A second install of an installed product code replaces files and values
//   and keeps its record (a repair).
#pragma once

#include <map>
#include <string>

#include "platform/wintypes/wintypes.h"

namespace plat::msi {

inline constexpr const char* kProductsKey = "SOFTWARE\\QuillanPlatform\\Msi\\Products";

constexpr DWORD ERROR_INSTALL_FAILURE = 1603;
constexpr DWORD ERROR_UNKNOWN_PRODUCT = 1605;
constexpr DWORD ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619;
constexpr DWORD ERROR_INVALID_COMMAND_LINE = 1639;
constexpr DWORD ERROR_SUCCESS_REBOOT_REQUIRED = 3010;

// A sink for the installer's log lines (may be null).
using LogFn = void (*)(const char* line);

// Installs the package named by a Windows path with these public properties.
DWORD install_package(const std::string& windows_package, const std::map<std::string, std::string>& properties,
                      LogFn log);
// Removes the installed product.
DWORD remove_product(const std::string& product_code, LogFn log);

// msiexec's command line (argv after the program): /i <package> or
// /x <package or product code>, PROPERTY=value pairs and the user-interface
// and restart options (/q..., /norestart, /passive), which change nothing.
DWORD run_command(int argc, const char* const* argv, LogFn log);

}  // namespace plat::msi
