// Functions of the maker's firewall product: its registry keys, install
// directory, search paths and files, and a random-byte filler. Paths are
// Windows paths; files are reached through the Windows path mapping.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "platform/reg/reg.h"

// Fills buffer with length bytes, each YxRand32() % 256. The first call
// seeds the runtime's generator (srand) with the current time. Not for keys.
void fill_random_bytes(unsigned char* buffer, size_t length);

// The firewall product's key, "SOFTWARE\Zorquin\YX1" (a process-lifetime
// copy; when the copy cannot be made the process ends with exit code 1).
const char* ZQPRODIS_GetRegYx1Path();

// Opens (creating it when missing) the version subkey of product key
// `product_key` under HKEY_LOCAL_MACHINE: the version is "4.1" for the
// firewall key and for "SOFTWARE\Zorquin\Farlink", otherwise the key's REG_SZ
// value "CurrentVersion"; the environment variable OVER_WRITE_CURRENT_VER
// replaces it. 0 with *key open (the caller closes it), or -1.
int product_reg_open(const char* product_key, plat::reg::HKEY* key);

// Value `name` of that version subkey as text: a REG_DWORD as its decimal
// number. In a buffer of the calling thread (at most 4095 characters),
// valid until its next call; null when the key or value is missing.
const char* product_reg_value(const char* product_key, const char* name);

// Fixes the install directory once per process: the firewall key's value
// YXDIR, else the environment variable YXDIR, else `directory`, else the
// parent of the folder in which `program` (default "yx.exe") is found along
// PATH ("<folder>\.."), else "\WINNT\YX1\4.1". A directory found along PATH
// or the default is put into YXDIR. Then "<dir>\bin" and "<dir>\lib" are put
// at the front of PATH and "<dir>\doc" at the front of HELPPATH (lists
// separated by ";"), each unless already an element; a value that would
// exceed 2048 characters is left as it was. When "<dir>\conf" exists the
// file-creation mask becomes 022.
void product_env_init(const char* program, const char* directory);

// The install directory: with OVER_WRITE_CURRENT_VER set, the firewall key's
// value YXDIR; otherwise the one product_env_init fixed (null before it).
const char* get_product_dir();

// The path of file `name` of folder `directory` into buffer (size bytes):
// an absolute name (starting with "\" or "/", ".\", "..\" (or with "/"), or
// with ":" as second character), no or an empty directory, or the directory
// "." give the name itself; an absolute directory gives "directory\name";
// otherwise "<install>\directory\name", or with a context id
// "<install>\CTX\CTX<id, 5 digits>\directory\name". Null when the result
// does not fit or no install directory is known.
char* build_product_path(const char* directory, const char* name, char* buffer, size_t size,
                         unsigned context_id);

// Opens that path with mode (null: "r"); null after "Failed to open file
// '%s'" on failure. open_product_file uses context id 0.
FILE* open_product_file_ex(const char* name, const char* directory, const char* mode, unsigned context_id);
FILE* open_product_file(const char* name, const char* directory, const char* mode);
