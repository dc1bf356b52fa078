#include "foundation/os/regstore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/log/qxerror.h"

using namespace plat;
using namespace plat::reg;

namespace {

const char kTopic[] = "vell_utils";
const char kDeleteTopic[] = "debug_API";
const char kGuiBase[] = "Software\\AppDataLow\\Software\\Zorquin\\Quillan";
const char kServiceBase[] = "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan";

// The root of a place, or null for an unknown place.
HKEY place_root(int place) {
  switch (place) {
    case 0:
    case 3: return HKEY_CURRENT_USER;
    case 1:
    case 2: return HKEY_LOCAL_MACHINE;
    case 4: return HKEY_CLASSES_ROOT;
    default: return nullptr;
  }
}

// The key path of a place (malloc'ed), or null when memory ran out.
char* place_path(int place, const char* subkey) {
  if (!subkey) subkey = "";
  const char* base = place == 0 ? kGuiBase : place == 1 ? kServiceBase : nullptr;
  size_t len = (base ? std::strlen(base) : 0) + std::strlen(subkey) + 10;
  char* path = static_cast<char*>(std::malloc(len));
  if (!path) return nullptr;
  if (base)
    std::snprintf(path, len, "%s\\%s", base, subkey);
  else
    std::snprintf(path, len, "%s", subkey);
  return path;
}

const char* name_or_default(const char* value_name) { return value_name ? value_name : ""; }

}  // namespace

int VoskDbSetValue(int place, const char* subkey, const char* value_name, DWORD type, const void* data) {
  static const char fn[] = "VoskDbSetValue";
  HKEY root = place_root(place);
  if (!root || place == 4) return VOSK_DB_BAD_PLACE;
  // The type is checked before anything is created.
  if (type != REG_DWORD && type != REG_SZ) {
    QX_LOG(kTopic, 2, 0, "%s: BAD type passed", fn);
    return VOSK_DB_BAD_PLACE;
  }
  char* path = place_path(place, subkey);
  if (!path) return VOSK_DB_NO_MEMORY;
  const char* name = name_or_default(value_name);
  if (!data) {
    QX_LOG(kTopic, 2, static_cast<int>(ERROR_INVALID_PARAMETER), "%s: Failed to set value for key %s", fn, name);
    std::free(path);
    return VOSK_DB_FAILED;
  }
  QX_LOG(kTopic, 4, 0, "%s: Trying to open or create registry: %s", fn, path);
  HKEY key = nullptr;
  DWORD disposition = 0;
  DWORD e = create_key(root, path, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, &disposition);
  if (e != ERROR_SUCCESS) {
    // Whether the key was there tells which step failed.
    HKEY probe = nullptr;
    bool existed = open_key(root, path, 0, KEY_READ, &probe) == ERROR_SUCCESS;
    if (existed) close_key(probe);
    QX_LOG(kTopic, 2, static_cast<int>(e), "%s: Failed %s key %s", fn, existed ? "to open" : "to create", path);
    std::free(path);
    return VOSK_DB_FAILED;
  }
  QX_LOG(kTopic, 4, 0, "%s: Successfully %s key %s", fn,
         disposition == REG_CREATED_NEW_KEY ? "created" : "opened", path);
  int rc = VOSK_DB_OK;
  if (type == REG_DWORD) {
    DWORD v;
    std::memcpy(&v, data, 4);
    e = set_value(key, name, REG_DWORD, &v, 4);
    if (e == ERROR_SUCCESS)
      QX_LOG(kTopic, 4, 0, "%s: Successfully set (DWORD) key %s with value %d", fn, name, static_cast<int>(v));
  } else {
    const char* text = static_cast<const char*>(data);
    e = set_value(key, name, REG_SZ, text, static_cast<DWORD>(std::strlen(text) + 1));
    if (e == ERROR_SUCCESS)
      QX_LOG(kTopic, 4, 0, "%s: Successfully set (REG_SZ) key %s with value %.60s", fn, name, text);
  }
  if (e != ERROR_SUCCESS) {
    QX_LOG(kTopic, 2, static_cast<int>(e), "%s: Failed to set value for key %s", fn, name);
    rc = VOSK_DB_FAILED;
  }
  close_key(key);
  std::free(path);
  return rc;
}

int VoskDbGetValue(int place, const char* subkey, const char* value_name, DWORD type, DWORD* size, void* buffer) {
  static const char fn[] = "VoskDbGetValue";
  HKEY root = place_root(place);
  if (!root) return VOSK_DB_BAD_PLACE;
  char* path = place_path(place, subkey);
  if (!path) return VOSK_DB_NO_MEMORY;
  const char* name = name_or_default(value_name);
  QX_LOG(kTopic, 4, 0, "%s: Trying to open registry: %s", fn, path);
  HKEY key = nullptr;
  DWORD e = open_key(root, path, 0, KEY_READ, &key);
  if (e != ERROR_SUCCESS) {
    QX_LOG(kTopic, 2, static_cast<int>(e), "%s: Failed to open key %s", fn, path);
    std::free(path);
    return VOSK_DB_NO_KEY;
  }
  QX_LOG(kTopic, 4, 0, "%s: Successfully opened key %s", fn, path);
  // The value is read aside first, so that the buffer gets it only whole,
  // of the wanted type and, for a text, with its terminator. The query
  // decides first: a value too large for the buffer fails it (with the size
  // needed), whatever its type; the type is compared only after a query
  // that succeeded.
  DWORD stored_type = 0, stored_size = 0;
  std::vector<char> data;
  e = query_value(key, name, &stored_type, nullptr, &stored_size);
  if (e == ERROR_SUCCESS) {
    data.resize(stored_size);
    DWORD got = stored_size;
    e = query_value(key, name, &stored_type, data.data(), &got);
    data.resize(got);
    stored_size = got;
    if (e == ERROR_SUCCESS && stored_type == type && type == REG_SZ && (data.empty() || data.back() != '\0'))
      data.push_back('\0');
    DWORD room = size && buffer ? *size : 0;
    if (e == ERROR_SUCCESS && data.size() > room) {
      e = ERROR_MORE_DATA;
      stored_size = static_cast<DWORD>(data.size());
    }
  }
  int rc = VOSK_DB_OK;
  if (e != ERROR_SUCCESS) {
    QX_LOG(kTopic, 2, static_cast<int>(e), "%s: Failed to query value for key %s", fn, name);
    rc = VOSK_DB_FAILED;
  } else if (stored_type != type) {
    QX_LOG(kTopic, 2, 0, "%s: Key %s is wrong type", fn, name);
    rc = VOSK_DB_FAILED;
  } else if (type == REG_DWORD && data.size() != 4) {
    // A number stored with another size than 4 bytes would leave part of the
    // caller's value as it was (or overrun it): it is refused as unreadable.
    QX_LOG(kTopic, 2, 0, "%s: Key %s has a bad size %u", fn, name, static_cast<unsigned>(data.size()));
    rc = VOSK_DB_FAILED;
  } else if (!data.empty()) {
    std::memcpy(buffer, data.data(), data.size());
  }
  if (rc == VOSK_DB_OK && type == REG_DWORD) {
    DWORD v = 0;
    std::memcpy(&v, data.data(), 4);
    QX_LOG(kTopic, 4, 0, "%s: Successfully read (DWORD) key %s with value %d", fn, name, static_cast<int>(v));
  } else if (rc == VOSK_DB_OK && type == REG_SZ) {
    QX_LOG(kTopic, 4, 0, "%s: Successfully read (REG_SZ) key %s with value %.60s", fn, name,
           static_cast<const char*>(buffer));
  }
  // The value's size, or the size needed, whenever the query answered.
  if (size && (e == ERROR_SUCCESS || e == ERROR_MORE_DATA)) *size = stored_size;
  close_key(key);
  std::free(path);
  return rc;
}

int VoskDbGetString(int place, const char* subkey, const char* value_name, DWORD* size, char* buffer) {
  return VoskDbGetValue(place, subkey, value_name, REG_SZ, size, buffer);
}

int VoskDbSetString(int place, const char* subkey, const char* value_name, const char* text) {
  return VoskDbSetValue(place, subkey, value_name, REG_SZ, text);
}

int VoskDbSetDword(int place, const char* subkey, const char* value_name, DWORD value) {
  return VoskDbSetValue(place, subkey, value_name, REG_DWORD, &value);
}

int VoskDbGetDword(int place, const char* subkey, const char* value_name, DWORD* value) {
  DWORD size = sizeof *value;
  return VoskDbGetValue(place, subkey, value_name, REG_DWORD, &size, value);
}

int Vosk_recursive_reg_delete_key(HKEY parent, const char* name) {
  static const char fn[] = "Vosk_recursive_reg_delete_key";
  HKEY key = nullptr;
  DWORD e = open_key(parent, name, 0, KEY_ALL_ACCESS, &key);
  if (e != ERROR_SUCCESS) {
    QX_LOG(kDeleteTopic, 3, static_cast<int>(e), "%s: Failed to open key %s", fn, name);
    return -1;
  }
  // A deleted subkey's place is taken by the next one, so the index moves
  // on only past a subkey that could not be read or deleted. The walk ends
  // when no subkey is left at the index, however many there were.
  DWORD index = 0;
  for (;;) {
    char sub[261];
    DWORD chars = sizeof sub;
    e = enum_key(key, index, sub, &chars, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != ERROR_SUCCESS) {
      ++index;
      continue;
    }
    QX_LOG(kDeleteTopic, 5, 0, "%s: Found %s, erasing", fn, sub);
    if (Vosk_recursive_reg_delete_key(key, sub) != 0) ++index;
  }
  close_key(key);
  return delete_key(parent, name) == ERROR_SUCCESS ? 0 : -1;
}

int has_wildcard(const char* text) {
  if (!text) return 0;
  return std::strpbrk(text, "*?") ? 1 : 0;
}
