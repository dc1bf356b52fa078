// The registry: keys and typed values in a database shared by every process
// under the state root ($QUILLAN_ROOT/registry.db).
//
// What callers may rely on:
// - Hives HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CLASSES_ROOT.
//   HKEY_CURRENT_USER is HKEY_USERS\<SID of the effective user>, resolved on
//   every call that names it (see user_sid below), and made when first used.
// - Key and value names match without regard to ASCII letter case and keep
//   the case they were created with. Names are data: a key name is one path
//   component (at most 255 bytes); a subkey argument may name several levels
//   separated by single backslashes ("A\B\C"; one trailing backslash is
//   ignored, a leading or doubled one gives ERROR_BAD_PATHNAME).
// - Values keep the bytes and the type the caller gives, in Windows' layout:
//   REG_DWORD 4 bytes little-endian, REG_QWORD 8, REG_SZ and REG_EXPAND_SZ the
//   narrow characters with their terminating NUL (as RegSetValueExA is given
//   them), REG_MULTI_SZ each string with its NUL plus a final NUL, REG_BINARY
//   raw. Nothing is added on the way out: a string stored without its
//   terminator comes back without it, as on Windows.
// - The calls keep the shapes and results of RegCreateKeyEx, RegOpenKeyEx,
//   RegCloseKey, RegSetValueEx, RegQueryValueEx, RegEnumKeyEx, RegEnumValue,
//   RegQueryInfoKey, RegDeleteKey, RegDeleteValue and RegNotifyChangeKeyValue:
//   ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_MORE_DATA with the
//   needed size for a small buffer, ERROR_NO_MORE_ITEMS past the last index,
//   ERROR_ACCESS_DENIED for a key that still has subkeys, for a call the
//   handle's access does not allow, and for deleting a hive; ERROR_KEY_DELETED
//   for a handle whose key was deleted; ERROR_INVALID_HANDLE for a closed or
//   unknown handle. They return the code; they do not set the last error.
// - Every change is one transaction: it happens whole or not at all, also
//   when the process dies. Any number of threads and processes may use the
//   registry at once (a writer waits up to 10 s for another writer).
// - Subkeys enumerate in name order (letter case ignored), values in the
//   order they were first set.
// - A change notification signals its event once, after the first matching
//   change made below the key by any process; closing the key's handle also
//   signals it and ends the request.
// - REG_OPTION_VOLATILE keys are kept like others. There is no per-key
//   security: who may change the registry is who may write the database.
//   WOW64 views (KEY_WOW64_32KEY, KEY_WOW64_64KEY) are one view here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/wintypes/wintypes.h"

namespace plat::reg {

struct key_object;
using HKEY = key_object*;

// Predefined keys, with Windows' values.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003});

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle.
constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_SET_VALUE = 0x0002;
constexpr DWORD KEY_CREATE_SUB_KEY = 0x0004;
constexpr DWORD KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr DWORD KEY_NOTIFY = 0x0010;
constexpr DWORD KEY_CREATE_LINK = 0x0020;
constexpr DWORD KEY_WOW64_64KEY = 0x0100;
constexpr DWORD KEY_WOW64_32KEY = 0x0200;
constexpr DWORD KEY_DELETE = 0x00010000;  // DELETE
constexpr DWORD KEY_READ_CONTROL = 0x00020000;  // READ_CONTROL
constexpr DWORD KEY_READ = 0x00020019;
constexpr DWORD KEY_WRITE = 0x00020006;
constexpr DWORD KEY_EXECUTE = 0x00020019;
constexpr DWORD KEY_ALL_ACCESS = 0x000F003F;

// Options of create_key and open_key.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_OPTION_OPEN_LINK = 8;

// Dispositions of create_key.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Filters of notify_change.
constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;        // a subkey added or deleted
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;  // (never raised here)
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;    // a value set or deleted
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;    // (never raised here)
constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// RegCreateKeyEx: opens `subkey` of `parent`, creating it and any missing
// levels. *disposition (optional) tells REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. An empty or null subkey opens `parent` again.
DWORD create_key(HKEY parent, const char* subkey, DWORD options, DWORD access, HKEY* result,
                 DWORD* disposition);

// RegOpenKeyEx: opens an existing key; ERROR_FILE_NOT_FOUND when it (or a
// level above it) is missing. An empty or null subkey opens `parent` again.
DWORD open_key(HKEY parent, const char* subkey, DWORD options, DWORD access, HKEY* result);

// RegCloseKey. Closing a predefined key does nothing and succeeds.
DWORD close_key(HKEY key);
// Owns an open key: closed when the owner goes (`h` stays public so it can
// be passed where a call opens the key into it).
struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) close_key(h);
  }
};

// RegSetValueEx: sets value `name` (null or empty: the key's default value)
// to `size` bytes of `data` with `type`, replacing what it held. Needs
// KEY_SET_VALUE. Null data with a non-zero size gives ERROR_NOACCESS.
DWORD set_value(HKEY key, const char* name, DWORD type, const void* data, DWORD size);

// RegQueryValueEx: reads value `name`. *type (optional) gets its type.
// With data null, *size (optional) gets the value's size. Otherwise *size is
// the buffer's size on entry and the value's size on return; a buffer that
// is too small gives ERROR_MORE_DATA with the needed size and is left as it
// was. Data without size gives ERROR_INVALID_PARAMETER. Needs KEY_QUERY_VALUE.
DWORD query_value(HKEY key, const char* name, DWORD* type, void* data, DWORD* size);

// RegEnumKeyEx: the name of subkey number `index`. *name_chars is the
// buffer's size in characters with room for the NUL on entry and the name's
// length without it on return; a name that does not fit gives
// ERROR_MORE_DATA. *last_write (optional) gets the subkey's last write time
// as a FILETIME value (100 ns units since 1601). Past the last subkey:
// ERROR_NO_MORE_ITEMS. Needs KEY_ENUMERATE_SUB_KEYS.
DWORD enum_key(HKEY key, DWORD index, char* name, DWORD* name_chars, std::uint64_t* last_write);

// RegEnumValue: value number `index`: name as for enum_key; type, data and
// size (all optional) as for query_value. Needs KEY_QUERY_VALUE.
DWORD enum_value(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* type, void* data,
                 DWORD* size);

// RegQueryInfoKey: counts and longest lengths (names in characters without
// the NUL, data in bytes). Needs KEY_QUERY_VALUE.
struct key_info {
  DWORD subkeys = 0;
  DWORD max_subkey_len = 0;
  DWORD values = 0;
  DWORD max_value_name_len = 0;
  DWORD max_value_len = 0;
  std::uint64_t last_write = 0;  // FILETIME value
};
DWORD query_info_key(HKEY key, key_info* info);

// RegDeleteKey: deletes `subkey` of `key` (an empty subkey: `key` itself)
// with its values. A key with subkeys is refused with ERROR_ACCESS_DENIED.
DWORD delete_key(HKEY key, const char* subkey);

// RegDeleteTree for a named subkey: deletes `subkey` of `key` (an empty
// subkey: `key` itself) with every key and value below it, in one
// transaction. Hives are refused as delete_key refuses them.
DWORD delete_tree(HKEY key, const char* subkey);

// RegDeleteValue. Needs KEY_SET_VALUE.
DWORD delete_value(HKEY key, const char* name);

// RegNotifyChangeKeyValue, asynchronous form: the event `event` (a handle of
// platform/sync, so it can be waited on with other handles) is set once,
// after the first change below `key` (the key itself, and its whole subtree
// when `watch_subtree`) that `filter` selects, made by any process, or when
// the handle `key` is closed. A deletion of the watched key, or of a key
// above it, sets it whatever the filter. The registry holds its own
// reference to the event until then, so the caller may close its handle at
// any time. The synchronous form (asynchronous false) is refused with
// ERROR_INVALID_PARAMETER; a handle that is no event gives
// ERROR_INVALID_HANDLE. Needs KEY_NOTIFY.
DWORD notify_change(HKEY key, bool watch_subtree, DWORD filter, HANDLE event, bool asynchronous);

// The effective user of the calling thread, whose hive HKEY_CURRENT_USER
// names: the user the thread acts as (plat::effective_user_id).
uid_t effective_uid();

// The SID text of a user: root is Local System "S-1-5-18"; any other uid is
// "S-1-5-21-1170981226-2833514742-1932104839-<uid>" (one fixed machine
// identifier, the uid as the relative identifier).
std::string user_sid(uid_t uid);

// Splits a key written as operators write it, "HKLM\SOFTWARE\X" (roots
// HKLM, HKCU, HKU, HKCR or their HKEY_ names, any letter case), into its
// predefined root and the rest ("SOFTWARE\X", may be empty). False when it
// names no root.
bool split_root(std::string_view path, HKEY* root, std::string* subkey);

// The long name of a predefined key ("HKEY_LOCAL_MACHINE"); empty for others.
std::string root_name(HKEY root);

}  // namespace plat::reg
