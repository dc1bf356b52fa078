// The signing key of signed requests: HKLM\SOFTWARE\Zorquin\Quillan\Driver,
// value "IoctlKey", read as the adapter driver reads it: a string value
// (REG_SZ or REG_EXPAND_SZ, up to its first NUL) is the key; a REG_DWORD
// gives an empty key, which the digest refuses as the driver does; no value,
// or one of another type, gives VNK_DEFAULT_IOCTL_KEY. Never logged.
#pragma once

#include <string>

constexpr const char* VNK_IOCTL_KEY_PATH = "SOFTWARE\\Zorquin\\Quillan\\Driver";
constexpr const char* VNK_IOCTL_KEY_VALUE = "IoctlKey";
constexpr const char* VNK_DEFAULT_IOCTL_KEY = "Qln-vnk-ioctl-1";

// Reads the setting now.
std::string vnk_ioctl_key_read();
// The key of this process: read at the first call and kept, as the driver
// keeps the key it read when it started.
const std::string& vnk_ioctl_key();
