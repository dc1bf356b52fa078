// The route table interface over IP Helper's route calls, with the calls of
// Windows Vista and later as the fall-back of a refused add.
#include "service/route-table/zqrti.h"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/log/qxerror.h"
#include "foundation/os/yxos.h"
#include "platform/iphlp/iphlp.h"
#include "service/ifinfo/zqii.h"

namespace ip = plat::iphlp;
using plat::DWORD;
using plat::ULONG;

namespace {

// Turns route requests into IP Helper calls and folds the system's error codes into the ZQRTI set.
// Add, delete and metric change share one frame: route_call_start starts the interface library and
// finds a missing interface index, the work runs if that gave ZQRTI_OK, and zqii_stop balances the
// start. Interface records come from the list held by zqrti_CreateStaticIfTable or, without one,
// from a fresh read. The held list and the remembered buffer size are file-wide state without a
// lock.
constexpr DWORD kNotSupported = plat::ERROR_NOT_SUPPORTED;  // 50
constexpr DWORD kInvalidParameter = plat::ERROR_INVALID_PARAMETER;  // 87

// The static interface table and the size it needed last.
std::vector<unsigned char> g_static_table;
// A flag of its own, because a list with no interfaces is also a valid held table and leaves
// g_static_table empty.
bool g_have_static = false;
// Zero means no size is known yet. The value outlives the static table, so a later read starts
// from the last size reported.
unsigned g_table_size = 0;

bool is_vista_or_later() { return YxOsVersion() >= YX_OS_VISTA; }

// Reads the extended interface list into *buf: 0, 5 or 6.
int read_if_table(std::vector<unsigned char>* buf, int* count) {
  // The list can outgrow the buffer, so a result of -3 stores the size reported back and tries
  // again. Four tries bound the loop; if the last one still gives -3, the caller gets
  // ZQRTI_IF_TABLE.
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned size = g_table_size ? g_table_size : ZQII_REC_SIZE * 16;
    try {
      buf->assign(size, 0);
    } catch (const std::bad_alloc&) {
      return ZQRTI_NO_MEMORY;
    }
    int n = zqii_get_interface_list_ex(buf->data(), &size);
    if (n == -3) {
      g_table_size = size;
      continue;
    }
    if (n < 0) return ZQRTI_IF_TABLE;
    g_table_size = size;
    // Cuts the buffer to the records filled in, since find_record takes the end of the table from
    // its size and would otherwise decode zeroed ones.
    buf->resize(static_cast<size_t>(n) * ZQII_REC_SIZE);
    *count = n;
    return ZQRTI_OK;
  }
  return ZQRTI_IF_TABLE;
}

// The static table, or one read for this call into *own: null on failure
// with the code in *code.
const std::vector<unsigned char>* if_table(std::vector<unsigned char>* own, int* code) {
  // A held table wins even if the interfaces have changed since it was read. *code is not written
  // here, so callers set it beforehand.
  if (g_have_static) return &g_static_table;
  int n = 0;
  *code = read_if_table(own, &n);
  return *code == ZQRTI_OK ? own : nullptr;
}

template <class F>
bool find_record(const std::vector<unsigned char>& table, F match, zqii_if_record* out) {
  // The bound drops a trailing piece shorter than a record. Records are decoded into *out before
  // the test, so *out is meaningful to the caller only when the result is true.
  for (size_t off = 0; off + ZQII_REC_SIZE <= table.size(); off += ZQII_REC_SIZE) {
    zqii_record_decode(table.data() + off, out);
    if (match(*out)) return true;
  }
  return false;
}

// Common start of the route calls: the library is started (the caller
// stops it) and the interface index resolved.
int route_call_start(uint32_t gateway, int* if_index) {
  // ZQRTI_IF_TABLE_ZQII is reserved for this failure: callers skip zqii_stop on that code and must
  // call it on every other one.
  if (zqii_start(0) < 0) return ZQRTI_IF_TABLE_ZQII;
  if (*if_index != ZQRTI_NO_INDEX) return ZQRTI_OK;
  std::vector<unsigned char> own;
  int code = ZQRTI_OK;
  const std::vector<unsigned char>* table = if_table(&own, &code);
  if (!table) return ZQRTI_IF_TABLE;
  zqii_if_record rec;
  if (!find_record(*table, [gateway](const zqii_if_record& r) {
        return r.address != 0 && (r.address & r.mask) == (gateway & r.mask);
      }, &rec))
    return ZQRTI_UNKNOWN_IF;
  *if_index = static_cast<int>(rec.index);
  return ZQRTI_OK;
}

// 3 direct when the destination lies in the interface's subnet, else 4.
int zqrti_getForwardType(int if_index, uint32_t destination, DWORD* type) {
  std::vector<unsigned char> own;
  int code = ZQRTI_OK;
  const std::vector<unsigned char>* table = if_table(&own, &code);
  if (!table) {
    QX_LOG("zqrti", 1, 0, "zqrti_getForwardType failed to read If table\n");
    return ZQRTI_IF_TABLE;
  }
  zqii_if_record rec;
  *type = ip::MIB_IPROUTE_TYPE_INDIRECT;
  // An index that is not in the table is no error and leaves the type indirect. The subnet test
  // must come second, since rec holds the right interface only after a match.
  if (find_record(*table, [if_index](const zqii_if_record& r) { return r.index == static_cast<uint32_t>(if_index); },
                  &rec) &&
      (destination & rec.mask) == (rec.address & rec.mask))
    *type = ip::MIB_IPROUTE_TYPE_DIRECT;
  return ZQRTI_OK;
}

int prefix_length(uint32_t mask_net) {
  uint32_t m = __builtin_bswap32(mask_net);
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  return n;
}

// Needs the interface library started and a resolved index, because the type lookup may read the
// interface list. Addresses stay in network order throughout.
int create_route(uint32_t destination, uint32_t mask, uint32_t gateway, int if_index, int metric) {
  DWORD type = 0;
  if (int code = zqrti_getForwardType(if_index, destination, &type)) return code;
  ip::MIB_IPFORWARDROW row{};
  row.dwForwardDest = destination;
  row.dwForwardMask = mask;
  row.dwForwardPolicy = 0;
  row.dwForwardNextHop = gateway;
  row.dwForwardIfIndex = static_cast<DWORD>(if_index);
  row.dwForwardType = type;
  row.dwForwardProto = ip::MIB_IPPROTO_NETMGMT;
  row.dwForwardMetric1 = metric == ZQRTI_NO_METRIC ? 1 : static_cast<DWORD>(metric);
  // All ones marks the four further metrics as unused.
  row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 = 0xFFFFFFFF;
  DWORD e = ip::create_ip_forward_entry(&row);
  if (e == ip::NO_ERROR) return ZQRTI_OK;
  // Before Vista there is no second call to try, so the first error is final. From Vista on its
  // code is dropped and the newer call decides the result.
  if (!is_vista_or_later()) {
    if (e == kNotSupported) return ZQRTI_OS_ERROR;
    if (e == kInvalidParameter) return ZQRTI_INVALID_PARAM;
    return ZQRTI_UNKNOWN;
  }
  QX_LOG("zqrti", 2, 0, "zqrti_create_req: normal add_route failed. Identified as vista, calling new api");
  ip::MIB_IPFORWARD_ROW2 row2;
  // Has to run before the assignments, as it presets the fields that are not set below.
  ip::initialize_ip_forward_entry(&row2);
  row2.InterfaceIndex = static_cast<ULONG>(if_index);
  row2.DestinationPrefix = destination;
  row2.DestinationPrefixLength = static_cast<plat::BYTE>(prefix_length(mask));
  row2.NextHop = gateway;
  row2.SitePrefixLength = row2.DestinationPrefixLength;
  row2.Metric = row.dwForwardMetric1;
  row2.Protocol = ip::MIB_IPPROTO_NETMGMT;
  // An existing route is told apart from other failures here alone; the older call's path reports
  // it as ZQRTI_UNKNOWN.
  switch (ip::create_ip_forward_entry2(&row2)) {
    case ip::NO_ERROR: return ZQRTI_OK;
    case kNotSupported: return ZQRTI_OS_ERROR;
    case kInvalidParameter: return ZQRTI_INVALID_PARAM;
    case plat::ERROR_NOT_FOUND: return ZQRTI_UNKNOWN_IF;
    case plat::ERROR_OBJECT_ALREADY_EXISTS: return ZQRTI_EXISTS;
    default: return ZQRTI_UNKNOWN;
  }
}

// The whole forward table, asked for its size first: null on failure.
bool read_forward_table(std::vector<unsigned char>* buf, const char* caller) {
  // The table can grow between the size query and the read, so a buffer that has become too small
  // starts both calls again, up to four times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = 0;
    DWORD e = ip::get_ip_forward_table(nullptr, &size, plat::FALSE);
    // With a null buffer, ERROR_INSUFFICIENT_BUFFER is the expected answer that carries the size;
    // any other code, success included, ends the read.
    if (e != plat::ERROR_INSUFFICIENT_BUFFER) {
      QX_LOG("zqrti", 1, 0, "%s: GetIpForwardTable Failed", caller);
      return false;
    }
    try {
      buf->assign(size, 0);
    } catch (const std::bad_alloc&) {
      QX_LOG("zqrti", 1, 0, "%s: Malloc failed, Out of Memory!", caller);
      return false;
    }
    e = ip::get_ip_forward_table(reinterpret_cast<ip::MIB_IPFORWARDTABLE*>(buf->data()), &size, plat::FALSE);
    if (e == ip::NO_ERROR) return true;
    if (e != plat::ERROR_INSUFFICIENT_BUFFER) {
      QX_LOG("zqrti", 1, 0, "%s: GetIpForwardTable Failed", caller);
      return false;
    }
  }
  QX_LOG("zqrti", 1, 0, "%s: GetIpForwardTable Failed", caller);
  return false;
}

int map_interface_result(DWORD e) {
  switch (e) {
    case ip::NO_ERROR: return ZQRTI_OK;
    case kInvalidParameter: return ZQRTI_INVALID_PARAM;
    case plat::ERROR_NOT_FOUND: return ZQRTI_UNKNOWN_IF;
    default: return ZQRTI_UNKNOWN;
  }
}

}  // namespace

// Works on a copy of the table, so a parser that changes routes does not disturb the walk. A null
// parser is allowed and gives 0 once the table is read.
int zqrti_dump(zqrti_parser parser, void* argument) {
  std::vector<unsigned char> buf;
  if (!read_forward_table(&buf, "zqrti_dump_req")) {
    QX_LOG("zqrti", 1, 0, "zqrti_dump: cant req\n");
    return -1;
  }
  const auto* table = reinterpret_cast<const ip::MIB_IPFORWARDTABLE*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const ip::MIB_IPFORWARDROW& r = table->table[i];
    zqrti_route route{r.dwForwardDest, r.dwForwardNextHop, r.dwForwardMask, r.dwForwardIfIndex, r.dwForwardMetric1};
    if (parser && parser(&route, argument) == -1)
      QX_LOG("zqrti", 3, 0,
             "zqrti_dumpit: zqrti_dump_getdata: parser function failed! going to next entry anyway.\n");
  }
  return 0;
}

// The index is a by-value parameter, so the one found by route_call_start stays local and the
// caller does not learn it.
int zqrti_add_route(uint32_t destination, uint32_t mask, uint32_t gateway, int if_index, int metric) {
  int code = route_call_start(gateway, &if_index);
  if (code == ZQRTI_OK) code = create_route(destination, mask, gateway, if_index, metric);
  if (code != ZQRTI_IF_TABLE_ZQII) zqii_stop();
  return code;
}

int zqrti_delete_route(uint32_t destination, uint32_t mask, uint32_t gateway, int if_index) {
  int code = route_call_start(gateway, &if_index);
  if (code == ZQRTI_OK) {
    ip::MIB_IPFORWARDROW row{};
    row.dwForwardDest = destination;
    row.dwForwardMask = mask;
    row.dwForwardNextHop = gateway;
    row.dwForwardIfIndex = static_cast<DWORD>(if_index);
    // The system's reason is not passed on: a missing route and a refused delete both give
    // ZQRTI_OS_ERROR.
    if (ip::delete_ip_forward_entry(&row) != ip::NO_ERROR) code = ZQRTI_OS_ERROR;
  }
  if (code != ZQRTI_IF_TABLE_ZQII) zqii_stop();
  return code;
}

int zqrti_change_route_metric(uint32_t destination, uint32_t mask, uint32_t gateway, int if_index, int direction) {
  int code = route_call_start(gateway, &if_index);
  if (code == ZQRTI_OK) {
    std::vector<unsigned char> buf;
    if (!read_forward_table(&buf, "allocate_routing_table")) {
      QX_LOG("zqrti", 1, 0, "%s: Failed to allocate routing table", "change_routing_entries_metric");
      code = ZQRTI_OS_ERROR;
    } else {
      // The route itself: destination, mask, gateway and interface, so that
      // another route to the same prefix keeps its metric.
      auto* table = reinterpret_cast<ip::MIB_IPFORWARDTABLE*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        ip::MIB_IPFORWARDROW& r = table->table[i];
        if (r.dwForwardDest != destination || r.dwForwardMask != mask || r.dwForwardNextHop != gateway ||
            r.dwForwardIfIndex != static_cast<DWORD>(if_index))
          continue;
        // Adding 0xFFFFFFFF wraps to a subtraction of one, so 20 becomes 19. A direction of 0
        // counts as down.
        r.dwForwardMetric1 += direction > 0 ? 1 : static_cast<DWORD>(-1);
        r.dwForwardPolicy = 0;
        if (ip::set_ip_forward_entry(&r) != ip::NO_ERROR) {
          QX_LOG("zqrti", 1, 0, "Failed to set route dst: %x mask: %x", destination, mask);
          code = ZQRTI_OS_ERROR;
        }
        break;
      }
    }
  }
  if (code != ZQRTI_IF_TABLE_ZQII) zqii_stop();
  return code;
}

int zqrti_set_interface_metric(int if_index, int metric) {
  const char* fn = "zqrti_set_interface_metric";
  if (if_index == 0) return ZQRTI_INVALID_PARAM;
  if (!is_vista_or_later()) {
    QX_LOG("zqrti", 2, 0, "%s: not relevant for a non vista os", fn);
    return ZQRTI_NOT_SUPPORTED;
  }
  ip::MIB_IPINTERFACE_ROW row;
  ip::initialize_ip_interface_entry(&row);
  row.InterfaceIndex = static_cast<ULONG>(if_index);
  // Doubles as the check that the interface exists: an unknown index ends here, before anything is
  // written.
  DWORD e = ip::get_ip_interface_entry(&row);
  if (e != ip::NO_ERROR) return map_interface_result(e);
  QX_LOG("zqrti", 2, 0, "%s: previous state: UseAutomaticMetric=%d, metric=%d. Set to metric=%d", fn,
         row.UseAutomaticMetric, static_cast<int>(row.Metric), metric);
  // Written from a newly initialised row, so that the other values read above are not sent back
  // with the metric.
  ip::MIB_IPINTERFACE_ROW fresh;
  ip::initialize_ip_interface_entry(&fresh);
  fresh.InterfaceIndex = static_cast<ULONG>(if_index);
  fresh.UseAutomaticMetric = plat::FALSE;
  fresh.Metric = static_cast<ULONG>(metric);
  e = ip::set_ip_interface_entry(&fresh);
  if (e != ip::NO_ERROR) return map_interface_result(e);
  // Read again for the log alone; a failure here does not change the result.
  if (ip::get_ip_interface_entry(&row) == ip::NO_ERROR)
    QX_LOG("zqrti", 2, 0, "%s: new state: UseAutomaticMetric=%d, metric=%d", fn, row.UseAutomaticMetric,
           static_cast<int>(row.Metric));
  return ZQRTI_OK;
}

int zqrti_CreateStaticIfTable() {
  if (zqii_start(0) < 0) return ZQRTI_IF_TABLE;
  int n = 0;
  std::vector<unsigned char> table;
  int code = read_if_table(&table, &n);
  zqii_stop();
  if (code != ZQRTI_OK) return code;
  // Replaced only after a complete read, so a failed call leaves a table held earlier in use. The
  // records are plain bytes and outlast zqii_stop.
  g_static_table = std::move(table);
  g_have_static = true;
  return ZQRTI_OK;
}

int zqrti_DeleteStaticIfTable() {
  // Deleting without a held table is harmless, so a caller need not check whether the create
  // succeeded.
  if (!g_have_static) {
    QX_LOG("zqrti", 3, 0, "zqrti_DeleteStaticIfTable - static table is empty");
    return ZQRTI_OK;
  }
  g_static_table.clear();
  g_have_static = false;
  return ZQRTI_OK;
}

// Returns string literals, never null, so the result can go straight into a log call.
// ZQRTI_UNKNOWN shares the default text.
const char* zqrti_error_text(int code) {
  switch (code) {
    case ZQRTI_OK: return "No error";
    case ZQRTI_INVALID_PARAM: return "Invalid parameter(s)";
    case ZQRTI_INIT_ROUTING: return "Failed to initialize routing API";
    case ZQRTI_UNKNOWN_IF: return "Unknown network interface";
    case ZQRTI_NO_MEMORY: return "Out of memory";
    case ZQRTI_IF_TABLE: return "Failed to initialize interface table";
    case ZQRTI_IF_TABLE_ZQII: return "Failed to initialize interface table (ZQII API)";
    case ZQRTI_OS_ERROR: return "OS API returned error";
    case ZQRTI_NOT_SUPPORTED: return "Operation not supported on this operating system";
    case ZQRTI_NOT_IN_TABLE: return "Route not in table";
    case ZQRTI_EXISTS: return "route already exists";
    case ZQRTI_BAD_GATEWAY: return "Gateway does not exist or is a local address";
    case ZQRTI_IN_USE: return "Entry in use";
    case ZQRTI_OVERFLOW: return "routing table overflow";
    default: return "Unknown";
  }
}
