/*
 * Stores network devices as pairs of registry keys: a node under ENUM_NET_KEY and a driver key
 * under NET_CLASS_KEY, joined by the node's Driver value. create_node builds the pair in one call,
 * while register_node, create_driver_key and attach_driver do it in that order as separate steps.
 * Nothing is cached: list_nodes reads the registry afresh on each call, and find_node and
 * remove_node build on it. Watch runs a thread that reports changes under ENUM_NET_KEY, so that
 * its owner can list the nodes again.
 */
#include "platform/devstore/devstore.h"

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "platform/base/multisz.h"
#include "platform/base/text.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"

namespace plat::devstore {
namespace {

using namespace plat::reg;

// Asks for the size first and then for the data. The result keeps the NULs as stored:
// multisz::split takes it that way for lists, and strip_nul cuts it for single strings. A missing
// value and one of another type both give an empty string.
std::string read_sz(HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  if (query_value(key, name, &type, nullptr, &size) != ERROR_SUCCESS || (type != REG_SZ && type != REG_MULTI_SZ))
    return {};
  std::string data(size, '\0');
  if (query_value(key, name, &type, data.data(), &size) != ERROR_SUCCESS) return {};
  data.resize(size);
  return data;
}

std::string strip_nul(std::string s) {
  std::size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

std::vector<std::string> subkeys(HKEY key) {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD n = sizeof name;
    if (enum_key(key, i, name, &n, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, n);
  }
  return out;
}

// The first four-digit number that is no subkey of `path`, created.
bool create_numbered(const char* path, std::string* number, HKEY* result) {
  Key parent;
  if (create_key(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &parent.h, nullptr) != ERROR_SUCCESS) return false;
  // create_key opens an existing key as well as making a new one, and only the disposition tells
  // which. Trying to create each number, rather than looking for a free one first, leaves no gap
  // in which another process could take it. With 0000 and 0002 present, 0001 is created.
  for (int i = 0; i < 10000; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "%04d", i);
    DWORD disposition = 0;
    HKEY k = nullptr;
    if (create_key(parent.h, name, 0, KEY_ALL_ACCESS, &k, &disposition) != ERROR_SUCCESS) return false;
    if (disposition == REG_CREATED_NEW_KEY) {
      *number = name;
      *result = k;
      return true;
    }
    close_key(k);
  }
  return false;
}

// Forms a random version 4 GUID: the third group starts with 4, and the top two bits of the fourth
// are 10. With v[1] = 0x12345678 the middle groups are 1234-4678, and v[2] = 0xFEDCBA98 gives
// BEDC-BA98.
std::string make_guid() {
  std::random_device rd;
  unsigned v[4] = {rd(), rd(), rd(), rd()};
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%04X%08X}", v[0], v[1] >> 16, (v[1] & 0x0FFF) | 0x4000,
                (v[2] >> 16 & 0x3FFF) | 0x8000, v[2] & 0xFFFF, v[3]);
  return text;
}

// The size passed on counts the terminating NUL, which is part of REG_SZ data.
DWORD set_sz(HKEY key, const char* name, const std::string& text) {
  return set_value(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

}  // namespace

std::string device_node::driver_key_path() const {
  if (driver.empty()) return {};
  return "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver;
}

// An empty driver has no backslash and gives an empty index, which remove_node takes to mean that
// there is no driver key to delete.
std::string device_node::class_index() const {
  std::size_t slash = driver.find_last_of('\\');
  return slash == std::string::npos ? std::string() : driver.substr(slash + 1);
}

bool create_node(const std::string& hardware_id, const std::string& service, const std::string& description,
                 const std::vector<param>& params, device_node* out, const std::string& instance_guid) {
  std::string index;
  Key cls;
  if (!create_numbered(NET_CLASS_KEY, &index, &cls.h)) return false;
  std::string lower = hardware_id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The driver key is filled before the node exists, because a driver that watches the nodes may
  // read it as soon as Driver is written.
  bool ok = set_sz(cls.h, "NetCfgInstanceId", instance_guid.empty() ? make_guid() : instance_guid) == ERROR_SUCCESS &&
            set_sz(cls.h, "MatchingDeviceId", lower) == ERROR_SUCCESS &&
            set_sz(cls.h, "DriverDesc", description) == ERROR_SUCCESS;
  for (const param& p : params) {
    if (!ok) break;
    if (p.type == REG_DWORD) {
      // strtoul turns text that does not start with a number into 0, so such a parameter is stored
      // as 0 and not refused.
      DWORD v = static_cast<DWORD>(std::strtoul(p.data.c_str(), nullptr, 10));
      ok = set_value(cls.h, p.name.c_str(), REG_DWORD, &v, 4) == ERROR_SUCCESS;
    } else {
      ok = set_sz(cls.h, p.name.c_str(), p.data) == ERROR_SUCCESS;
    }
  }
  std::string number;
  Key node;
  if (ok) ok = create_numbered(ENUM_NET_KEY, &number, &node.h);
  device_node d;
  if (ok) {
    d.instance_id = "ROOT\\NET\\" + number;
    d.hardware_ids = {hardware_id};
    d.service = service;
    d.driver = std::string(NET_CLASS_GUID) + "\\" + index;
    std::string multi = multisz::join({hardware_id});
    DWORD flags = 0;
    ok = set_value(node.h, "HardwareID", REG_MULTI_SZ, multi.data(), static_cast<DWORD>(multi.size())) ==
             ERROR_SUCCESS &&
         set_sz(node.h, "Service", service) == ERROR_SUCCESS &&
         set_value(node.h, "ConfigFlags", REG_DWORD, &flags, 4) == ERROR_SUCCESS &&
         set_sz(node.h, "Driver", d.driver) == ERROR_SUCCESS;
  }
  // Takes back what was made so far. An empty number means that the node key was never created, so
  // only the driver key has to go.
  if (!ok) {
    Key parent;
    if (open_key(HKEY_LOCAL_MACHINE, NET_CLASS_KEY, 0, KEY_ALL_ACCESS, &parent.h) == ERROR_SUCCESS)
      delete_tree(parent.h, index.c_str());
    if (!number.empty() && open_key(HKEY_LOCAL_MACHINE, ENUM_NET_KEY, 0, KEY_ALL_ACCESS, &node.h) == ERROR_SUCCESS)
      delete_tree(node.h, number.c_str());
    return false;
  }
  if (out) *out = d;
  return true;
}

std::vector<device_node> list_nodes() {
  std::vector<device_node> out;
  Key parent;
  if (open_key(HKEY_LOCAL_MACHINE, ENUM_NET_KEY, 0, KEY_READ, &parent.h) != ERROR_SUCCESS) return out;
  for (const std::string& name : subkeys(parent.h)) {
    Key node;
    // A node that was deleted after the names were read is skipped and does not end the listing.
    if (open_key(parent.h, name.c_str(), 0, KEY_READ, &node.h) != ERROR_SUCCESS) continue;
    device_node d;
    d.instance_id = "ROOT\\NET\\" + name;
    d.hardware_ids = multisz::split(read_sz(node.h, "HardwareID"));
    d.service = strip_nul(read_sz(node.h, "Service"));
    d.driver = strip_nul(read_sz(node.h, "Driver"));
    DWORD flags = 0, type = 0, size = 4;
    if (query_value(node.h, "ConfigFlags", &type, &flags, &size) == ERROR_SUCCESS && type == REG_DWORD)
      d.disabled = (flags & CONFIGFLAG_DISABLED) != 0;
    out.push_back(d);
  }
  return out;
}

namespace {
// Takes the part after the prefix, so ROOT\NET\0007 gives 0007. A further backslash is refused, so
// the result names a direct child of ENUM_NET_KEY and not a deeper key.
bool node_number(const std::string& instance_id, std::string* number) {
  static const std::string prefix = "ROOT\\NET\\";
  if (!plat::text::istarts_with(instance_id, prefix)) return false;
  *number = instance_id.substr(prefix.size());
  return !number->empty() && number->find('\\') == std::string::npos;
}
}  // namespace

bool set_disabled(const std::string& instance_id, bool disabled) {
  std::string number;
  if (!node_number(instance_id, &number)) return false;
  Key node;
  if (open_key(HKEY_LOCAL_MACHINE, (std::string(ENUM_NET_KEY) + "\\" + number).c_str(), 0, KEY_ALL_ACCESS,
               &node.h) != ERROR_SUCCESS)
    return false;
  DWORD flags = 0, type = 0, size = 4;
  query_value(node.h, "ConfigFlags", &type, &flags, &size);
  // Only this one bit changes; the other flags keep their stored values, and a node without the
  // value starts from 0.
  flags = disabled ? (flags | CONFIGFLAG_DISABLED) : (flags & ~CONFIGFLAG_DISABLED);
  return set_value(node.h, "ConfigFlags", REG_DWORD, &flags, 4) == ERROR_SUCCESS;
}

bool remove_node(const std::string& instance_id) {
  std::string number;
  if (!node_number(instance_id, &number)) return false;
  // The node has to be read before it is deleted, since its Driver value is the only link to the
  // driver key.
  device_node found;
  if (!find_node(instance_id, &found)) return false;
  Key parent;
  if (open_key(HKEY_LOCAL_MACHINE, ENUM_NET_KEY, 0, KEY_ALL_ACCESS, &parent.h) != ERROR_SUCCESS ||
      delete_tree(parent.h, number.c_str()) != ERROR_SUCCESS)
    return false;
  std::string index = found.class_index();
  Key cls;
  if (!index.empty() && open_key(HKEY_LOCAL_MACHINE, NET_CLASS_KEY, 0, KEY_ALL_ACCESS, &cls.h) == ERROR_SUCCESS)
    delete_tree(cls.h, index.c_str());
  return true;
}

bool register_node(const std::vector<std::string>& hardware_ids, std::string* instance_id) {
  std::string number;
  Key node;
  if (hardware_ids.empty() || !create_numbered(ENUM_NET_KEY, &number, &node.h)) return false;
  std::string multi = multisz::join(hardware_ids);
  DWORD flags = 0;
  bool ok = set_value(node.h, "HardwareID", REG_MULTI_SZ, multi.data(), static_cast<DWORD>(multi.size())) ==
                ERROR_SUCCESS &&
            set_sz(node.h, "ClassGUID", NET_CLASS_GUID) == ERROR_SUCCESS && set_sz(node.h, "Class", "Net") == ERROR_SUCCESS &&
            set_value(node.h, "ConfigFlags", REG_DWORD, &flags, 4) == ERROR_SUCCESS;
  if (!ok) {
    Key parent;
    if (open_key(HKEY_LOCAL_MACHINE, ENUM_NET_KEY, 0, KEY_ALL_ACCESS, &parent.h) == ERROR_SUCCESS)
      delete_tree(parent.h, number.c_str());
    return false;
  }
  *instance_id = "ROOT\\NET\\" + number;
  return true;
}

bool create_driver_key(std::string* index) {
  Key cls;
  return create_numbered(NET_CLASS_KEY, index, &cls.h);
}

bool attach_driver(const std::string& instance_id, const std::string& service, const std::string& index) {
  std::string number;
  if (!node_number(instance_id, &number)) return false;
  Key node;
  if (open_key(HKEY_LOCAL_MACHINE, (std::string(ENUM_NET_KEY) + "\\" + number).c_str(), 0, KEY_ALL_ACCESS,
               &node.h) != ERROR_SUCCESS)
    return false;
  return set_sz(node.h, "Service", service) == ERROR_SUCCESS &&
         set_sz(node.h, "Driver", std::string(NET_CLASS_GUID) + "\\" + index) == ERROR_SUCCESS;
}

bool find_node(const std::string& instance_id, device_node* out) {
  for (const device_node& d : list_nodes())
    if (plat::text::iequals(d.instance_id, instance_id)) {
      if (out) *out = d;
      return true;
    }
  return false;
}

struct Watch::State {
  std::function<void()> changed;
  HANDLE stop = nullptr;
  std::atomic<bool> ok{false};
  std::thread thread;
};

Watch::Watch(std::function<void()> changed) : s_(new State) {
  s_->changed = std::move(changed);
  s_->stop = create_event(nullptr, TRUE, FALSE, nullptr);
  Key root;
  if (!s_->stop ||
      create_key(HKEY_LOCAL_MACHINE, ENUM_NET_KEY, 0, KEY_ALL_ACCESS, &root.h, nullptr) != ERROR_SUCCESS)
    return;
  // Set before the thread starts, so that a failure the thread records is not overwritten.
  s_->ok = true;
  // The thread holds a plain pointer; the destructor joins the thread before State is freed.
  State* s = s_.get();
  s->thread = std::thread([s] {
    Key key;
    if (open_key(HKEY_LOCAL_MACHINE, ENUM_NET_KEY, 0, KEY_READ | KEY_NOTIFY, &key.h) != ERROR_SUCCESS) {
      s->ok = false;
      return;
    }
    // Each round arms a new event and then runs the callback. A change during the callback sets
    // that event, so the wait below returns at once and the callback runs again.
    for (;;) {
      HANDLE ev = create_event(nullptr, TRUE, FALSE, nullptr);
      if (!ev || notify_change(key.h, true, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, ev, true) !=
                     ERROR_SUCCESS) {
        if (ev) close_handle(ev);
        s->ok = false;
        return;
      }
      s->changed();
      HANDLE both[2] = {s->stop, ev};
      DWORD w = wait_for_multiple(2, both, FALSE, INFINITE);
      close_handle(ev);
      // With both events set, the lower index is reported and the thread stops; a failed wait ends
      // it too.
      if (w != WAIT_OBJECT_0 + 1) return;
    }
  });
}

// Joins the watching thread, so it must not run from inside the callback. The stop event is closed
// only after the join, because the thread waits on it.
Watch::~Watch() {
  if (s_->stop) set_event(s_->stop);
  if (s_->thread.joinable()) s_->thread.join();
  if (s_->stop) close_handle(s_->stop);
}

bool Watch::running() const { return s_->ok; }

}  // namespace plat::devstore
