// Package modules of the control: LoadLibrary, GetProcAddress and
// FreeLibrary for modules that are loaded only after their signature check.
//
// What callers may rely on:
// - A module file ("x.dll") is an Authenticode-signed cabinet (as
//   osslsigncode signs cabinets, platform/wintrust) whose one entry is the
//   ELF shared object: ELF has no Authenticode signature of its own, and a
//   cabinet is the signed container the deployment already uses.
// - load_module_image takes the cabinet's bytes, which the caller has
//   verified, and loads its entry from an unnamed memory file (memfd), so
//   the code that runs is exactly the code that was verified, whatever
//   happens to the file afterwards, and nothing changes the process's
//   current folder. A cabinet with no entry or more than one fails with
//   ERROR_BAD_EXE_FORMAT; a shared object the loader refuses, with
//   ERROR_BAD_EXE_FORMAT too (its reason in *why).
// - get_proc_address finds an exported symbol; free_library unloads.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/wintypes/wintypes.h"

namespace plat::module {

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

struct Module;

Module* load_module_image(std::span<const std::uint8_t> signed_cabinet, std::string* why);
void* get_proc_address(Module* module, const char* name);
BOOL free_library(Module* module);

}  // namespace plat::module
