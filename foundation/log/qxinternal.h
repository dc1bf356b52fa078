// Helpers shared by the logger's sources.
#pragma once

#include <cstddef>
#include <string>

// Writes to standard error between the standard-error hooks.
void QxWriteStderr(const char* text, size_t length);

// The text the logger appends for an error code: the Winsock table above
// 10000, else the system message table without its line end, cut to 256
// characters, else "Unknown error(%d)".
std::string QxErrorText(unsigned code);
