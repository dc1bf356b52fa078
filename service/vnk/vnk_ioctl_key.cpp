/*
 * Looks up the signing key in the machine's registry, falling back to the built-in default when
 * the key or value cannot be opened or found.
 */
#include "service/vnk/vnk_ioctl_key.h"

#include <vector>

#include "platform/reg/reg.h"

std::string vnk_ioctl_key_read() {
  using namespace plat::reg;
  HKEY key = nullptr;
  if (open_key(HKEY_LOCAL_MACHINE, VNK_IOCTL_KEY_PATH, 0, KEY_QUERY_VALUE, &key) != 0)
    return VNK_DEFAULT_IOCTL_KEY;
  plat::DWORD type = 0, size = 0;
  plat::DWORD rc = query_value(key, VNK_IOCTL_KEY_VALUE, &type, nullptr, &size);
  std::string result;
  if (rc != 0) {
    result = VNK_DEFAULT_IOCTL_KEY;
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // One spare zero byte ends the text even when the stored string has no terminator of its own.
    std::vector<char> data(size + 1, '\0');
    plat::DWORD got = size;
    if (query_value(key, VNK_IOCTL_KEY_VALUE, &type, data.data(), &got) == 0) result.assign(data.data());
  }  // a value that is not a string gives no key, as the driver reads it
  close_key(key);
  return result;
}

const std::string& vnk_ioctl_key() {
  static const std::string key = vnk_ioctl_key_read();
  return key;
}
