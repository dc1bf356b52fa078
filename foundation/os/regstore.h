// The registry store: one typed registry value (a 32-bit number or a text)
// read or written under one of five fixed places, named by number:
//
//   place  root                 path
//   0      HKEY_CURRENT_USER    Software\AppDataLow\Software\Zorquin\Quillan\<subkey>
//   1      HKEY_LOCAL_MACHINE   SYSTEM\CurrentControlSet\Services\ZQQuillan\<subkey>
//   2      HKEY_LOCAL_MACHINE   <subkey>
//   3      HKEY_CURRENT_USER    <subkey>
//   4      HKEY_CLASSES_ROOT    <subkey>   (read only)
//
// Results: 0 done; 401 unknown place (for writes also place 4, and a type
// other than REG_DWORD or REG_SZ); 402 no memory for the path; 403 the key
// could not be created, or the value could not be written or read, or has
// another type; 404 the key could not be opened (reads). A refused call
// changes nothing in the registry. Lines are logged under the topic
// "vell_utils" ("debug_API" for the recursive delete).
//
// The web control's and the adapter utility's builds are the same.
#pragma once

#include "platform/reg/reg.h"

enum {
  VOSK_DB_OK = 0,
  VOSK_DB_BAD_PLACE = 401,
  VOSK_DB_NO_MEMORY = 402,
  VOSK_DB_FAILED = 403,
  VOSK_DB_NO_KEY = 404,
};

// Writes a value: type REG_DWORD takes `data` as a pointer to a 32-bit
// number, REG_SZ as a NUL-terminated text (stored with its NUL). The key is
// created when missing.
int VoskDbSetValue(int place, const char* subkey, const char* value_name, plat::DWORD type, const void* data);

// Reads a value of the wanted type into `buffer`: *size is the buffer's size
// in bytes on entry and the value's size on return. A text comes back
// terminated within the buffer; a text without room for its terminator, like
// any value larger than the buffer, is not read (403). The buffer is left
// as it was on every failure.
int VoskDbGetValue(int place, const char* subkey, const char* value_name, plat::DWORD type, plat::DWORD* size,
                   void* buffer);

int VoskDbGetString(int place, const char* subkey, const char* value_name, plat::DWORD* size, char* buffer);
int VoskDbSetString(int place, const char* subkey, const char* value_name, const char* text);
int VoskDbSetDword(int place, const char* subkey, const char* value_name, plat::DWORD value);
int VoskDbGetDword(int place, const char* subkey, const char* value_name, plat::DWORD* value);

// Deletes subkey `name` of `parent` with everything below it: 0 deleted,
// -1 not (the key could not be opened, or it or something below it could
// not be deleted).
int Vosk_recursive_reg_delete_key(plat::reg::HKEY parent, const char* name);

// 1 when the text contains "*" or "?", else 0.
int has_wildcard(const char* text);
