// The interface-information library: interface lists from the socket layer
// and IP Helper, the best interface toward an address, and the
// address-change thread with its client table.
#include "service/ifinfo/zqii.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/qxerror.h"
#include "foundation/os/mt.h"
#include "foundation/os/yxos.h"
#include "platform/base/bytes.h"
#include "platform/iphlp/iphlp.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"

namespace ip = plat::iphlp;
using plat::BOOL;
using plat::DWORD;
using plat::HANDLE;
using plat::ULONG;
using plat::bytes::le32;
using plat::bytes::put_le32;

namespace {

constexpr unsigned kEntrySize = sizeof(ip::INTERFACE_INFO);  // 76
// The table sizes are in bytes and fixed. The buffers are not enlarged when a table does not fit;
// the call's error is turned into -1.
constexpr unsigned kAddrTableSize = 12288;
constexpr unsigned kNt4ForwardSize = 57344;
constexpr unsigned kNt4AddrSize = 24576;
constexpr unsigned kPollMs = 5000;
// With more clients than one wait can hold, the change thread waits this
// long on the first ones and then looks at the rest.
constexpr unsigned kSweepMs = 250;

// A slot is in use exactly while callback is set. The event outlives a client and is reused by the
// next one in the slot; release_state closes it. rearm asks the change thread for a new request,
// while pending says that one is already out.
struct Slot {
  int rearm = 0;
  uint32_t address = 0;  // watched, network order
  uint32_t seen = 0;     // best-interface address last seen (mode 1)
  zqii_change_cb callback = nullptr;
  void* argument = nullptr;
  int pending = 0;  // a change request is outstanding on the event
  HANDLE event = nullptr;
};

// Reset as a whole by assigning State{}, which closes nothing, so open handles have to go through
// release_state first. stopping is set from the last zqii_stop until the handles are released.
struct State {
  int uses = 0;
  int argument = 0;
  int mode = -1;
  ip::RouteSocket* sock = nullptr;
  HANDLE wake = nullptr;
  HANDLE cleanup = nullptr;
  int thread_running = 0;
  bool stopping = false;
  MtThread* thread = nullptr;
  Slot slots[ZQII_MAX_CLIENTS];
};

State g;  // guarded by the process-wide lock
// Counts the stops; a change thread ends when the count differs from the
// one it started with (guarded by the process-wide lock).
unsigned g_epoch = 0;
// Atomic because on_change_thread reads it without holding the lock.
std::atomic<std::thread::id> g_change_thread{};

// Which slot's callback runs outside the lock (mode 0), so that a removal
// can wait for it to return.
std::mutex g_cb_mu;
std::condition_variable g_cb_cv;
int g_running_slot = -1;

// The lock has to allow nested locking by one thread: poll_inter2addr_change holds it while
// best_address_of and inter2addr_changed take it again.
struct GlobalLock {
  GlobalLock() { MtGlobalLock(); }
  ~GlobalLock() { MtGlobalUnlock(); }
};

bool on_change_thread() { return g_change_thread.load() == std::this_thread::get_id(); }

// Callers switch on the low four bits only. 34 & 15 is 2, a mode without a best-interface query;
// 32 & 15 is 0, so those systems take the same paths as mode 0; -1 & 15 is 15, which ends in the
// default branches.
int mode_of(int os) {
  if (os & YX_OS_NT4) return 1;
  if (os & (YX_OS_W95 | YX_OS_W95_OSR2)) return 34;
  if (os & (YX_OS_W98 | YX_OS_W98_SE | YX_OS_WME)) return 32;
  const int modern = YX_OS_W2K | YX_OS_XP | YX_OS_2003 | YX_OS_VISTA | YX_OS_2008 | YX_OS_WIN7 | YX_OS_2008R2 |
                     YX_OS_WIN8 | YX_OS_2012;
  if (os & modern) return 0;
  return -1;
}

// Registration refuses a null callback, so this pointer can serve as the mark of a used slot.
bool slot_used(const Slot& s) { return s.callback != nullptr; }

// ---- Best interface ---------------------------------------------------------------

int get_best_interface(const sockaddr_in* destination, sockaddr_in* local) {
  int e = ip::routing_interface_query(g.sock, destination, local);
  if (e == 0) return 0;
  // -2 means that no route leads to the destination, -1 that the query itself failed.
  // nt4_get_best_interface keeps to the same two values.
  return e == plat::WSAEHOSTUNREACH ? -2 : -1;
}

int nt4_get_best_interface(const sockaddr_in* destination, sockaddr_in* local) {
  std::vector<unsigned char> fbuf(kNt4ForwardSize);
  auto* ft = reinterpret_cast<ip::MIB_IPFORWARDTABLE*>(fbuf.data());
  ULONG size = kNt4ForwardSize;
  DWORD e = ip::get_ip_forward_table(ft, &size, plat::FALSE);
  if (e != ip::NO_ERROR) {
    QX_LOG("zqii", 1, 0, "nt4_get_best_interface error: %d\n", static_cast<int>(e));
    return -1;
  }
  uint32_t dest = destination->sin_addr.s_addr;
  const ip::MIB_IPFORWARDROW* best = nullptr;
  int best_len = -1;
  DWORD best_metric = 9999;
  for (DWORD i = 0; i < ft->dwNumEntries; ++i) {
    const ip::MIB_IPFORWARDROW& r = ft->table[i];
    if ((dest & r.dwForwardMask) != r.dwForwardDest) continue;
    // The longest matching mask wins, and the lower metric decides between equal lengths. With
    // matching routes of 0, 8 and 16 mask bits, the one with 16 is taken. Starting from -1 lets a
    // default route with 0 bits count as a match. Counting bits gives the same length in either
    // byte order.
    int len = __builtin_popcount(r.dwForwardMask);
    if (len > best_len || (len == best_len && r.dwForwardMetric1 < best_metric)) {
      best = &r;
      best_len = len;
      best_metric = r.dwForwardMetric1;
    }
  }
  if (!best) return -2;
  std::vector<unsigned char> abuf(kNt4AddrSize);
  auto* at = reinterpret_cast<ip::MIB_IPADDRTABLE*>(abuf.data());
  size = kNt4AddrSize;
  e = ip::get_ip_addr_table(at, &size, plat::FALSE);
  if (e != ip::NO_ERROR) {
    QX_LOG("zqii", 1, 0, "ERROR: GetIpAddrTable returned error %d\n", static_cast<int>(e));
    return -1;
  }
  // The route names only an interface index, so the address table supplies the local address. The
  // first address listed for that interface is returned.
  for (DWORD i = 0; i < at->dwNumEntries; ++i) {
    if (at->table[i].dwIndex != best->dwForwardIfIndex) continue;
    memset(local, 0, sizeof *local);
    local->sin_family = AF_INET;
    local->sin_addr.s_addr = at->table[i].dwAddr;
    return 0;
  }
  return -2;
}

// The best-interface address of a watched address, 0 when there is none.
uint32_t best_address_of(uint32_t address) {
  sockaddr_in dest{}, local{};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = address;
  // A failed query gives 0 just as a missing route does, so the polling thread cannot tell the two
  // apart.
  return zqii_get_interface_to_address(&dest, &local) == 0 ? local.sin_addr.s_addr : 0;
}

// ---- Change thread -------------------------------------------------------------

// Calls a slot's client and asks for its request to be made again. In mode
// 1 the call runs under the process-wide lock; in mode 0 outside it, marked
// as running so that a removal waits for it.
void inter2addr_changed(int slot) {
  MtGlobalLock();
  Slot& s = g.slots[slot];
  // Copied under the lock because a removal may clear the slot as soon as the lock is released.
  zqii_change_cb cb = s.callback;
  void* arg = s.argument;
  // The client may have been removed between the event firing and this call.
  if (!cb) {
    MtGlobalUnlock();
    return;
  }
  // The polling loop already holds the lock here, and a removal on another thread needs that same
  // lock, so it cannot finish while the callback runs. No running mark is needed.
  if ((g.mode & 15) == 1) {
    cb(slot, arg);
  } else {
    {
      std::lock_guard<std::mutex> l(g_cb_mu);
      // Set before the process-wide lock is released. A removal that gets the lock next is then
      // certain to see this slot as running and to wait.
      g_running_slot = slot;
    }
    MtGlobalUnlock();
    cb(slot, arg);
    {
      std::lock_guard<std::mutex> l(g_cb_mu);
      g_running_slot = -1;
    }
    g_cb_cv.notify_all();
    MtGlobalLock();
  }
  // The callback may have removed its own client, so the slot is tested again. If a new client has
  // taken the slot meanwhile, its flag was already 1 and nothing changes.
  if (slot_used(g.slots[slot])) g.slots[slot].rearm = 1;
  MtGlobalUnlock();
}

// Mode 0: one outstanding change request per client, made when its re-arm
// flag is set; a fired event calls the client, whose re-arm flag then makes
// the next round issue exactly one new request.
void wait_for_inter2addr_change(unsigned epoch) {
  std::vector<HANDLE> handles;
  std::vector<int> slot_of;
  for (;;) {
    // Entry 0 is the wake event and belongs to no slot. The two lists are filled in step, so an
    // index from the wait also finds the slot. Both are rebuilt each round to pick up added and
    // removed clients.
    handles.assign(1, nullptr);
    slot_of.assign(1, -1);
    {
      GlobalLock lock;
      // Tested each time the lock is taken again, because a stop, or a stop and a new start, may
      // have replaced the state while the lock was free.
      if (g_epoch != epoch) return;
      handles[0] = g.wake;
      for (int i = 0; i < ZQII_MAX_CLIENTS; ++i) {
        Slot& s = g.slots[i];
        if (!slot_used(s)) continue;
        if (s.rearm) {
          s.rearm = 0;
          sockaddr_in dest{};
          dest.sin_family = AF_INET;
          dest.sin_addr.s_addr = s.address;
          int r = ip::routing_interface_change(g.sock, &dest, s.event);
          // The request is expected to stay outstanding. Any other result ends this loop; the
          // thread function then clears thread_running, and the next registration starts a new
          // thread.
          if (r != ip::WSA_IO_PENDING) {
            QX_LOG("zqii", 0, 0, "wait_for_inter2addr_change: WSAIoctl FAILED with %d\n", r);
            return;
          }
          s.pending = 1;
        }
        handles.push_back(s.event);
        slot_of.push_back(i);
      }
    }
    // If the limit is 64, then 70 clients make 71 handles: 64 are waited on, and the other 7 are
    // looked at after each wait.
    const DWORD count = static_cast<DWORD>(std::min<size_t>(handles.size(), plat::MAXIMUM_WAIT_OBJECTS));
    const bool sweep = handles.size() > count;
    DWORD w = plat::wait_for_multiple(count, handles.data(), plat::FALSE, sweep ? kSweepMs : plat::INFINITE);
    if (w == plat::WAIT_FAILED) {
      QX_LOG("zqii", 0, -1, "%s: wait failed", "wait_for_inter2addr_change");
      return;
    }
    std::vector<int> fired;
    // Index 0 is left out because the wake event only brings the loop round to rebuild its lists.
    // A result of WAIT_OBJECT_0 + 3 means slot_of[3]; a timeout matches nothing.
    if (w >= plat::WAIT_OBJECT_0 + 1 && w < plat::WAIT_OBJECT_0 + count) fired.push_back(slot_of[w - plat::WAIT_OBJECT_0]);
    // These handles were not part of the wait, so each is tested without blocking. The events
    // reset themselves, so a successful test also consumes the signal.
    if (sweep)
      for (size_t i = count; i < handles.size(); ++i)
        if (plat::wait_for_single(handles[i], 0) == plat::WAIT_OBJECT_0) fired.push_back(slot_of[i]);
    {
      GlobalLock lock;
      if (g_epoch != epoch) return;
      for (int i : fired) g.slots[i].pending = 0;
    }
    // Runs after the lock is released. With an outer hold, the unlock in inter2addr_changed would
    // not free the lock, and the callback would run with it held.
    for (int i : fired) inter2addr_changed(i);
  }
}

// Mode 1: every 5 seconds, the best-interface address of every client.
void poll_inter2addr_change(unsigned epoch) {
  for (;;) {
    HANDLE cleanup;
    {
      GlobalLock lock;
      if (g_epoch != epoch) return;
      cleanup = g.cleanup;
    }
    // Waits without the lock so that other callers can work during the 5 seconds. A stop signals
    // this event to cut the wait short; the result is ignored because the count tested below
    // decides.
    plat::wait_for_single(cleanup, kPollMs);
    GlobalLock lock;
    if (g_epoch != epoch) return;
    for (int i = 0; i < ZQII_MAX_CLIENTS; ++i) {
      Slot& s = g.slots[i];
      if (!slot_used(s)) continue;
      uint32_t now = best_address_of(s.address);
      if (now == s.seen) continue;
      // Stored before the client is called, so one change gives one call. If seen is 0 and an
      // address appears, the client is called; the next round finds the same address and stays
      // quiet.
      s.seen = now;
      inter2addr_changed(i);
    }
  }
}

int inter2addr_change_threadmain(void* arg) {
  // The count travels in the pointer value itself, so there is nothing to free and no shared
  // variable to read late.
  const auto epoch = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  g_change_thread.store(std::this_thread::get_id());
  int mode;
  {
    GlobalLock lock;
    mode = g.mode;
  }
  switch (mode & 15) {
    case 0: wait_for_inter2addr_change(epoch); break;
    case 1: poll_inter2addr_change(epoch); break;
    default: QX_LOG("zqii", 0, 0, "inter2addr_change_threadmain: unknown mode (%d)\n", mode); break;
  }
  GlobalLock lock;
  // After a stop and a new start the flag describes another thread, so it is cleared only while
  // the count is still this thread's own.
  if (g_epoch == epoch) g.thread_running = 0;
  return 0;
}

// ---- DHCP state -----------------------------------------------------------------

std::vector<std::string> multi_sz(const std::vector<char>& data) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < data.size() && data[i]) {
    std::string s(&data[i]);
    i += s.size() + 1;
    out.push_back(s);
  }
  return out;
}

bool read_value(plat::reg::HKEY key, const char* name, std::vector<char>* data) {
  DWORD size = 0, type = 0;
  if (plat::reg::query_value(key, name, &type, nullptr, &size) != plat::ERROR_SUCCESS) return false;
  // Two extra zero bytes end a string or a list that was stored without its terminators. The size
  // passed to the second query stays that of the value, so the call cannot write over them.
  data->assign(size + 2, 0);
  return plat::reg::query_value(key, name, &type, data->data(), &size) == plat::ERROR_SUCCESS;
}

// Mode 1: the "EnableDHCP" of the TCP/IP device whose "IpAddress" is the
// record's address.
int nt4_dhcp_status(uint32_t address) {
  namespace reg = plat::reg;
  reg::HKEY linkage;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Tcpip\\Linkage", 0, reg::KEY_READ,
                    &linkage) != plat::ERROR_SUCCESS) {
    QX_LOG("zqii", 1, 0, "get_dhcp_status: RegOpenKeyEx failed\n");
    return -1;
  }
  std::vector<char> bind;
  bool ok = read_value(linkage, "Bind", &bind);
  reg::close_key(linkage);
  if (!ok) {
    QX_LOG("zqii", 1, 0, "get_dhcp_status: RegQueryValueEx failed\n");
    return -1;
  }
  for (std::string device : multi_sz(bind)) {
    // The prefix is 8 characters long, so "\Device\Card1" becomes "Card1", the name of the service
    // key.
    if (device.rfind("\\Device\\", 0) == 0) device = device.substr(8);
    std::string path = "System\\CurrentControlSet\\Services\\" + device + "\\Parameters\\Tcpip";
    reg::HKEY key;
    if (reg::open_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_READ, &key) != plat::ERROR_SUCCESS) {
      QX_LOG("zqii", 1, 0, "get_dhcp_status: RegOpenKeyEx failed\n");
      return -1;
    }
    std::vector<char> ips;
    DWORD dhcp = 0, type = 0, size = sizeof dhcp;
    bool got_ip = read_value(key, "IpAddress", &ips);
    // A failed read is only noted here, since it matters for the device with the wanted address
    // and not for the others.
    bool got_dhcp = got_ip && reg::query_value(key, "EnableDHCP", &type, &dhcp, &size) == plat::ERROR_SUCCESS;
    reg::close_key(key);
    if (!got_ip) {
      QX_LOG("zqii", 1, 0, "get_dhcp_status: RegQueryValueEx failed\n");
      return -1;
    }
    std::vector<std::string> list = multi_sz(ips);
    in_addr a{};
    // Only the first address of the list is compared. inet_pton gives network order, the same as
    // the record's address.
    if (list.empty() || inet_pton(AF_INET, list[0].c_str(), &a) != 1 || a.s_addr != address) continue;
    if (!got_dhcp) {
      QX_LOG("zqii", 1, 0, "get_dhcp_status: RegQueryValueEx failed\n");
      return -1;
    }
    return dhcp ? 1 : 0;
  }
  // No bound device has the address, which is reported as DHCP off and not as an error.
  return 0;
}

// The DHCP state of record `record_no` (interface `index`): 1, 0 or -1.
int get_dhcp_status(const ip::IP_ADAPTER_INFO* adapters, int record_no, uint32_t index, const unsigned char* records) {
  switch (g.mode & 15) {
    case 0:
      for (const ip::IP_ADAPTER_INFO* a = adapters; a; a = a->Next)
        if (a->Index == index) return a->DhcpEnabled ? 1 : 0;
      return 0;
    case 1: {
      uint32_t address;
      // Takes the address from the encoded record, so the record must have been written to the
      // buffer first. memcpy is used because the field may not be aligned.
      memcpy(&address, records + record_no * ZQII_REC_SIZE + ZQII_REC_ADDRESS, 4);
      return nt4_dhcp_status(address);
    }
    default: return -1;
  }
}

unsigned get_list_len() {
  DWORD n = 0;
  if (ip::get_number_of_interfaces(&n) != ip::NO_ERROR) {
    QX_LOG("zqii", 1, 0, "get_list_len: ZQII_GETNUMBEROFINTERFACES returned with error.\n");
    // Used when the count cannot be read: room for 512 entries, or 38912 bytes.
    return 512 * kEntrySize;
  }
  // Ten entries are allowed for each interface, so 3 interfaces give 3 * 10 * 76 = 2280 bytes.
  return n * 10 * kEntrySize;
}

// The caller holds the process-wide lock. The final assignment also sets uses to 0 and clears
// stopping, so zqii_start has to count its own use again afterwards.
void release_state() {
  if (g.sock) ip::close_route_socket(g.sock);
  if (g.wake) plat::close_handle(g.wake);
  if (g.cleanup) plat::close_handle(g.cleanup);
  for (Slot& s : g.slots)
    if (s.event) plat::close_handle(s.event);
  g = State{};
}

}  // namespace

// ---- Records -------------------------------------------------------------------

void zqii_record_decode(const unsigned char* r, zqii_if_record* out) {
  *out = zqii_if_record{};
  out->index = le32(r + ZQII_REC_INDEX);
  out->flags = le32(r + ZQII_REC_FLAGS);
  out->dhcp = static_cast<int32_t>(le32(r + ZQII_REC_DHCP));
  memcpy(out->description, r + ZQII_REC_DESCR, ZQII_NAME_LEN);
  out->description[ZQII_NAME_LEN - 1] = '\0';
  memcpy(out->short_name, r + ZQII_REC_SHORT_NAME, ZQII_NAME_LEN);
  out->short_name[ZQII_NAME_LEN - 1] = '\0';
  // A stored length above the array size is cut, so readers can use hw_len as a bound for hw_addr.
  out->hw_len = std::min<uint32_t>(le32(r + ZQII_REC_HWLEN), ZQII_HWADDR_MAX);
  memcpy(out->hw_addr, r + ZQII_REC_HWADDR, ZQII_HWADDR_MAX);
  // Addresses are copied byte for byte because they stay in network order; the plain numbers go
  // through le32.
  memcpy(&out->address, r + ZQII_REC_ADDRESS, 4);
  memcpy(&out->mask, r + ZQII_REC_MASK, 4);
  memcpy(&out->broadcast, r + ZQII_REC_BROADCAST, 4);
  out->mtu = le32(r + ZQII_REC_MTU);
}

void zqii_record_encode(const zqii_if_record* in, unsigned char* r) {
  memset(r, 0, ZQII_REC_SIZE);
  put_le32(r + ZQII_REC_INDEX, in->index);
  put_le32(r + ZQII_REC_FLAGS, in->flags);
  put_le32(r + ZQII_REC_DHCP, static_cast<uint32_t>(in->dhcp));
  // At most ZQII_NAME_LEN - 1 characters are copied, and the memset above provides the terminator.
  memcpy(r + ZQII_REC_DESCR, in->description, strnlen(in->description, ZQII_NAME_LEN - 1));
  memcpy(r + ZQII_REC_SHORT_NAME, in->short_name, strnlen(in->short_name, ZQII_NAME_LEN - 1));
  uint32_t hw_len = std::min<uint32_t>(in->hw_len, ZQII_HWADDR_MAX);
  put_le32(r + ZQII_REC_HWLEN, hw_len);
  memcpy(r + ZQII_REC_HWADDR, in->hw_addr, hw_len);
  memcpy(r + ZQII_REC_ADDRESS, &in->address, 4);
  memcpy(r + ZQII_REC_MASK, &in->mask, 4);
  memcpy(r + ZQII_REC_BROADCAST, &in->broadcast, 4);
  put_le32(r + ZQII_REC_MTU, in->mtu);
}

// ---- Start and stop -------------------------------------------------------------

int zqii_start(int argument) {
  GlobalLock lock;
  if (g.uses++ == 0) {
    // A stop still waiting for its thread leaves what it has not released.
    if (g.stopping) release_state();
    g = State{};
    g.uses = 1;
    g.mode = mode_of(YxOsVersion());
    // release_state sets uses back to 0, so the next start tries the whole set-up again.
    if (zqii_init() != 0) {
      release_state();
      return -1;
    }
  }
  // A 0 leaves the value from an earlier start in place.
  if (argument) g.argument = argument;
  return g.mode;
}

int zqii_init() {
  int error = 0;
  // On a failure here or below, what was already opened stays in g and zqii_start releases it. The
  // caller holds the lock.
  g.sock = ip::open_route_socket(&error);
  if (!g.sock) {
    if (error == plat::WSANOTINITIALISED)
      QX_LOG("zqii", 0, 0, "zqii_init: Winsock not started.\n");
    else
      QX_LOG("zqii", 0, 0, "zqii_init: Socket creation failed err = %d\n", error);
    return -1;
  }
  g.wake = plat::create_event(nullptr, plat::FALSE, plat::FALSE, "inter2addr_update");
  if (!g.wake) {
    QX_LOG("zqii", 0, -1, "zqii_init: CreateEvent (inter2addr_update) failed\n");
    return -1;
  }
  g.cleanup = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
  if (!g.cleanup) {
    QX_LOG("zqii", 0, -1, "CreateEvent (cleanup) failed \n");
    return -1;
  }
  return 0;
}

void zqii_stop() {
  MtThread* thread = nullptr;
  {
    GlobalLock lock;
    // Extra stops do nothing, and of several users only the last one goes on from here.
    if (g.uses == 0 || --g.uses > 0) return;
    g.stopping = true;
    // Raised before the events are set and under the same lock, so a thread woken by them finds
    // the new count and ends.
    ++g_epoch;
    if (g.wake) plat::set_event(g.wake);
    if (g.cleanup) plat::set_event(g.cleanup);
    // Taken out of the shared state under the lock, so this call alone joins and releases the
    // thread.
    thread = g.thread;
    g.thread = nullptr;
  }
  // The change thread ends before what it uses goes; a client callback that
  // stops the library cannot wait for its own thread, which then ends by
  // itself on seeing the stop.
  if (thread) {
    // The join happens without the lock because the thread must take it to see the new count;
    // holding it here would block both.
    if (!on_change_thread()) MtThreadJoin(thread, nullptr);
    MtThreadRelease(thread);
  }
  GlobalLock lock;
  // A start may have run while the thread was being joined. It then released the old state itself,
  // and its new handles must not be closed here.
  if (g.uses == 0 && g.stopping) release_state();
}

int zqii_mode() {
  GlobalLock lock;
  return g.mode;
}

// ---- Lists ----------------------------------------------------------------------

int zqii_get_interface_list(void* buffer, unsigned* size) {
  const char* fn = "zqii_get_interface_list";
  unsigned need = get_list_len();
  // Also the way to ask for the size: a null buffer gives -3 and the bytes needed.
  if (!size || !buffer || *size < need) {
    if (size) *size = need;
    return -3;
  }
  std::vector<unsigned char> test(need);
  auto* list = static_cast<ip::INTERFACE_INFO*>(buffer);
  bool equal = false;
  unsigned entries = 0, first_zero = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    DWORD got = 0, got2 = 0;
    int e = ip::get_interface_list(g.sock, list, *size, &got);
    if (e == 0) {
      // The list is read twice, 100 ms apart, and accepted only when both copies agree, so a list
      // that is just changing is not returned. A call therefore takes at least this long.
      plat::sleep_ms(100);
      e = ip::get_interface_list(g.sock, reinterpret_cast<ip::INTERFACE_INFO*>(test.data()), need, &got2);
    }
    if (e != 0) {
      QX_LOG("zqii", 1, 0, "%s: WSAIoctl failed with error %d buflen %d", fn, e, static_cast<int>(*size));
      return -1;
    }
    entries = got / kEntrySize;
    equal = got == got2 && memcmp(buffer, test.data(), got) == 0;
    // Equal to entries when no entry is all zeros. Such an entry makes the list count as
    // unfinished, and it is read again.
    first_zero = entries;
    static const unsigned char zero[kEntrySize] = {};
    for (unsigned i = 0; i < entries; ++i)
      if (memcmp(static_cast<unsigned char*>(buffer) + i * kEntrySize, zero, kEntrySize) == 0) {
        first_zero = i;
        break;
      }
    if (equal && first_zero == entries) return static_cast<int>(entries);
    if (!equal)
      QX_LOG("zqii", 3, 0, "%s: buffer and test_buffer are different", fn);
    else
      QX_LOG("zqii", 3, 0, "%s: zero filled struct in buffer", fn);
  }
  // After ten tries a list that still changes is an error. A stable one is cut at the first zero
  // entry: with 4 entries and the third empty, 2 are returned.
  if (!equal) return -1;
  return static_cast<int>(std::min(first_zero, entries));
}

int zqii_get_interface_list_ex(void* buffer, unsigned* size) {
  if (!size) return -1;
  unsigned list_len = get_list_len();
  std::vector<unsigned char> list(list_len);
  int n = zqii_get_interface_list(list.data(), &list_len);
  // Here -3 tells the caller that its own buffer is too small. The inner -3 concerns the local
  // list, which can happen when the number of interfaces grows in between, so it becomes -1.
  if (n < 0) return n == -3 ? -1 : n;
  unsigned need = static_cast<unsigned>(n) * ZQII_REC_SIZE;
  if (!buffer || *size < need) {
    *size = need;
    return -3;
  }
  std::vector<unsigned char> abuf(kAddrTableSize);
  auto* at = reinterpret_cast<ip::MIB_IPADDRTABLE*>(abuf.data());
  ULONG asize = kAddrTableSize;
  DWORD e = ip::get_ip_addr_table(at, &asize, plat::FALSE);
  if (e != ip::NO_ERROR) {
    QX_LOG("zqii", 1, 0, "GetIpAddrTable returned error %d\n", static_cast<int>(e));
    return -1;
  }
  std::vector<unsigned char> adapters;
  const ip::IP_ADAPTER_INFO* info = nullptr;
  if ((g.mode & 15) == 0) {
    // Starts with room for one adapter. On an overflow the call puts the needed length in len, and
    // the second try uses it.
    ULONG len = sizeof(ip::IP_ADAPTER_INFO);
    adapters.resize(len);
    e = ip::get_adapters_info(reinterpret_cast<ip::IP_ADAPTER_INFO*>(adapters.data()), &len);
    if (e == plat::ERROR_BUFFER_OVERFLOW) {
      adapters.resize(len);
      e = ip::get_adapters_info(reinterpret_cast<ip::IP_ADAPTER_INFO*>(adapters.data()), &len);
    }
    if (e == plat::ERROR_NO_DATA) return -5;
    if (e != ip::NO_ERROR) return -1;
    info = reinterpret_cast<const ip::IP_ADAPTER_INFO*>(adapters.data());
  }
  auto* out = static_cast<unsigned char*>(buffer);
  const auto* entries = reinterpret_cast<const ip::INTERFACE_INFO*>(list.data());
  for (int i = 0; i < n; ++i) {
    const ip::INTERFACE_INFO& en = entries[i];
    zqii_if_record rec{};
    ULONG f = en.iiFlags;
    rec.flags = ((f & ip::IFF_UP) ? ZQII_IF_UP : 0) | ((f & ip::IFF_BROADCAST) ? ZQII_IF_BROADCAST : 0) |
                ((f & ip::IFF_POINTTOPOINT) ? ZQII_IF_POINTTOPOINT : 0) |
                ((f & ip::IFF_LOOPBACK) ? ZQII_IF_LOOPBACK : 0) | ((f & ip::IFF_MULTICAST) ? ZQII_IF_MULTICAST : 0);
    rec.address = en.iiAddress.AddressIn.sin_addr.s_addr;
    rec.mask = en.iiNetmask.AddressIn.sin_addr.s_addr;
    rec.broadcast = en.iiBroadcastAddress.AddressIn.sin_addr.s_addr;
    // The interface list carries no index, so it is found through the address. Without a match the
    // index stays 0.
    for (DWORD k = 0; k < at->dwNumEntries; ++k)
      if (at->table[k].dwAddr == rec.address) {
        rec.index = at->table[k].dwIndex;
        break;
      }
    ip::MIB_IFROW row{};
    row.dwIndex = rec.index;
    if (ip::get_if_entry(&row) == ip::NO_ERROR) {
      // The reported length is taken to include the terminator, so 20 gives 19 characters. A
      // length of 0 is tested first, because subtracting from it would wrap round to a huge value.
      size_t dl = std::min<size_t>(row.dwDescrLen ? row.dwDescrLen - 1 : 0, ZQII_NAME_LEN - 1);
      memcpy(rec.description, row.bDescr, dl);
      rec.hw_len = std::min<uint32_t>(row.dwPhysAddrLen, ZQII_HWADDR_MAX);
      memcpy(rec.hw_addr, row.bPhysAddr, rec.hw_len);
      rec.mtu = row.dwMtu;
    }
    if (!(rec.flags & ZQII_IF_LOOPBACK)) {
      // The short name is the first word, so "Fast Ethernet Adapter" gives "Fast"; a description
      // without a blank is used whole. Loopback interfaces keep an empty short name.
      const char* blank = strchr(rec.description, ' ');
      size_t sl = blank ? static_cast<size_t>(blank - rec.description) : strlen(rec.description);
      memcpy(rec.short_name, rec.description, sl);
    }
    zqii_record_encode(&rec, out + i * ZQII_REC_SIZE);
    // Written after the record because in mode 1 get_dhcp_status reads the address back from it.
    put_le32(out + i * ZQII_REC_SIZE + ZQII_REC_DHCP,
             static_cast<uint32_t>(get_dhcp_status(info, i, rec.index, out)));
  }
  return n;
}

int zqii_get_interface_to_address(const sockaddr_in* destination, sockaddr_in* local) {
  if (!destination || !local) return -1;
  int mode;
  {
    GlobalLock lock;
    // Only the mode is read under the lock; the query itself may take time and runs without it.
    mode = g.mode;
  }
  switch (mode & 15) {
    case 0: return get_best_interface(destination, local);
    case 1: return nt4_get_best_interface(destination, local);
    case 2: return -1;
    default: QX_LOG("zqii", 1, 0, "zqii_get_interface_to_address: unsupported on this client\n"); return -1;
  }
}

// ---- Address-change clients ---------------------------------------------------

int register_inter2addr_change_client(uint32_t address, zqii_change_cb callback, void* argument) {
  if (!callback) return -1;
  int mode;
  {
    GlobalLock lock;
    mode = g.uses ? g.mode & 15 : -1;
  }
  if (mode != 0 && mode != 1) return -1;
  // The starting value for the polling thread; without it the first round would report an
  // unchanged address as new. It is worked out before the lock is taken again, so the state is
  // tested once more below.
  uint32_t seen = mode == 1 ? best_address_of(address) : 0;
  bool start = false;
  {
    GlobalLock lock;
    if (g.stopping || !g.uses) return -1;
    int free_slot = -1;
    for (int i = 0; i < ZQII_MAX_CLIENTS; ++i) {
      const Slot& s = g.slots[i];
      if (slot_used(s)) {
        // Refused only when all three values match. The same address may be watched again with
        // another argument.
        if (s.address == address && s.callback == callback && s.argument == argument) return -1;
      } else if (free_slot < 0) {
        free_slot = i;
      }
    }
    if (free_slot < 0) return -1;
    Slot& s = g.slots[free_slot];
    // An event left by an earlier client of the slot is used again.
    if (!s.event) s.event = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
    if (!s.event) return -1;
    s.address = address;
    s.callback = callback;
    s.argument = argument;
    s.seen = seen;
    s.rearm = 1;
    if (!g.thread_running) {
      // A thread that ended on its own (a failed request) is collected first.
      if (g.thread) {
        // Joining with the lock held cannot block on it: the thread cleared thread_running as its
        // last step under the lock and does not take it again.
        MtThreadJoin(g.thread, nullptr);
        MtThreadRelease(g.thread);
      }
      // Started with the lock held, so the new thread waits at its first lock until the slot and
      // thread_running are set.
      g.thread = MtThreadCreate(inter2addr_change_threadmain, reinterpret_cast<void*>(uintptr_t{g_epoch}));
      if (g.thread) g.thread_running = 1;
      start = true;
    }
    // A thread that was already running must rebuild its handle list to include this client. A new
    // one reads the slots anyway.
    if (!start) plat::set_event(g.wake);
  }
  return 0;
}

int unregister_inter2addr_change_client(uint32_t address, void* argument) {
  int slot = -1;
  {
    GlobalLock lock;
    for (int i = 0; i < ZQII_MAX_CLIENTS; ++i) {
      Slot& s = g.slots[i];
      if (!slot_used(s) || s.address != address || s.argument != argument) continue;
      if (s.pending && g.sock) ip::cancel_routing_interface_change(g.sock, s.event);
      // Comes after the cancel, so that a signal left on the event does not reach the slot's next
      // client.
      if (s.event) plat::reset_event(s.event);
      s.rearm = 0;
      s.pending = 0;
      s.address = 0;
      s.seen = 0;
      s.callback = nullptr;
      s.argument = nullptr;
      slot = i;
      break;
    }
    if (slot < 0) return -1;
    // Makes a waiting change thread rebuild its list without this slot's event.
    if (g.wake) plat::set_event(g.wake);
  }
  // The client's callback may be running on the change thread: wait for it,
  // so that the caller may free what the argument points at.
  if (!on_change_thread()) {
    // Skipped on the change thread itself, where a callback that removes its own client would wait
    // for its own return.
    std::unique_lock<std::mutex> l(g_cb_mu);
    // Only a call for this slot is waited for. In mode 1 the value stays -1, so the wait ends at
    // once; the lock above has already kept the callback out.
    g_cb_cv.wait(l, [slot] { return g_running_slot != slot; });
  }
  return slot;
}

size_t zqii_pending_requests() {
  // After a stop has released the state there is no socket, and the count is 0.
  GlobalLock lock;
  return g.sock ? ip::pending_change_requests(g.sock) : 0;
}
