/*
 * Drives one lease configuration through its life on the virtual adapter: allocate records it,
 * apply hands it to the driver in one binary block and arms three one-shot timers, and the poll or
 * the time-out then reports the result. Contexts are reference-counted: creation holds one
 * reference, which release gives up, and an armed timer holds another, marked by its flag bit. The
 * manager g keeps the settings and the set of live contexts, so vnk_cfgmgr_init has to succeed
 * before allocate, apply or release will work. A context's lock is recursive because functions
 * holding it call others that take it again; the table's lock is not, and must not be held while a
 * reference is dropped.
 */
#include "service/lease/vnk_cfgmgr.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/devstore/devstore.h"
#include "platform/iphlp/iphlp.h"
#include "platform/reg/reg.h"
#include "service/ifinfo/zqii.h"
#include "service/lease/hl_error.h"
#include "service/lease/hl_utils.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"
#include "service/vnk/vnk_inst_util.h"
#include "service/vnk/vnk_traffic.h"
#include "service/wmi/wmi_utils.h"

namespace bytes = plat::bytes;
namespace reg = plat::reg;
namespace iphlp = plat::iphlp;
using plat::DWORD;
using plat::ULONG;

// One configuration and its progress. Addresses in config are in host order and are converted with
// htonl where the system calls need it.
struct vnk_cfg_cxt {
  // Starts at 1 for the creation reference; the context is deleted when cxt_drop brings it to 0.
  int refs = 1;
  std::recursive_mutex lock;
  std::uint32_t flags = 0;
  bool completed = false;  // the callback ran (or is running)
  bool released = false;   // vnk_cfgmgr_release ran: its creation reference is gone
  vnk_if_config config{};
  std::uint8_t next_hop_mac[6] = {};
  // Zero until the driver reserves an adapter and returns its id; later driver calls and packet
  // injection send this id.
  std::uint8_t adapter_id[VNK_ADAPTER_ID_SIZE] = {};
  // Empty until the driver has reserved an adapter, which release_do uses to tell whether there
  // are adapter settings to undo.
  char short_name[32] = {};
  int if_index = -1;
  // Forward slot number; valid slots are above 0, so 0 means none.
  int fwd_slot = 0;
  vnk_cfgmgr_cb callback = nullptr;
  void* argument = nullptr;
};

namespace {

constexpr const char* kTopic = "vnk";
constexpr std::int64_t kFirstPollMs = 1750;
constexpr int kResultNoAdapter = -200;
// Indexed by product id, in the same order as kHardwareIds. The range checks elsewhere use the
// literals 2 and 3, so a new product means changing those as well.
constexpr const char* kProductNames[] = {"Farlink", "Morvane", "Tessaly"};
constexpr const char* kHardwareIds[] = {"zq_flvnk", "zq_vnk", "zq_tsvnk"};

// Settings shared by all contexts. The table is created by init and deleted by fini, and is null
// outside that span; product is -1 then.
struct manager {
  bool initialised = false;
  int timeout_s = 0;
  int poll_ms = 0;
  int traps = 0;
  int product = -1;
  std::set<vnk_cfg_cxt*>* table = nullptr;
  std::mutex table_lock;
};
manager g;
T_env* g_env = nullptr;

void cxt_hold(vnk_cfg_cxt* c) {
  std::lock_guard<std::recursive_mutex> l(c->lock);
  ++c->refs;
}

// Gives up one reference and deletes the context with the last one. The caller must not touch c
// afterwards unless it holds another reference.
void cxt_drop(vnk_cfg_cxt* c) {
  int left;
  {
    // This scope ends before the delete because the mutex is a member of the object being freed.
    std::lock_guard<std::recursive_mutex> l(c->lock);
    left = --c->refs;
  }
  if (left > 0) return;
  {
    std::lock_guard<std::mutex> l(g.table_lock);
    // The table may already be gone: a context still referenced by another holder can outlive
    // vnk_cfgmgr_fini.
    if (g.table) g.table->erase(c);
  }
  delete c;
}

int timer_poll(void* argument);
int timer_timeout(void* argument);
int timer_half(void* argument);

// Deschedules the timers of the mask (1 time-out, 2 poll, 4 forward poll;
// the half time-out always), each dropping the reference its timer held.
void clean_timers(vnk_cfg_cxt* c, unsigned mask) {
  // References are counted here and dropped after the lock is released, since the last drop frees
  // the context together with its lock.
  int drops = 0;
  {
    std::lock_guard<std::recursive_mutex> l(c->lock);
    if ((mask & 1) && (c->flags & VNK_CFG_TIMEOUT_ARMED)) {
      T_event_env_desched(g_env, timer_timeout, c);
      c->flags &= ~VNK_CFG_TIMEOUT_ARMED;
      ++drops;
    }
    if (c->flags & VNK_CFG_HALF_ARMED) {
      T_event_env_desched(g_env, timer_half, c);
      c->flags &= ~VNK_CFG_HALF_ARMED;
      ++drops;
    }
    if ((mask & 2) && (c->flags & VNK_CFG_POLL_ARMED)) {
      T_event_env_desched(g_env, timer_poll, c);
      c->flags &= ~VNK_CFG_POLL_ARMED;
      ++drops;
    }
    if ((mask & 4) && (c->flags & VNK_CFG_FWD_POLL)) c->flags &= ~VNK_CFG_FWD_POLL;
  }
  while (drops--) cxt_drop(c);
}

// Schedules a one-shot timer and records it as a flag plus a reference. The caller must hold the
// context's lock, as flags and refs are changed directly. An armed timer is left as it is, and a
// failed schedule changes neither field, so the flag and the reference stay in step.
bool arm(vnk_cfg_cxt* c, std::uint32_t flag, std::int64_t ms, T_timer_cb cb) {
  if (c->flags & flag) return true;
  if (!T_event_env_sched(g_env, ms, cb, c)) return false;
  c->flags |= flag;
  ++c->refs;
  return true;
}

// Calls the callback once: the first of poll and time-out wins.
void complete(vnk_cfg_cxt* c, int result) {
  {
    std::lock_guard<std::recursive_mutex> l(c->lock);
    if (c->completed) return;
    // Set before the callback runs, so a second caller returns early; release_do sets it too,
    // which silences a poll or time-out that comes later.
    c->completed = true;
  }
  // The extra reference keeps c valid for clean_timers even if the callback releases the
  // configuration. The callback runs without the context's lock held by this function.
  cxt_hold(c);
  if (c->callback) c->callback(result, c->argument);
  clean_timers(c, result == 0 ? 2u | 1u : 7u);
  cxt_drop(c);
}

// Parses the number after the three-character prefix of an adapter name: "vnk12" gives 12. A name
// shorter than four characters, trailing text such as "vnk12a", or a number outside 0 to 9999
// gives -1. The upper limit matches the four-digit registry subkey built from the number.
int instance_of(const char* short_name) {
  if (std::strlen(short_name) < 4) return -1;
  char* end = nullptr;
  long n = std::strtol(short_name + 3, &end, 10);
  return *end == '\0' && n >= 0 && n <= 9999 ? static_cast<int>(n) : -1;
}

// The adapter's OS interface index from the adapter list: its
// NetCfgInstanceId is the adapter name. -1 when not found.
int find_os_index(const vnk_cfg_cxt* c) {
  static const char fn[] = "vnk_cfgmgr_find_os_index";
  int instance = instance_of(c->short_name);
  char* guid = instance < 0 ? nullptr : vnk_cfgmgr_get_net_cfg_instance_id(instance);
  if (!guid) return -1;
  ULONG size = 0;
  std::vector<unsigned char> buf;
  // The first call has no buffer and is expected to fail with the overflow code, which is how the
  // needed size is learned; the second call fills a buffer of that size.
  DWORD rc = iphlp::get_adapters_info(nullptr, &size);
  int index = -1;
  if (rc == plat::ERROR_BUFFER_OVERFLOW) {
    buf.resize(size);
    auto* info = reinterpret_cast<iphlp::IP_ADAPTER_INFO*>(buf.data());
    if (iphlp::get_adapters_info(info, &size) == 0)
      for (auto* a = info; a; a = a->Next)
        if (strcasecmp(a->AdapterName, guid) == 0) {
          QX_LOG(kTopic, QX_COMMON, 0, "%s: found VNK!", fn);
          index = static_cast<int>(a->Index);
          break;
        }
  }
  if (index < 0) QX_LOG(kTopic, QX_RARE, -1, "%s: Failed to find VNK OS interface number", fn);
  // The id was allocated by vnk_cfgmgr_get_net_cfg_instance_id and belongs to this function.
  std::free(guid);
  return index;
}

// Deletes every address of the adapter's interface.
bool delete_adapter_addresses(int os_index) {
  ULONG size = 0;
  if (iphlp::get_adapters_info(nullptr, &size) != plat::ERROR_BUFFER_OVERFLOW) return false;
  std::vector<unsigned char> buf(size);
  auto* info = reinterpret_cast<iphlp::IP_ADAPTER_INFO*>(buf.data());
  if (iphlp::get_adapters_info(info, &size) != 0) return false;
  // One failed deletion makes the result false, but the remaining addresses are still tried. An
  // index that matches no adapter leaves the result true.
  bool ok = true;
  for (auto* a = info; a; a = a->Next) {
    if (static_cast<int>(a->Index) != os_index) continue;
    for (auto* s = &a->IpAddressList; s; s = s->Next)
      if (s->Context && iphlp::delete_ip_address(s->Context) != 0) ok = false;
  }
  return ok;
}

// The DNS and WINS servers of the adapter, through the WMI layer so that
// the resolver file follows the registry values.
bool set_dns_and_wins(const vnk_cfg_cxt* c, bool empty) {
  static const char fn[] = "vnk_cfgmgr_set_dns_and_wins_registry";
  int instance = instance_of(c->short_name);
  if (instance < 0) return false;
  // With empty set, this list stays empty and the same two calls below clear the adapter's servers
  // instead of setting them.
  std::vector<std::string> dns;
  std::string wins[2];
  if (!empty) {
    // The count is clamped to the array size, so an oversized count cannot read past config.dns.
    int n = c->config.dns_count > VNK_IF_MAX_SERVERS ? VNK_IF_MAX_SERVERS : c->config.dns_count;
    QX_LOG(kTopic, QX_COMMON, 0, "%s: DNS Count = %d (Max is: 5)", fn, n);
    for (int i = 0; i < n; ++i) dns.push_back(hl_utils_dotted(c->config.dns[i]));
    int w = c->config.wins_count;
    QX_LOG(kTopic, QX_COMMON, 0, "%s: WINS Count = %d (Max is: 2)", fn, w > 2 ? 2 : w);
    if (w >= 1) wins[0] = hl_utils_dotted(c->config.wins[0]);
    if (w >= 2) wins[1] = hl_utils_dotted(c->config.wins[1]);
  }
  // The pointers refer into the strings of dns, so they are collected once that vector is
  // complete; growing it afterwards could move the strings and leave the pointers dangling.
  std::vector<const char*> ptrs;
  for (const std::string& s : dns) ptrs.push_back(s.c_str());
  bool ok = true;
  if (wmi_set_static_dns_do(instance, static_cast<int>(ptrs.size()), ptrs.data(), 0) != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: Failed to set NameServer (DNS Servers)", fn);
    ok = false;
  }
  // WINS is attempted even when DNS failed, so one failure does not hold back the other setting;
  // either one makes the result false.
  if (wmi_set_static_wins_do(instance, wins[0].c_str(), wins[1].c_str(), 0) != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: Failed to set NameServerList (WINS Servers)", fn);
    ok = false;
  }
  return ok;
}

// Assigns the leased address without DHCP. The old addresses are removed first, then the address
// is added and the servers are set. Returns -1 when the interface index is not found, the address
// cannot be added or a server setting fails.
int set_static_ip_assignment(vnk_cfg_cxt* c) {
  static const char fn[] = "vnk_cfgmgr_set_static_ip_assignment";
  int index = find_os_index(c);
  if (index < 0) return -1;
  delete_adapter_addresses(index);
  ULONG context = 0, instance = 0;
  DWORD rc = iphlp::add_ip_address(htonl(c->config.address), htonl(c->config.mask), static_cast<DWORD>(index),
                                   &context, &instance);
  // An address that is already present counts as success, since the adapter then has what was
  // wanted.
  if (rc != 0 && rc != plat::ERROR_OBJECT_ALREADY_EXISTS) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: AddIPAddress call failed with %d\n", fn, static_cast<int>(rc));
    return -1;
  }
  QX_LOG(kTopic, QX_COMMON, 0, "%s: assigned %s statically", fn, hl_utils_dotted(c->config.address).c_str());
  return set_dns_and_wins(c, false) ? 0 : -1;
}

void clean_static_ip_assignment(vnk_cfg_cxt* c) {
  int index = find_os_index(c);
  if (index >= 0) delete_adapter_addresses(index);
  set_dns_and_wins(c, true);
}

// The ioctl carries an 8-byte little-endian pointer to the block, not the block itself. The
// driver's answer is read from the same block afterwards, so the block must stay alive and in
// place across the call.
int send_kern_cfg(std::uint8_t* block) {
  std::uint8_t slot[8];
  bytes::put_le64(slot, vnk_user_pointer(block));
  return zqioctl(VNK_IOCTL_UPDATE_KERN_CFG, slot);
}

int enable_vnk() {
  static const char fn[] = "vnk_cfgmgr_enable_vnk";
  QX_LOG(kTopic, QX_COMMON, 0, "%s: Trying to enable VNK", fn);
  const char* hw = vnk_cfgmgr_hardware_id(g.product);
  if (!hw) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: Unknown VNK product", fn);
    return -1;
  }
  if (vnk_util_change_dev_state(hw, VNK_DEV_STATE_ENABLE) != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: Failed to enable VNK", fn);
    return -1;
  }
  QX_LOG(kTopic, QX_COMMON, 0, "%s: VNK is enabled", fn);
  return 0;
}

// Builds the configuration block for the mode bits in level, sends it and reads the driver's
// answer back out of it. Parts whose bit is not set stay zero. Context fields change only after
// the driver reports success. Callers hold the context's lock.
int update_kernel(vnk_cfg_cxt* c, std::uint32_t level) {
  static const char fn[] = "vnk_cfgmgr_update_kernel";
  std::vector<std::uint8_t> block(VNK_KERN_CFG_SIZE, 0);
  std::uint8_t* b = block.data();
  if (level & VNK_KMODE_DHCP) vnk_cfgmgr_encode_if_config(&c->config, b + VNK_KCFG_IF_CONFIG);
  if (level & VNK_KMODE_ARP) {
    if (!c->config.address) {
      QX_LOG(kTopic, QX_RARE, -1, "%s: no assigned ip ?!", fn);
      return -1;
    }
    std::memcpy(b + VNK_KCFG_NEXT_HOP_MAC, c->next_hop_mac, 6);
    // Without the DHCP bit the interface part was not encoded, so the address alone is written at
    // its start, where the encoder would have put it. A next-hop update takes this path.
    if (!(level & VNK_KMODE_DHCP)) bytes::put_le32(b + VNK_KCFG_IF_CONFIG, c->config.address);
  }
  if (level & VNK_KMODE_FORWARD) {
    if (vnk_traffic_fwd_init_data(c->fwd_slot, b + VNK_KCFG_KFORWARD) != 0) return -1;
    QX_LOG(kTopic, QX_COMMON, 0, "%s: packet forward handle %d, prefix to reserve %d", fn, c->fwd_slot,
           static_cast<int>(bytes::le32(b + VNK_KCFG_KFORWARD + 4)));
  }
  std::memcpy(b + VNK_KCFG_ADAPTER_ID, c->adapter_id, VNK_ADAPTER_ID_SIZE);
  bytes::put_le32(b + VNK_KCFG_PRODUCT, static_cast<std::uint32_t>(g.product));
  bytes::put_le32(b + VNK_KCFG_MODE, level);
  // The result is preset to -1, so a block that comes back with no result written counts as a
  // failure.
  bytes::put_le32(b + VNK_KCFG_RESULT, static_cast<std::uint32_t>(-1));
  if (send_kern_cfg(b) != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to send ioctl", fn);
    return -1;
  }
  auto result = [b] { return static_cast<std::int32_t>(bytes::le32(b + VNK_KCFG_RESULT)); };
  // One retry: if the driver found no adapter instance, the device is enabled and the same block
  // sent again, with the result reset so that the old -200 is not read as the new answer. If
  // enabling fails, -200 remains and the check below rejects it.
  if (result() == kResultNoAdapter) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: Failed to obtain vnk instance. VNK might be disabled", fn);
    if (enable_vnk() == 0) {
      QX_LOG(kTopic, QX_COMMON, 0, "%s: VNK is enabled, trying again", fn);
      bytes::put_le32(b + VNK_KCFG_RESULT, static_cast<std::uint32_t>(-1));
      if (send_kern_cfg(b) != 0) {
        QX_LOG(kTopic, QX_RARE, -1, "%s: failed to send ioctl (2nd try)", fn);
        return -1;
      }
    }
  }
  if (result() < 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: kernel failed to complete the command (%d) ", fn, result());
    return -1;
  }
  if (level & VNK_KMODE_DHCP) c->flags |= VNK_CFG_DHCP_SET;
  if (level & VNK_KMODE_RESERVE) {
    std::memcpy(c->adapter_id, b + VNK_KCFG_ADAPTER_ID, VNK_ADAPTER_ID_SIZE);
    // The name field in the block is 32 bytes (1390 to 1422). At most 31 are copied and the
    // terminator is set by hand, so a name that fills the field is still a valid string.
    std::memcpy(c->short_name, b + VNK_KCFG_SHORT_NAME, sizeof c->short_name - 1);
    c->short_name[sizeof c->short_name - 1] = '\0';
    QX_LOG(kTopic, QX_COMMON, 0, "%s: kernel allocated %s", fn, c->short_name);
  }
  return 0;
}

int clear_kern_state(vnk_cfg_cxt* c) {
  std::uint8_t id[VNK_ADAPTER_ID_SIZE];
  // The ioctl gets a copy of the id, so anything written to its argument does not reach the
  // context.
  std::memcpy(id, c->adapter_id, sizeof id);
  return zqioctl(VNK_IOCTL_RESET_STATE, id);
}

struct poll_match {
  std::uint32_t address;  // network order
  int index;
};

// Interface-walk callback: 1 continues, 0 stops on the first record with the wanted address. The
// index is therefore valid only when the walk itself returns 0.
int match_address(const unsigned char* record, void* argument) {
  auto* m = static_cast<poll_match*>(argument);
  zqii_if_record r;
  zqii_record_decode(record, &r);
  if (r.address != m->address) return 1;
  m->index = static_cast<int>(r.index);
  return 0;
}

// Looks for the leased address in the interface list. If it is there, the configuration completes
// with 0; if not, the timer schedules itself again after poll_ms. It does not tell a DHCP address
// from one assigned statically, so both routes end here.
int timer_poll(void* argument) {
  static const char fn[] = "vnk_cfgmgr_if_change_notification";
  auto* c = static_cast<vnk_cfg_cxt*>(argument);
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> l(c->lock);
    c->flags &= ~VNK_CFG_POLL_ARMED;  // this timer's reference is ours now
    if (c->flags & VNK_CFG_TIMED_OUT) {
      QX_LOG(kTopic, QX_COMMON, 0, "%s: time out callback run already - cleanup not nessecary", fn);
    } else {
      poll_match m{htonl(c->config.address), -1};
      if (hl_utils_iterate_interface_list(match_address, &m) == 0) {
        c->if_index = m.index;
        QX_LOG(kTopic, QX_COMMON, 0, "%s: adapter %s is up (ip = %x index = 0x%x)", fn, c->short_name,
               c->config.address, static_cast<unsigned>(m.index));
        QX_LOG(kTopic, QX_COMMON, 0, "%s: found adapter with our config", fn);
        found = true;
      } else {
        QX_LOG(kTopic, QX_COMMON + 2, 0, "%s: not ready", fn);
        // Rescheduling hands the reference over to the new timer, so refs is not raised here. If
        // scheduling fails, the reference is dropped below and the time-out is left to report the
        // result.
        if (!c->completed && T_event_env_sched(g_env, g.poll_ms, timer_poll, c)) {
          c->flags |= VNK_CFG_POLL_ARMED;
          return 0;  // the reference goes with the timer
        }
      }
    }
  }
  // Called after the lock scope has closed, so the caller's callback does not run under the
  // context's lock.
  if (found) complete(c, 0);
  cxt_drop(c);
  return 0;
}

// Gives up waiting. The flag stops a later poll from searching, and the error code is set before
// complete so that the callback can already read it.
int timer_timeout(void* argument) {
  auto* c = static_cast<vnk_cfg_cxt*>(argument);
  {
    std::lock_guard<std::recursive_mutex> l(c->lock);
    // The armed bit is cleared first because this timer has fired and its reference is dropped at
    // the end; with the bit still set, clean_timers would drop that reference a second time.
    c->flags &= ~VNK_CFG_TIMEOUT_ARMED;
    c->flags |= VNK_CFG_TIMED_OUT;
  }
  QX_LOG(kTopic, QX_RARE, -1, "%s: configuration of %s timed out", "vnk_cfgmgr_if_change_timeout", c->short_name);
  hl_set_error(HL_ERR_TIMEOUT);
  complete(c, 1);
  clean_timers(c, 7);
  cxt_drop(c);
  return 0;
}

int timer_half(void* argument) {
  auto* c = static_cast<vnk_cfg_cxt*>(argument);
  {
    std::lock_guard<std::recursive_mutex> l(c->lock);
    c->flags &= ~VNK_CFG_HALF_ARMED;
    // The result is ignored on purpose of the design here: the poll still decides whether the
    // address has appeared, and the time-out covers a failed assignment.
    if (!c->completed) set_static_ip_assignment(c);
  }
  cxt_drop(c);
  return 0;
}

bool refuse_uninitialised(const char* fn) {
  if (g.initialised) return false;
  QX_LOG(kTopic, QX_RARE, -1, "%s: called while not initialized initalized", fn);
  return true;
}

// Undoes a configuration in order: timers, forward slot, DHCP lease, static address and servers,
// then the driver's state, and last the creation reference. The caller must already have set
// released, so that this runs once per context. It also works on a context that was never applied,
// skipping the steps whose flag, slot or name is not set.
void release_do(vnk_cfg_cxt* c, const char* fn) {
  clean_timers(c, 7);
  {
    std::lock_guard<std::recursive_mutex> l(c->lock);
    c->completed = true;  // no callback after a release
    if (c->fwd_slot > 0) {
      vnk_traffic_fwd_release_cxt(c->fwd_slot);
      c->fwd_slot = 0;
    }
    // The event argument 0 releases DHCP on the adapter; apply passes 1 to start it.
    if ((c->flags & VNK_CFG_DHCP_SET) && vnk_util_trigger_dhcp_event(c->short_name, 0) != 0)
      QX_LOG(kTopic, QX_RARE, -1, "%s: failed to release dhcp on %s", fn, c->short_name);
    if (c->short_name[0]) clean_static_ip_assignment(c);
    if (c->flags & VNK_CFG_KERNEL_SET) {
      if (clear_kern_state(c) != 0) QX_LOG(kTopic, QX_RARE, -1, "%s: failed to clear kernel state", fn);
      c->flags &= ~(VNK_CFG_KERNEL_SET | VNK_CFG_DHCP_SET);
    } else {
      QX_LOG(kTopic, QX_COMMON, 0, "%s: no kernel resources to free", fn);
    }
    if (c->refs > 1) QX_LOG(kTopic, QX_COMMON, 0, "%s: reference count is %d", fn, c->refs - 1);
  }
  cxt_drop(c);
}

}  // namespace

void vnk_cfgmgr_set_env(T_env* env) { g_env = env; }

namespace {
void (*g_device_end)(void) = nullptr;
// The trap reader is given this fixed function, so the registered handler is looked up when the
// device ends; with none set, nothing happens.
void device_ended() {
  if (g_device_end) g_device_end();
}
}  // namespace

void vnk_cfgmgr_set_device_end(void (*ended)(void)) { g_device_end = ended; }

const char* vnk_cfgmgr_hardware_id(int product_id) {
  return product_id >= 0 && product_id < 3 ? kHardwareIds[product_id] : nullptr;
}

const char* vnk_cfgmgr_product_name(int product_id) {
  return product_id >= 0 && product_id < 3 ? kProductNames[product_id] : "unknown";
}

// Writes the fixed little-endian layout. The buffer is zeroed first, so gaps and unused entries
// are 0, and counts are clamped to the arrays they describe. Suffixes are cut to one byte less
// than their slot, which leaves a terminating zero. The WINS block ends the layout: 1332 plus five
// 4-byte addresses is 1352.
void vnk_cfgmgr_encode_if_config(const vnk_if_config* c, std::uint8_t out[VNK_IF_CONFIG_SIZE]) {
  std::memset(out, 0, VNK_IF_CONFIG_SIZE);
  bytes::put_le32(out + 0, c->address);
  bytes::put_le32(out + 4, c->mask);
  bytes::put_le32(out + 8, c->dhcp_server);
  bytes::put_le16(out + 12, static_cast<std::uint16_t>(c->mtu));
  bytes::put_le32(out + 16, c->lease_time);
  bytes::put_le32(out + 20, c->renewal_time);
  bytes::put_le32(out + 24, c->rebinding_time);
  out[28] = c->dns_count > VNK_IF_MAX_SERVERS ? VNK_IF_MAX_SERVERS : c->dns_count;
  for (int i = 0; i < VNK_IF_MAX_SERVERS; ++i) bytes::put_le32(out + 32 + 4 * i, c->dns[i]);
  out[52] = c->suffix_count > VNK_IF_MAX_SUFFIXES ? VNK_IF_MAX_SUFFIXES : c->suffix_count;
  for (int i = 0; i < VNK_IF_MAX_SUFFIXES; ++i)
    std::memcpy(out + 53 + VNK_IF_SUFFIX_SIZE * i, c->suffixes[i], strnlen(c->suffixes[i], VNK_IF_SUFFIX_SIZE - 1));
  out[1328] = c->wins_count > VNK_IF_MAX_SERVERS ? VNK_IF_MAX_SERVERS : c->wins_count;
  for (int i = 0; i < VNK_IF_MAX_SERVERS; ++i) bytes::put_le32(out + 1332 + 4 * i, c->wins[i]);
}

// Checks the arguments and starts the trap reader (with traps on) and the WMI layer. A second call
// returns 0 and keeps the first call's settings. The environment must be set beforehand, because
// the trap reader is started on it.
int vnk_cfgmgr_init(int timeout_s, int poll_ms, int traps, int product_id) {
  static const char fn[] = "vnk_cfgmgr_init";
  if (g.initialised) {
    QX_LOG(kTopic, QX_COMMON, 0, "%s: already initalized!!!", fn);
    return 0;
  }
  if (product_id < 0 || product_id > 2 || timeout_s <= 0 || poll_ms <= 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed", fn);
    return 1;
  }
  g.table = new std::set<vnk_cfg_cxt*>();
  g.timeout_s = timeout_s;
  g.poll_ms = poll_ms;
  g.traps = traps;
  g.product = product_id;
  QX_LOG(kTopic, QX_COMMON, 0, "%s: interface configuration timeout set to %d seconds", fn, timeout_s);
  QX_LOG(kTopic, QX_COMMON, 0, "%s: poll for interface change (%s every %d msec)", fn, "yes", poll_ms);
  QX_LOG(kTopic, QX_COMMON, 0, "%s: kernel traps - %s", fn, traps ? "on" : "off");
  QX_LOG(kTopic, QX_COMMON, 0, "%s: for product %s", fn, kProductNames[product_id]);
  bool wmi = false;
  if ((traps && vnk_traffic_start_trap_reader(g_env, device_ended) != 0) || !(wmi = vnk_wmi_utils_init() == 0)) {
    if (wmi) wmi_utils_fini();
    delete g.table;
    g.table = nullptr;
    // Settings go back to their initial values, so a failed init can be tried again.
    g.timeout_s = g.poll_ms = g.traps = 0;
    g.product = -1;
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed", fn);
    return 1;
  }
  vnk_traffic_fwd_setup(0);
  g.initialised = true;
  return 0;
}

int vnk_cfgmgr_fini() {
  static const char fn[] = "vnk_cfgmgr_fini";
  if (!g.initialised) return 0;
  // The contexts are copied out first because release_do may erase them from the table, which
  // would invalidate an iterator over it. Contexts already released but still referenced are left
  // to their remaining holders.
  std::vector<vnk_cfg_cxt*> left;
  for (vnk_cfg_cxt* c : *g.table)
    if (!c->released) left.push_back(c);
  if (!left.empty()) QX_LOG(kTopic, QX_RARE, 0, "%s: still have %d vnk_cxt !!!", fn, static_cast<int>(left.size()));
  for (vnk_cfg_cxt* c : left) {
    c->released = true;
    release_do(c, "vnk_cfgmgr_remove_cfg_on_fini");
  }
  {
    std::lock_guard<std::mutex> l(g.table_lock);
    delete g.table;
    g.table = nullptr;
  }
  vnk_traffic_fwd_shutdown();
  wmi_utils_fini();
  g.initialised = false;
  g.timeout_s = g.poll_ms = g.traps = 0;
  g.product = -1;
  return 0;
}

// Creates a context holding copies of the configuration and the MAC; nothing reaches the driver
// until apply. The caller gives it back with vnk_cfgmgr_release. Returns null when not
// initialised, without a configuration or callback, or when memory or a forward slot cannot be
// had.
vnk_cfg_cxt* vnk_cfgmgr_allocate(const vnk_if_config* config, const std::uint8_t* next_hop_mac,
                                 const vnk_fwd_request* forward, vnk_cfgmgr_cb callback, void* argument) {
  static const char fn[] = "vnk_cfgmgr_allocate";
  if (refuse_uninitialised(fn)) return nullptr;
  if (!config || !callback) return nullptr;
  auto* c = new (std::nothrow) vnk_cfg_cxt();
  if (!c) return nullptr;
  c->config = *config;
  c->callback = callback;
  c->argument = argument;
  if (next_hop_mac) std::memcpy(c->next_hop_mac, next_hop_mac, 6);
  if (forward && forward->handler) {
    int slot = vnk_traffic_fwd_create_cxt(forward->handler, forward->opaque, forward->extra_prefix);
    if (slot <= 0) {
      QX_LOG(kTopic, QX_RARE, -1, "%s: failed to create traffic forward context ", fn);
      // Deleted directly: the context is not in the table yet and no one else refers to it.
      delete c;
      return nullptr;
    }
    c->fwd_slot = slot;
  }
  std::lock_guard<std::mutex> l(g.table_lock);
  g.table->insert(c);
  return c;
}

// Configures the adapter and returns while the timers wait for the address. The lock is held
// throughout, and the creation reference keeps the context alive while timers are cleaned. After a
// failure the context still exists and the caller must release it.
int vnk_cfgmgr_apply_cfg(vnk_cfg_cxt* c) {
  static const char fn[] = "vnk_cfgmgr_reflect_cfg";
  if (refuse_uninitialised("vnk_cfgmgr_apply_cfg") || !c) return 1;
  std::lock_guard<std::recursive_mutex> l(c->lock);
  std::uint32_t level = VNK_KMODE_RESERVE | VNK_KMODE_DHCP | VNK_KMODE_ARP | (c->fwd_slot > 0 ? VNK_KMODE_FORWARD : 0);
  // The ring ends when the driver stops; a driver started again gets a new
  // reader, or forwarded packets would reach no one.
  if (g.traps && vnk_traffic_start_trap_reader(g_env, device_ended) != 0) {
    hl_set_error(HL_ERR_FORWARD_INIT);
    return 1;
  }
  if (update_kernel(c, level) != 0) {
    hl_set_error(HL_ERR_VNK_FAILED);
    clean_timers(c, 7);
    return 1;
  }
  // Set as soon as the driver has accepted the block, so that release resets the driver's state
  // even if a later step here fails.
  c->flags |= VNK_CFG_KERNEL_SET;
  const std::int64_t timeout_ms = static_cast<std::int64_t>(g.timeout_s) * 1000;
  // The division comes before the conversion to milliseconds, so odd values round down: 45 seconds
  // gives 22000 ms, and 1 second gives 0.
  const std::int64_t half_ms = static_cast<std::int64_t>(g.timeout_s / 2) * 1000;
  if (!arm(c, VNK_CFG_POLL_ARMED, kFirstPollMs, timer_poll) ||
      !arm(c, VNK_CFG_TIMEOUT_ARMED, timeout_ms, timer_timeout) || !arm(c, VNK_CFG_HALF_ARMED, half_ms, timer_half)) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to schedule timers", fn);
    clean_timers(c, 7);
    return 1;
  }
  if (vnk_util_trigger_dhcp_event(c->short_name, 1) != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to trigger dhcp event, will try to statically assign IP", fn);
    // Static assignment is done right away, so the half-time timer is no longer needed. The poll
    // and the time-out stay armed and still deliver the result.
    if (c->flags & VNK_CFG_HALF_ARMED) {
      T_event_env_desched(g_env, timer_half, c);
      c->flags &= ~VNK_CFG_HALF_ARMED;
      --c->refs;  // the timer's; the creation reference keeps it above 0
    }
    if (set_static_ip_assignment(c) != 0) {
      hl_set_error(HL_ERR_DHCP_TRIGGER);
      clean_timers(c, 7);
      return 1;
    }
  }
  QX_LOG(kTopic, QX_COMMON, 0, "%s: ok - asynch. completion", fn);
  return 0;
}

int vnk_cfgmgr_release(vnk_cfg_cxt* c) {
  if (refuse_uninitialised("vnk_cfgmgr_release") || !c) return 1;
  {
    std::lock_guard<std::mutex> l(g.table_lock);
    // Membership is tested before c is read, so a pointer that is not in the table is refused
    // without being dereferenced. A repeated release of a live context also returns 1.
    if (!g.table->count(c) || c->released) return 1;
    c->released = true;
  }
  // Runs after the table lock is let go, because dropping the last reference takes that lock
  // again.
  release_do(c, "vnk_cfgmgr_release");
  return 0;
}

// Sends only the new MAC and the leased address to the driver, leaving the rest of the
// configuration alone. If the driver refuses, the old MAC is restored, so the context keeps
// matching what was last accepted. Fails when the configuration has no address.
int vnk_cfgmgr_update_nexthop(vnk_cfg_cxt* c, const std::uint8_t mac[6]) {
  if (refuse_uninitialised("vnk_cfgmgr_update_nexthop") || !c || !mac) return 1;
  std::lock_guard<std::recursive_mutex> l(c->lock);
  std::uint8_t old[6];
  std::memcpy(old, c->next_hop_mac, 6);
  std::memcpy(c->next_hop_mac, mac, 6);
  if (update_kernel(c, VNK_KMODE_ARP) != 0) {
    std::memcpy(c->next_hop_mac, old, 6);
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to update kernel", "vnk_cfgmgr_update_nexthop");
    return 1;
  }
  return 0;
}

int vnk_cfgmgr_inject_packet(vnk_cfg_cxt* c, const void* packet, int length) {
  static const char fn[] = "vnk_cfgmgr_inject_packet";
  if (!g.initialised) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: called while not initialized", fn);
    return 1;
  }
  if (!c) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: vnk configuration id was NULL", fn);
    return 1;
  }
  if (vnk_traffic_fwd_inject_pkt(c->adapter_id, packet, length) != 0) {
    QX_LOG(kTopic, QX_COMMON, -1, "%s: failed to inject packet", fn);
    return 1;
  }
  return 0;
}

// Takes the product from its argument and reads nothing from g, so it does not depend on
// vnk_cfgmgr_init.
int vnk_cfgmgr_selective_reset(int product_id) {
  static const char fn[] = "vnk_cfgmgr_selective_reset";
  if (product_id < 0 || product_id > 2) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: invalid product id", fn);
    return 1;
  }
  std::uint8_t payload[4];
  bytes::put_le32(payload, static_cast<std::uint32_t>(product_id));
  if (zqioctl(VNK_IOCTL_RELEASE_PRODUCT_ADAPTERS, payload) != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to send release adapters ioctl to vnk kernel !!!", fn);
    return 1;
  }
  return 0;
}

// For a null context the accessors return a neutral value (null, -1, 0 or an empty name). The id
// and name pointers refer into the context and end with it.
const std::uint8_t* vnk_cfgmgr_adapter_id(const vnk_cfg_cxt* c) { return c ? c->adapter_id : nullptr; }
const std::uint8_t* vnk_cfgmgr_adapter_mac(const vnk_cfg_cxt* c) {
  return c ? vnk_util_vnk_mac_addr(c->adapter_id) : nullptr;
}
int vnk_cfgmgr_if_index(const vnk_cfg_cxt* c) { return c ? c->if_index : -1; }
int vnk_cfgmgr_instance_number(const vnk_cfg_cxt* c) { return c ? instance_of(c->short_name) : -1; }
const char* vnk_cfgmgr_short_name(const vnk_cfg_cxt* c) { return c ? c->short_name : ""; }
std::uint32_t vnk_cfgmgr_flags(const vnk_cfg_cxt* c) { return c ? c->flags : 0; }

char* vnk_cfgmgr_get_net_cfg_instance_id(int instance) {
  static const char fn[] = "vnk_cfgmgr_get_net_cfg_instance_id";
  char path[256];
  // The subkey is the instance padded to four digits: 7 becomes "0007".
  std::snprintf(path, sizeof path, "%s\\%.4d", plat::devstore::NET_CLASS_KEY, instance);
  reg::HKEY key = nullptr;
  char* out = nullptr;
  if (instance >= 0 && reg::open_key(reg::HKEY_LOCAL_MACHINE, path, 0, reg::KEY_READ, &key) == 0) {
    DWORD type = 0, size = 0;
    // The first query fetches only type and size; a missing, non-string or empty value leaves the
    // result null.
    if (reg::query_value(key, "NetCfgInstanceId", &type, nullptr, &size) == 0 && type == reg::REG_SZ && size > 0) {
      // One byte more than the stored size, zeroed, so the text is terminated even if the registry
      // value is not. The caller frees it with free.
      out = static_cast<char*>(std::calloc(1, size + 1));
      if (out && reg::query_value(key, "NetCfgInstanceId", &type, out, &size) != 0) {
        std::free(out);
        out = nullptr;
      }
    }
    reg::close_key(key);
  }
  QX_LOG(kTopic, QX_COMMON, 0, "%s: %s", fn, out ? out : "Not Found");
  return out;
}
