/*
 * Runs a registered miniport's adapters in user space, each backed by a TAP interface or, for
 * tests, by in-memory storage. Frames read from the TAP go through a receive thread to the
 * miniport's send handler and come back through send_complete; frames the miniport indicates are
 * written to the TAP. A driver has to register first; adding an adapter then runs its initialize
 * handler, which calls back here to set the context and open the TAP. Adapters are added directly
 * or by matching device-store nodes, and g_mu guards the shared miniport and its list.
 */
#include "platform/ndis/ndis.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/fd.h"
#include "platform/base/text.h"
#include "platform/devstore/devstore.h"
#include "platform/ndis/ndis_tap.h"
#include "platform/reg/reg.h"

namespace plat::ndis {
namespace {

// Size of the receive thread's read buffer, 65550 bytes. One TAP read yields one frame, and a
// longer frame would be cut to this size.
constexpr std::uint32_t kMaxFrame = 65536 + 14;
// Upper bound on the frames linked into one send call. Frames beyond it stay queued in the TAP,
// where the next poll finds them at once.
constexpr int kSendBatch = 32;

struct Miniport;

struct Adapter {
  Miniport* m = nullptr;
  std::string key_path;
  bool fake = false;
  // Null until initialize calls set_registration_attributes; from then on it is the first argument
  // of the miniport's handlers.
  NDIS_HANDLE context = nullptr;
  std::string if_name;
  UniqueFd tap;
  UniqueFd wake;  // eventfd that ends the receive thread
  std::thread reader;
  // Atomic because indicating threads raise it while dropped_indications reads it without a lock.
  std::atomic<std::uint64_t> dropped{0};
  bool halting = false;  // under g_mu
  // The fake medium's indicated frames.
  std::mutex fake_mu;
  std::vector<std::vector<std::uint8_t>> indicated;
};

// The handlers are copied at registration. The adapters list is guarded by g_mu and nodes by
// pnp_mu; sync_device_store takes pnp_mu first and g_mu inside it, so the reverse order could
// deadlock.
struct Miniport {
  miniport_characteristics chars;
  std::vector<Adapter*> adapters;
  // Device-store nodes and their adapters.
  std::mutex pnp_mu;
  std::map<std::string, Adapter*, plat::text::ILess> nodes;
};

// Guards g_miniport, its adapters list, the halting flags and g_watch. It is not recursive and is
// released before any miniport handler runs, so a handler may call functions here that lock it.
std::mutex g_mu;
Miniport* g_miniport = nullptr;
std::unique_ptr<devstore::Watch> g_watch;

// The frames the receive thread hands to the send handler: list, buffer,
// MDL and data in one block, freed by send_complete.
struct SendBlock {
  // Has to stay the first member: send_complete and fake_adapter_send cast the list pointer
  // straight back to the block.
  NET_BUFFER_LIST nbl;
  NET_BUFFER nb;
  kernel::MDL mdl;
  NDIS_STATUS* status_out = nullptr;  // a fake send's completion status
};
int g_send_pool_tag;  // its address marks the receive thread's lists
// Not a Pool, so lists carrying this handle have to go back through send_complete; free_nbl would
// read the tag as a Pool.
NDIS_HANDLE const kSendPool = &g_send_pool_tag;

// Copies the frame behind the block header, so the caller may reuse its buffer at once, as
// receive_loop does for the next read. For a 60-byte frame the allocation is sizeof(SendBlock) +
// 60, with both byte_count and DataLength 60.
NET_BUFFER_LIST* frame_list(const std::uint8_t* data, std::uint32_t length, NDIS_HANDLE adapter) {
  auto* block = static_cast<SendBlock*>(::operator new(sizeof(SendBlock) + length));
  new (block) SendBlock;
  auto* bytes = reinterpret_cast<std::uint8_t*>(block + 1);
  if (length) std::memcpy(bytes, data, length);
  block->mdl.address = bytes;
  block->mdl.byte_count = length;
  block->nb.CurrentMdl = &block->mdl;
  block->nb.DataLength = length;
  block->nbl.FirstNetBuffer = &block->nb;
  block->nbl.SourceHandle = adapter;
  block->nbl.NdisPoolHandle = kSendPool;
  return &block->nbl;
}

void receive_loop(Adapter* a) {
  std::vector<std::uint8_t> frame(kMaxFrame);
  pollfd fds[2] = {{a->tap.get(), POLLIN, 0}, {a->wake.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the TAP, so a stop request wins even while frames keep arriving.
    if (fds[1].revents) return;
    NET_BUFFER_LIST* head = nullptr;
    // Points at the link to fill next, which keeps the frames in arrival order without walking the
    // list.
    NET_BUFFER_LIST** tail = &head;
    for (int i = 0; i < kSendBatch; ++i) {
      ssize_t n = ::read(a->tap.get(), frame.data(), frame.size());
      // An empty queue ends the batch here. This needs a non-blocking TAP descriptor; a blocking
      // read would hold back the frames already gathered and keep the thread from seeing wake.
      if (n <= 0) break;
      *tail = frame_list(frame.data(), static_cast<std::uint32_t>(n), a);
      tail = &(*tail)->Next;
    }
    // The whole batch goes over in one call, and the miniport owns the blocks until it hands them
    // to send_complete.
    if (head) a->m->chars.send_net_buffer_lists(a->context, head, 0, 0);
  }
}

void start_receive(Adapter* a) {
  // Fake adapters, and those whose initialize opened no TAP, get no thread; stop_receive then
  // finds nothing to join.
  if (a->tap.get() < 0) return;
  a->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  a->reader = std::thread(receive_loop, a);
}

void stop_receive(Adapter* a) {
  if (!a->reader.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(a->wake.get(), &one, sizeof one);
  // After the join this thread makes no more send calls, so the halt handler can tear down its
  // context.
  a->reader.join();
}

bool valid_adapter(Adapter* a) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_miniport && !a->halting &&
         std::find(g_miniport->adapters.begin(), g_miniport->adapters.end(), a) != g_miniport->adapters.end();
}

// For adapters already taken off the list. The TAP outlives the halt handler, so the handler can
// still indicate status or frames while it shuts down.
void halt(Adapter* a) {
  stop_receive(a);
  a->m->chars.halt(a->context, 0);
  a->tap.reset();
  delete a;
}

// Creates an adapter and lets the miniport initialize it, with the Adapter itself as the handle.
// The output handle is written only on success.
NTSTATUS add(NDIS_HANDLE driver_handle, const std::string& key_path, bool fake, NDIS_HANDLE* adapter) {
  Miniport* m = static_cast<Miniport*>(driver_handle);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!m || m != g_miniport) return kernel::STATUS_INVALID_PARAMETER;
  }
  auto* a = new Adapter;
  a->m = m;
  a->key_path = key_path;
  a->fake = fake;
  NDIS_STATUS st = m->chars.initialize(a, m->chars.driver_context);
  if (st != NDIS_STATUS_SUCCESS) {
    // Neither listed nor given a thread yet, so deleting it is all the cleanup this side needs.
    delete a;
    return st;
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    m->adapters.push_back(a);
  }
  // Started last, because the thread uses the context and the TAP that initialize has set up.
  start_receive(a);
  *adapter = a;
  return kernel::STATUS_SUCCESS;
}

// Turns a kernel registry path into one relative to HKLM: "\Registry\Machine\SYSTEM\X" loses its
// 18-character prefix and gives "SYSTEM\X". The prefix matches in any case; another root gives an
// empty string.
std::string machine_subkey(const std::string& path) {
  static const char kPrefix[] = "\\Registry\\Machine\\";
  if (!plat::text::istarts_with(path, kPrefix)) return {};
  return path.substr(sizeof kPrefix - 1);
}

}  // namespace

NTSTATUS register_miniport_driver(kernel::DRIVER_OBJECT*, const std::string&, const miniport_characteristics& chars,
                                  NDIS_HANDLE* driver_handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  // One miniport at a time, and these four handlers are mandatory because they are called without
  // a null check. The OID, pause, restart and reset handlers may be null and are tested at each
  // call.
  if (g_miniport || !chars.initialize || !chars.halt || !chars.send_net_buffer_lists ||
      !chars.return_net_buffer_lists)
    return kernel::STATUS_UNSUCCESSFUL;
  g_miniport = new Miniport;
  g_miniport->chars = chars;
  *driver_handle = g_miniport;
  return kernel::STATUS_SUCCESS;
}

void deregister_miniport_driver(NDIS_HANDLE driver_handle) {
  Miniport* m = static_cast<Miniport*>(driver_handle);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!m || m != g_miniport) return;
  }
  // Comes first so that no later device change adds an adapter while the list is being emptied.
  stop_device_watch();
  std::vector<Adapter*> left;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Taking the list out under the lock hides the adapters from lookups, and the halts below can
    // then run without g_mu. g_miniport stays set meanwhile, which refuses a new registration
    // until teardown is done.
    left.swap(m->adapters);
  }
  for (Adapter* a : left) halt(a);
  std::lock_guard<std::mutex> lock(g_mu);
  g_miniport = nullptr;
  delete m;
}

NDIS_STATUS set_registration_attributes(NDIS_HANDLE adapter, const registration_attributes& attrs) {
  auto* a = static_cast<Adapter*>(adapter);
  if (!a || !attrs.adapter_context) return NDIS_STATUS_INVALID_DATA;
  a->context = attrs.adapter_context;
  return NDIS_STATUS_SUCCESS;
}

// Called from initialize. A real adapter gets its TAP here, once: a second call fails. A fake one
// only records its interface name, so adapter_by_interface can find it.
NDIS_STATUS set_general_attributes(NDIS_HANDLE adapter, const general_attributes& attrs) {
  auto* a = static_cast<Adapter*>(adapter);
  if (!a) return NDIS_STATUS_INVALID_DATA;
  a->if_name = attrs.interface_name;
  if (a->fake) return NDIS_STATUS_SUCCESS;
  if (a->tap.get() >= 0) return NDIS_STATUS_FAILURE;
  std::string why;
  int fd = tap::create(attrs.interface_name, attrs.current_mac, attrs.mtu, &why);
  if (fd < 0) return NDIS_STATUS_FAILURE;
  a->tap.reset(fd);
  // IP Helper names an adapter by its NetCfgInstanceId, kept in the alias.
  std::string guid, description;
  if (kernel::reg_query_string(a->key_path, "NetCfgInstanceId", &guid)) {
    kernel::reg_query_string(a->key_path, "DriverDesc", &description);
    // The GUID comes first, followed by a space and the description if there is one. Without a
    // NetCfgInstanceId the alias is left alone.
    tap::set_alias(attrs.interface_name, description.empty() ? guid : guid + " " + description);
  }
  if (attrs.media_connect_state == MediaConnectStateConnected) tap::set_carrier(fd, true);
  return NDIS_STATUS_SUCCESS;
}

std::string configuration_path(NDIS_HANDLE adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  return a ? a->key_path : std::string();
}

bool read_configuration_string(NDIS_HANDLE adapter, const char* name, std::string* out) {
  return kernel::reg_query_string(configuration_path(adapter), name, out);
}

bool read_configuration_dword(NDIS_HANDLE adapter, const char* name, std::uint32_t* out) {
  return kernel::reg_query_dword(configuration_path(adapter), name, out);
}

// Reads take the full kernel path, but writing goes through the HKLM registry API, so a path
// outside \Registry\Machine returns false.
bool write_configuration_string(NDIS_HANDLE adapter, const char* name, const std::string& value) {
  std::string subkey = machine_subkey(configuration_path(adapter));
  if (subkey.empty()) return false;
  reg::HKEY key = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, subkey.c_str(), 0, reg::KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return false;
  // REG_SZ data includes its terminating zero: "abc" is stored as 4 bytes.
  DWORD e = reg::set_value(key, name, reg::REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
  reg::close_key(key);
  return e == ERROR_SUCCESS;
}

// Accepts twelve hex digits with "-" or ":" anywhere between them: "02-1A-00-00-00-01" becomes 02
// 1A 00 00 00 01. The caller's mac is untouched unless the whole text parses, so a default placed
// there survives a bad value.
bool read_network_address(NDIS_HANDLE adapter, std::uint8_t mac[6]) {
  std::string text;
  if (!read_configuration_string(adapter, "NetworkAddress", &text)) return false;
  std::string digits;
  for (char c : text)
    if (c != '-' && c != ':') digits.push_back(c);
  if (digits.size() != 12) return false;
  std::uint8_t out[6];
  for (int i = 0; i < 6; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    int hi = nibble(digits[2 * i]), lo = nibble(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "1A" gives 1 << 4 | 10, which is 0x1A.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  std::memcpy(mac, out, 6);
  return true;
}

// ---- Descriptors
namespace {
// Serves both list and buffer pools; with_nb makes each list come with one NET_BUFFER of its own.
struct Pool {
  bool with_nb = false;
  std::atomic<long> outstanding{0};
};
}  // namespace

NDIS_HANDLE allocate_nbl_pool(NDIS_HANDLE, bool allocate_net_buffer) {
  auto* p = new Pool;
  p->with_nb = allocate_net_buffer;
  return p;
}

NDIS_HANDLE allocate_nb_pool(NDIS_HANDLE) { return new Pool; }

// Free the pool's lists and buffers first, since free_nbl and free_nb still read the pool through
// their handle.
void free_pool(NDIS_HANDLE pool) { delete static_cast<Pool*>(pool); }

NET_BUFFER_LIST* allocate_nbl(NDIS_HANDLE pool) {
  auto* p = static_cast<Pool*>(pool);
  if (!p) return nullptr;
  auto* l = new NET_BUFFER_LIST;
  l->NdisPoolHandle = pool;
  if (p->with_nb) l->FirstNetBuffer = new NET_BUFFER;
  ++p->outstanding;
  return l;
}

void free_nbl(NET_BUFFER_LIST* nbl) {
  if (!nbl) return;
  auto* p = static_cast<Pool*>(nbl->NdisPoolHandle);
  // Only the buffer that allocate_nbl created is freed. Buffers from a separate pool, and the
  // MDLs, remain the caller's to free.
  if (p && p->with_nb) delete nbl->FirstNetBuffer;
  if (p) --p->outstanding;
  delete nbl;
}

NET_BUFFER* allocate_nb(NDIS_HANDLE pool, kernel::MDL* mdl, std::uint32_t offset, std::uint32_t length) {
  auto* p = static_cast<Pool*>(pool);
  if (!p) return nullptr;
  auto* b = new NET_BUFFER;
  b->CurrentMdl = mdl;
  b->DataOffset = offset;
  b->DataLength = length;
  b->NdisPoolHandle = pool;
  ++p->outstanding;
  return b;
}

void free_nb(NET_BUFFER* nb) {
  if (!nb) return;
  if (auto* p = static_cast<Pool*>(nb->NdisPoolHandle)) --p->outstanding;
  delete nb;
}

// Describes the caller's memory without copying it, so that memory has to outlive the MDL;
// free_mdl leaves it alone.
kernel::MDL* allocate_mdl(void* address, std::uint32_t length) {
  auto* m = new kernel::MDL;
  m->address = static_cast<std::uint8_t*>(address);
  m->byte_count = length;
  return m;
}

void free_mdl(kernel::MDL* mdl) { delete mdl; }

// ---- Data path
void send_complete(NDIS_HANDLE, NET_BUFFER_LIST* lists, std::uint32_t) {
  while (lists) {
    // Read before the block is freed, since the link lives inside it.
    NET_BUFFER_LIST* next = lists->Next;
    auto* block = reinterpret_cast<SendBlock*>(lists);
    if (block->status_out) *block->status_out = lists->Status;
    // Destroyed and released in two steps because frame_list built the block with placement new in
    // a larger raw allocation.
    block->~SendBlock();
    ::operator delete(block);
    lists = next;
  }
}

// Writes each NET_BUFFER as one frame, taken from its CurrentMdl alone, so a frame has to be
// contiguous there. The lists go back to the miniport before this returns, whether or not the
// writes succeeded.
void indicate_receive(NDIS_HANDLE adapter, NET_BUFFER_LIST* lists, std::uint32_t, std::uint32_t,
                      std::uint32_t flags) {
  auto* a = static_cast<Adapter*>(adapter);
  if (a->tap.get() >= 0) {
    for (NET_BUFFER_LIST* l = lists; l; l = l->Next)
      for (NET_BUFFER* b = l->FirstNetBuffer; b; b = b->Next) {
        const std::uint8_t* data = b->CurrentMdl ? b->CurrentMdl->address + b->DataOffset : nullptr;
        // A missing MDL, a failed write and a short write each count as one dropped frame.
        if (!data || ::write(a->tap.get(), data, b->DataLength) != static_cast<ssize_t>(b->DataLength)) ++a->dropped;
      }
  } else if (a->fake) {
    std::lock_guard<std::mutex> lock(a->fake_mu);
    for (NET_BUFFER_LIST* l = lists; l; l = l->Next)
      for (NET_BUFFER* b = l->FirstNetBuffer; b; b = b->Next) {
        const std::uint8_t* data = b->CurrentMdl ? b->CurrentMdl->address + b->DataOffset : nullptr;
        if (data) a->indicated.emplace_back(data, data + b->DataLength);
      }
  }
  a->m->chars.return_net_buffer_lists(a->context, lists, flags & 0x1);
}

void indicate_status(NDIS_HANDLE adapter, const NDIS_STATUS_INDICATION& ind) {
  auto* a = static_cast<Adapter*>(adapter);
  // The size is checked before the cast, so a truncated link-state buffer is ignored rather than
  // read past its end.
  if (!a || ind.StatusCode != NDIS_STATUS_LINK_STATE || !ind.StatusBuffer ||
      ind.StatusBufferSize < sizeof(NDIS_LINK_STATE))
    return;
  const auto* ls = static_cast<const NDIS_LINK_STATE*>(ind.StatusBuffer);
  if (a->tap.get() >= 0) tap::set_carrier(a->tap.get(), ls->MediaConnectState == MediaConnectStateConnected);
}

NDIS_STATUS oid_request(NDIS_HANDLE adapter, NDIS_OID_REQUEST* request) {
  auto* a = static_cast<Adapter*>(adapter);
  if (!a || !a->m->chars.oid_request) return NDIS_STATUS_FAILURE;
  return a->m->chars.oid_request(a->context, request);
}

NDIS_STATUS pause_adapter(NDIS_HANDLE adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  return a && a->m->chars.pause ? a->m->chars.pause(a->context) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS restart_adapter(NDIS_HANDLE adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  return a && a->m->chars.restart ? a->m->chars.restart(a->context) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS reset_adapter(NDIS_HANDLE adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  bool addressing = false;
  return a && a->m->chars.reset ? a->m->chars.reset(a->context, &addressing) : NDIS_STATUS_FAILURE;
}

// Takes no hold on the adapter: the handle is good only until the adapter is removed. One that is
// being halted is still found.
NDIS_HANDLE adapter_by_interface(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_miniport) return nullptr;
  for (Adapter* a : g_miniport->adapters)
    if (a->if_name == name) return a;
  return nullptr;
}

std::uint64_t dropped_indications(NDIS_HANDLE adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  return a ? a->dropped.load() : 0;
}

NTSTATUS adapter_add(NDIS_HANDLE driver_handle, const std::string& driver_key_path, NDIS_HANDLE* adapter) {
  return add(driver_handle, driver_key_path, false, adapter);
}

NTSTATUS fake_adapter_add(NDIS_HANDLE driver_handle, const std::string& driver_key_path, NDIS_HANDLE* adapter) {
  return add(driver_handle, driver_key_path, true, adapter);
}

void adapter_remove(NDIS_HANDLE adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Miniport* m = g_miniport;
    if (!m || a->halting || std::find(m->adapters.begin(), m->adapters.end(), a) == m->adapters.end()) return;
    // Set under the lock, so a second removal during the halt returns early instead of halting
    // twice.
    a->halting = true;
  }
  // The adapter stays listed until its TAP is gone, so one that is no
  // longer found has left the host too.
  Miniport* m = a->m;
  stop_receive(a);
  m->chars.halt(a->context, 0);
  a->tap.reset();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = std::find(m->adapters.begin(), m->adapters.end(), a);
    if (it != m->adapters.end()) m->adapters.erase(it);
  }
  delete a;
}

NDIS_STATUS fake_adapter_send(NDIS_HANDLE adapter, const void* frame, std::uint32_t length) {
  auto* a = static_cast<Adapter*>(adapter);
  if (!a || !a->fake) return NDIS_STATUS_FAILURE;
  NDIS_STATUS status = NDIS_STATUS_PENDING;
  NET_BUFFER_LIST* l = frame_list(static_cast<const std::uint8_t*>(frame), length, a);
  // The block points at this function's local, so the send handler has to complete the list before
  // it returns. The value send_complete stores is then the result.
  reinterpret_cast<SendBlock*>(l)->status_out = &status;
  a->m->chars.send_net_buffer_lists(a->context, l, 0, 0);
  return status;
}

std::vector<std::vector<std::uint8_t>> fake_adapter_take_indicated(NDIS_HANDLE adapter) {
  auto* a = static_cast<Adapter*>(adapter);
  std::vector<std::vector<std::uint8_t>> out;
  if (!a) return out;
  std::lock_guard<std::mutex> lock(a->fake_mu);
  // The swap empties the store, so each frame is handed out once, in the order it was indicated.
  out.swap(a->indicated);
  return out;
}

// ---- PnP over the device store
void sync_device_store(NDIS_HANDLE driver_handle, const std::string& service) {
  Miniport* m = static_cast<Miniport*>(driver_handle);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!m || m != g_miniport) return;
  }
  // Held for the whole pass so that two syncs cannot both add an adapter for the same node. g_mu
  // is not held here, because add and adapter_remove lock it themselves.
  std::lock_guard<std::mutex> lock(m->pnp_mu);
  std::map<std::string, devstore::device_node, plat::text::ILess> wanted;
  for (const devstore::device_node& d : devstore::list_nodes())
    if (plat::text::iequals(d.service, service) && !d.driver.empty() && !d.disabled) wanted[d.instance_id] = d;
  for (auto it = m->nodes.begin(); it != m->nodes.end();) {
    if (wanted.count(it->first) && valid_adapter(it->second)) {
      ++it;
      continue;
    }
    adapter_remove(it->second);
    it = m->nodes.erase(it);
  }
  for (const auto& [id, node] : wanted) {
    if (m->nodes.count(id)) continue;
    NDIS_HANDLE a = nullptr;
    // A failed add leaves the node out of the map, so the next sync tries it again.
    if (add(m, node.driver_key_path(), false, &a) == kernel::STATUS_SUCCESS) m->nodes[id] = static_cast<Adapter*>(a);
  }
}

bool start_device_watch(NDIS_HANDLE driver_handle, const std::string& service) {
  stop_device_watch();
  // The nodes present now have their adapters when this returns; the watch
  // then follows the changes.
  sync_device_store(driver_handle, service);
  auto watch = std::make_unique<devstore::Watch>([driver_handle, service] { sync_device_store(driver_handle, service); });
  // On failure the adapters added by the first sync stay; only the following of changes is
  // missing.
  if (!watch->running()) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  g_watch = std::move(watch);
  return true;
}

void stop_device_watch() {
  std::unique_ptr<devstore::Watch> w;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    w.swap(g_watch);
  }
  // Destroyed after g_mu is released, because the watch's callback locks g_mu and waiting for it
  // under the lock would deadlock.
  w.reset();
}

NTSTATUS register_device(NDIS_HANDLE, const std::string& name, const kernel::dispatch_table& major,
                         kernel::DEVICE_OBJECT** device, NDIS_HANDLE* device_handle) {
  NTSTATUS st = kernel::ctldev_create(name, major, device);
  // The device object doubles as the handle, which is why deregister_device can cast it straight
  // back.
  if (st == kernel::STATUS_SUCCESS) {
    (*device)->Flags |= kernel::DO_DIRECT_IO;
    *device_handle = *device;
  }
  return st;
}

NTSTATUS deregister_device(NDIS_HANDLE device_handle) {
  if (!device_handle) return kernel::STATUS_INVALID_PARAMETER;
  kernel::ctldev_delete(static_cast<kernel::DEVICE_OBJECT*>(device_handle));
  return kernel::STATUS_SUCCESS;
}

}  // namespace plat::ndis
