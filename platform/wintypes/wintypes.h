// The scalar types of the Windows interfaces that every stand-in shares.
// Header only. Sizes are those of the Windows ABI where callers depend on
// them (BOOL, BYTE, WORD, DWORD, LONG are 1, 2 or 4 bytes); pointer-sized
// types follow this platform's pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/error/error.h"

namespace plat {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;

// A reference to a kernel-object stand-in (platform/sync/sync.h). Handle
// values are small multiples of 4, never 0 or INVALID_HANDLE_VALUE.
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Some libraries define TRUE and FALSE as macros with the same values.
#ifndef TRUE
constexpr BOOL TRUE = 1;
#endif
#ifndef FALSE
constexpr BOOL FALSE = 0;
#endif

}  // namespace plat
