// The workspace packet filter: with the allow-only-Kiln flag set, a packet
// from the adapter goes to the gateway only when the process that owns its
// local port runs inside the Kiln workspace (the workspace marks each of its
// processes with an event named after the process id), or is the system or
// the DNS client service. ICMP, which has no port, passes.
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/conntab/conntab.h"
#include "platform/error/error.h"
#include "platform/ntobj/ntobj.h"
#include "platform/svc/svc.h"
#include "platform/sync/sync.h"
#include "service/lease/hl_mngr.h"
#include "service/tunnel/ssl_tunnel.h"

namespace {

const char kTopic[] = "ssl_tunnel";
constexpr int kIpHeader = 20;        // the header is taken as 20 bytes long
constexpr double kTableLifeMs = 2000;
constexpr plat::DWORD kFirstBuffer = 20000;
constexpr plat::DWORD kSystemPid = 4;

// One owner table, kept for kTableLifeMs.
struct OwnerTable {
  bool tcp;
  std::vector<unsigned char> bytes;
  double read_at = -1;  // environment clock, ms; -1 never read

  bool read(double now) {
    namespace ct = plat::conntab;
    plat::DWORD size = kFirstBuffer;
    for (int attempt = 0; attempt < 2; attempt++) {
      bytes.assign(size, 0);
      plat::DWORD rc = tcp ? ct::get_tcp_table(bytes.data(), &size, plat::FALSE, ct::AF_INET_FAMILY,
                                               ct::TCP_TABLE_OWNER_PID_ALL, 0)
                           : ct::get_udp_table(bytes.data(), &size, plat::FALSE, ct::AF_INET_FAMILY,
                                               ct::UDP_TABLE_OWNER_PID, 0);
      if (rc == plat::ERROR_SUCCESS) {
        read_at = now;
        return true;
      }
      if (rc != plat::ERROR_INSUFFICIENT_BUFFER) break;
    }
    bytes.clear();
    read_at = -1;
    return false;
  }

  // The owner of the local port (two bytes, network order), 0 when none.
  plat::DWORD find(const unsigned char port[2]) const {
    if (bytes.size() < 4) return 0;
    plat::DWORD count = plat::bytes::le32(bytes.data());
    const size_t row = tcp ? plat::conntab::TCP_ROW_SIZE : plat::conntab::UDP_ROW_SIZE;
    const size_t port_at = tcp ? 8 : 4;
    const size_t pid_at = tcp ? 20 : 8;
    for (size_t i = 0; i < count && 4 + (i + 1) * row <= bytes.size(); i++) {
      const unsigned char* r = bytes.data() + 4 + i * row;
      if (r[port_at] == port[0] && r[port_at + 1] == port[1]) {
        plat::DWORD pid = plat::bytes::le32(r + pid_at);
        if (pid) return pid;
      }
    }
    return 0;
  }

  plat::DWORD owner(const unsigned char port[2]) {
    double now = T_env_now(nullptr);
    if (read_at >= 0 && now - read_at < kTableLifeMs) {
      plat::DWORD pid = find(port);
      if (pid) return pid;
    }
    if (!read(now)) return 0;
    return find(port);
  }
};

OwnerTable g_tcp{true, {}, -1};
OwnerTable g_udp{false, {}, -1};

// The DNS client service's process, looked up once.
plat::DWORD dns_client_pid() {
  static bool looked_up = false;
  static plat::DWORD pid = 0;
  if (looked_up) return pid;
  looked_up = true;
  plat::SvcHandle manager = plat::svc_open_manager(nullptr, nullptr, plat::SC_MANAGER_CONNECT);
  if (!manager) return pid;
  if (plat::SvcHandle service = plat::svc_open(manager, "Dnscache", plat::SERVICE_QUERY_STATUS)) {
    plat::service_status_process status{};
    if (plat::svc_query_status_ex(service, &status)) pid = status.process_id;
    plat::svc_close(service);
  }
  plat::svc_close(manager);
  return pid;
}

}  // namespace

bool ssl_tunnel::IsProcessInsideKiln(const vnk_packet_desc* packet) {
  static const char fn[] = "ssl_tunnel::IsProcessInsideKiln";
  if (!packet || !packet->start || packet->length < packet->extra_prefix + kIpHeader) return false;
  const unsigned char* ip = reinterpret_cast<const unsigned char*>(packet->start) + packet->extra_prefix;
  const int protocol = ip[9];
  unsigned char port[2] = {0, 0};
  if (packet->length - packet->extra_prefix - kIpHeader >= 4) {
    port[0] = ip[kIpHeader];
    port[1] = ip[kIpHeader + 1];
  }
  plat::DWORD pid = 0;
  if (protocol == 6)
    pid = g_tcp.owner(port);
  else if (protocol == 17)
    pid = g_udp.owner(port);
  if (pid == 0) {
    if (protocol == 1) return true;
    QX_LOG(kTopic, 3, 0, "%s: Error - process id not found, drop packet. Protocol = %d.", fn, protocol);
    return false;
  }
  if (pid == kSystemPid || pid == dns_client_pid()) return true;

  plat::DWORD session = 0;
  plat::process_session_id(pid, &session);
  char name[96];
  if (session == 0)
    snprintf(name, sizeof name, "\\BaseNamedObjects\\DRELMOK_%x", pid);
  else
    snprintf(name, sizeof name, "\\Sessions\\%d\\BaseNamedObjects\\DRELMOK_%x", static_cast<int>(session), pid);
  plat::HANDLE event = nullptr;
  plat::NTSTATUS status = plat::nt_open_event(&event, plat::EVENT_QUERY_STATE, name);
  if (status == plat::STATUS_SUCCESS) {
    plat::close_handle(event);
    return true;
  }
  return status == plat::STATUS_ACCESS_DENIED;
}
