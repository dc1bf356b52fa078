// The device store: SetupAPI's view of the machine's devices, kept in the
// registry. The setup tools create and remove nodes; a driver's PnP side
// (platform/ndis) watches them and initialises or halts adapters.
//
// Keys and values (all under HKEY_LOCAL_MACHINE):
// - A device node is SYSTEM\CurrentControlSet\Enum\ROOT\NET\NNNN (four
//   decimal digits; its instance id is "ROOT\NET\NNNN") with
//     HardwareID  REG_MULTI_SZ  the hardware ids, first the one installed;
//     Service     REG_SZ        the driver's service name ("vnk");
//     ConfigFlags REG_DWORD     bit 0x1 (CONFIGFLAG_DISABLED): disabled;
//     Driver      REG_SZ        "{4D36E972-E325-11CE-BFC1-08002BE10318}\NNNN",
//                               its driver key under Control\Class.
//   A node is complete once it has Driver: create_node writes it last, and
//   a node without it is not a device yet. A node registered by device
//   setup (register_node) also holds ClassGUID (the Net class GUID) and
//   Class ("Net"), and gets Service and Driver when its driver is installed.
// - The driver key is NET_CLASS_KEY\NNNN, that is
//   SYSTEM\CurrentControlSet\Control\Class\{4D36E972-...}\NNNN (four
//   decimal digits, the first free number); it holds
//     NetCfgInstanceId REG_SZ "{GUID}" (upper-case hex), the adapter's instance;
//     MatchingDeviceId REG_SZ the hardware id, lower-case;
//     DriverDesc       REG_SZ the description;
//   and the adapter's own parameters (linkup_on_start REG_DWORD,
//   VnkMacAddress REG_SZ, NetworkAddress REG_SZ, as the miniport reads them).
//
// What the driver does (platform/ndis start_device_watch): it enumerates the
// nodes whose Service equals its service name (letter case ignored) at start
// and again after every change notification of the Enum\ROOT\NET subtree. A
// complete, enabled node without an adapter gets one (the miniport's
// initialize runs with the driver key); an adapter whose node was disabled
// or deleted is halted. A node whose initialisation failed is tried again
// at the next change. Changing a driver key's parameters has no effect
// until the node is disabled and enabled again, as on Windows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes/wintypes.h"

namespace plat::devstore {

constexpr const char* ENUM_NET_KEY = "SYSTEM\\CurrentControlSet\\Enum\\ROOT\\NET";
constexpr const char* NET_CLASS_GUID = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* NET_CLASS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr DWORD CONFIGFLAG_DISABLED = 0x1;

struct device_node {
  std::string instance_id;  // "ROOT\NET\0000"
  std::vector<std::string> hardware_ids;
  std::string service;
  std::string driver;  // "{4D36E972-...}\NNNN", empty while incomplete
  bool disabled = false;
  // The driver key as a kernel registry path ("\Registry\Machine\SYSTEM\...").
  std::string driver_key_path() const;
  // The driver key's subkey number as text ("0007").
  std::string class_index() const;
};

// A value of the driver key.
struct param {
  std::string name;
  DWORD type = 0;    // REG_SZ or REG_DWORD
  std::string data;  // REG_SZ without its NUL; REG_DWORD as text of its decimal value
};

// Creates a node and its driver key; false when the registry refused.
// An empty instance_guid generates one.
bool create_node(const std::string& hardware_id, const std::string& service, const std::string& description,
                 const std::vector<param>& params, device_node* out, const std::string& instance_guid = "");
// The steps of a device install, for the SetupAPI stand-in:
// register_node makes a node with its hardware ids and no driver (not a
// device yet: no driver acts on it); create_driver_key makes the first free
// NNNN under NET_CLASS_KEY (its number into *index); attach_driver writes
// the node's Service and then its Driver ("{4D36E972-...}\index"), which
// completes it. Write the driver key's values before attach_driver.
bool register_node(const std::vector<std::string>& hardware_ids, std::string* instance_id);
bool create_driver_key(std::string* index);
bool attach_driver(const std::string& instance_id, const std::string& service, const std::string& index);
// One node by instance id (letter case ignored); false when there is none.
bool find_node(const std::string& instance_id, device_node* out);
// Sets or clears CONFIGFLAG_DISABLED.
bool set_disabled(const std::string& instance_id, bool disabled);
// Deletes the node and its driver key.
bool remove_node(const std::string& instance_id);
// Every node under Enum\ROOT\NET, in index order.
std::vector<device_node> list_nodes();

// Runs `changed` on a thread of its own once at start and after every
// change of the Enum\ROOT\NET subtree (changes that come together may give
// one call). The watch is armed before each call, so no change is missed.
class Watch {
 public:
  explicit Watch(std::function<void()> changed);
  ~Watch();  // stops the thread; a running call finishes first
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  bool running() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace plat::devstore
