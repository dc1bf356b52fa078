// Type-library registration under HKCR\TypeLib and HKCR\Interface.
#include <cstdio>

#include "platform/com/com.h"
#include "platform/reg/reg.h"

namespace plat {

namespace {

// Writes and removes the registry keys that describe a type library and its interfaces.
// Registration builds a version key from the library id, writes the library's values under it,
// then adds one Interface key per type that points back to the library; removal deletes both
// trees. Each write goes through set_text, which creates the key if needed and stores the text
// with its NUL.
bool set_text(reg::HKEY root, const std::string& subkey, const char* name, const std::string& value) {
  reg::HKEY key = nullptr;
  if (reg::create_key(root, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS) return false;
  DWORD e = reg::set_value(key, name, reg::REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
  reg::close_key(key);
  return e == ERROR_SUCCESS;
}

std::string version_key(const com_type_library& lib) {
  char v[32];
  // Version parts are written in hexadecimal, so version 1.10 gets the key "1.a".
  std::snprintf(v, sizeof v, "%x.%x", lib.major, lib.minor);
  return "TypeLib\\" + guid_to_string(lib.libid) + "\\" + v;
}

}  // namespace

HRESULT com_register_type_library(const com_type_library& lib, const std::string& module_path) {
  std::string base = version_key(lib);
  // The part before the last slash: "/opt/app/ctl.so" gives "/opt/app", and a bare file name gives
  // an empty folder.
  std::string folder = module_path.substr(0, module_path.find_last_of('/') == std::string::npos
                                                 ? 0
                                                 : module_path.find_last_of('/'));
  // The chain stops at the first failed write, and ok then keeps the loop from writing interface
  // keys.
  bool ok = set_text(reg::HKEY_CLASSES_ROOT, base, nullptr, lib.helpstring) &&
            set_text(reg::HKEY_CLASSES_ROOT, base + "\\0\\win32", nullptr, module_path) &&
            set_text(reg::HKEY_CLASSES_ROOT, base + "\\FLAGS", nullptr, "0") &&
            set_text(reg::HKEY_CLASSES_ROOT, base + "\\HELPDIR", nullptr, folder);
  for (const auto* t : lib.types) {
    if (!ok) break;
    // Coclasses are not interfaces and get no key under Interface; the removal below skips them in
    // the same way.
    if (t->kind == com_type_kind::coclass) continue;
    std::string k = "Interface\\" + guid_to_string(t->guid);
    ok = set_text(reg::HKEY_CLASSES_ROOT, k, nullptr, t->name) &&
         set_text(reg::HKEY_CLASSES_ROOT, k + "\\TypeLib", nullptr, guid_to_string(lib.libid)) &&
         set_text(reg::HKEY_CLASSES_ROOT, k + "\\TypeLib", "Version", version_key(lib).substr(version_key(lib).rfind('\\') + 1));
  }
  return ok ? S_OK : REGDB_E_WRITEREGDB;
}

HRESULT com_unregister_type_library(const com_type_library& lib) {
  // Deletes at the level of the library id, above the version, so every registered version of it
  // goes.
  reg::delete_tree(reg::HKEY_CLASSES_ROOT, ("TypeLib\\" + guid_to_string(lib.libid)).c_str());
  for (const auto* t : lib.types) {
    if (t->kind == com_type_kind::coclass) continue;
    std::string k = "Interface\\" + guid_to_string(t->guid);
    // Results are not checked, so removing a library that was never registered also returns S_OK.
    reg::delete_tree(reg::HKEY_CLASSES_ROOT, k.c_str());
  }
  return S_OK;
}

}  // namespace plat
