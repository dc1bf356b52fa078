// The session object (dp) under sequences of what can happen to it: the
// control's messages on two connections (well-formed, or any command with
// any payload), the transport's failures, the tunnel's outcomes (it comes
// up, it stops with any code and text) and the loop's next rounds, in the
// order the input gives. A test double stands in for the tunnel. Whatever
// the order: at most one tunnel lives, every reply is one whole frame of a
// payload the messaging layer can carry, and a DISCONNECTED_RP is
// well-formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "service/dp/dp.h"
#include "service/tunnel/ssl_tunnel.h"
#include "tests/foundation/messaging/fake_pipe.h"

namespace {

struct Tunnel {
  ssl_tunnel* self;
  ssl_tunnel_status_cb status;
  ssl_tunnel_established_cb established;
  void* owner;
  Tunnel_params* params = nullptr;
  bool live = true;
};
std::vector<std::unique_ptr<Tunnel>> g_tunnels;
bool g_refuse = false;

Tunnel* record_of(const ssl_tunnel* t) {
  for (auto& r : g_tunnels)
    if (r->self == t && r->live) return r.get();
  abort();  // a call on a tunnel that was deleted
}

Tunnel* live_tunnel() {
  Tunnel* found = nullptr;
  for (auto& r : g_tunnels) {
    if (!r->live) continue;
    if (found) abort();  // two tunnels at once
    found = r.get();
  }
  return found;
}

}  // namespace

// ---- The tunnel's double ----------------------------------------------------------

ssl_tunnel* ssl_tunnel_new(ssl_tunnel_status_cb status, ssl_tunnel_established_cb established, void* owner) {
  if (g_refuse) return nullptr;
  return new ssl_tunnel(status, established, owner);
}

ssl_tunnel::ssl_tunnel(ssl_tunnel_status_cb status, ssl_tunnel_established_cb established, void* owner) {
  auto r = std::make_unique<Tunnel>();
  r->self = this;
  r->status = status;
  r->established = established;
  r->owner = owner;
  g_tunnels.push_back(std::move(r));
}

ssl_tunnel::~ssl_tunnel() {
  Tunnel* r = record_of(this);
  Tunnel_params_free(r->params);
  r->params = nullptr;
  r->live = false;
}

void ssl_tunnel::connect(Tunnel_params* params) {
  Tunnel* r = record_of(this);
  if (r->params) abort();  // connect runs once
  r->params = params;
  // What the tunnel reads of them.
  for (const char* text : {params->username, params->passwd, params->gw_res, params->server_fingerprint})
    if (text) (void)std::strlen(text);
}

void ssl_tunnel::tunnel_disconnect(vell_client_reas_code, const char* text) {
  record_of(this);
  if (text) (void)std::strlen(text);
}

void ssl_tunnel::reauthenticate(const char* cookie) {
  record_of(this);
  if (cookie) (void)std::strlen(cookie);
}

void ssl_tunnel::proxy_authentication(const gui2d_proxy_creds_rp* c) {
  record_of(this);
  (void)std::strlen(c->user);
  (void)std::strlen(c->password);
}

void ssl_tunnel::SetAllowOnlyPacketsFromKiln(std::uint8_t) { record_of(this); }

// ---- The sequences ------------------------------------------------------------------

namespace {

struct Script {
  const std::uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::string take(size_t k) {
    if (k > n) k = n;
    std::string out(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return out;
  }
};

std::uint32_t le32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string frame(std::uint32_t command, const std::string& payload) {
  std::string f(8, '\0');
  for (int i = 0; i < 4; ++i) {
    f[i] = static_cast<char>(command >> (8 * i));
    f[4 + i] = static_cast<char>(payload.size() >> (8 * i));
  }
  return f + payload;
}

// A text of up to `max` characters from the input (NUL-free).
std::string text(Script& s, size_t max) {
  std::string t = s.take(s.byte() % (max + 1));
  for (char& c : t)
    if (!c) c = 'n';
  return t;
}

void copy_to(char* to, size_t size, const std::string& from) {
  std::snprintf(to, size, "%s", from.c_str());
}

const std::uint32_t kCommands[] = {VELL_GUI2D_HELLO_RQ,       VELL_GUI2D_INIT_DATA, VELL_GUI2D_DISCONNECT_RQ,
                                   VELL_GUI2D_PROXY_CREDS_RP, VELL_GUI2D_REAUTH_RQ, VELL_GUI2D_INIT_DATA_EX};

// Every reply sent since the last look.
void check_replies(qtest::FakePipe* pipe, size_t* seen) {
  for (; *seen < pipe->sent.size(); ++*seen) {
    const std::string& f = pipe->sent[*seen].bytes;
    if (f.size() < 8 || le32(f, 4) != f.size() - 8 || f.size() - 8 > MESSAGING_MAX_PAYLOAD) abort();
    if (le32(f, 0) == VELL_D2GUI_DISCONNECTED_RP) {
      d2gui_disconnect_rp rp{};
      if (!vell_decode_disconnect_rp(f.data() + 8, f.size() - 8, &rp)) abort();
      if (rp.total_length != f.size() - 8 || rp.text.size() + 9 != rp.total_length) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  Script s{data, size};
  g_tunnels.clear();
  g_refuse = false;
  auto* pipe = new qtest::FakePipe;
  auto d = std::make_unique<dp>(pipe);
  if (!dp_add_msg_handlers(d.get())) abort();
  init_err_cb(d.get());
  if (!d->msg->init("7776")) abort();
  size_t seen = 0;
  hl_params lease{};
  lease.address = 0x0A090005;
  lease.mask = 0xFFFFFF00;
  lease.app_count = 1;
  std::strcpy(lease.apps[0], "mail");

  for (int steps = 0; !s.empty() && steps < 64; ++steps) {
    const std::uint8_t op = s.byte();
    const std::uint32_t pipe_id = 7 + (op >> 7);
    switch (op % 11) {
      case 0:
        pipe->feed(pipe_id, frame(VELL_GUI2D_HELLO_RQ, ""));
        break;
      case 1: {
        gui2d_init_data in{};
        in.gw_ip = 0x0A010203;
        copy_to(in.gw_name, sizeof in.gw_name, text(s, 64));
        in.gw_port = 443;
        in.proxy_ip = (s.byte() & 1) ? 0xC0A80709 : 0;
        in.proxy_port = 3128;
        copy_to(in.server_cn, sizeof in.server_cn, text(s, 256));
        copy_to(in.username, sizeof in.username, text(s, 256));
        copy_to(in.password, sizeof in.password, text(s, 128));
        copy_to(in.server_fingerprint, sizeof in.server_fingerprint, text(s, 256));
        in.is_automatic_proxy_replacement = s.byte() & 1;
        unsigned char p[VELL_INIT_DATA_SIZE];
        vell_encode_init_data(in, p);
        pipe->feed(pipe_id, frame(VELL_GUI2D_INIT_DATA, std::string(reinterpret_cast<char*>(p), sizeof p)));
        break;
      }
      case 2: {
        unsigned char p[VELL_DISCONNECT_RQ_SIZE];
        vell_encode_disconnect_rq(s.byte() % 4, p);
        pipe->feed(pipe_id, frame(VELL_GUI2D_DISCONNECT_RQ, std::string(reinterpret_cast<char*>(p), sizeof p)));
        break;
      }
      case 3: {
        unsigned char p[VELL_PROXY_CREDS_RP_SIZE];
        const std::string user = text(s, 256), password = text(s, 128);
        vell_encode_proxy_creds_rp(user.c_str(), password.c_str(), p);
        pipe->feed(pipe_id, frame(VELL_GUI2D_PROXY_CREDS_RP, std::string(reinterpret_cast<char*>(p), sizeof p)));
        break;
      }
      case 4: {
        unsigned char p[VELL_REAUTH_RQ_SIZE];
        vell_encode_reauth_rq(text(s, 127).c_str(), p);
        pipe->feed(pipe_id, frame(VELL_GUI2D_REAUTH_RQ, std::string(reinterpret_cast<char*>(p), sizeof p)));
        break;
      }
      case 5: {
        // Any command of the set with any payload (a short one is refused by
        // the messaging layer, a long one carries bytes the layout ignores).
        const std::uint32_t command = kCommands[s.byte() % 6];
        const size_t length = static_cast<size_t>(s.byte()) << 3 | (s.byte() & 7);
        std::string payload = s.take(length);
        payload.resize(length, '\xff');
        pipe->feed(pipe_id, frame(command, payload).substr(0, PIPE_CHUNK_SIZE));
        break;
      }
      case 6:
        if (Tunnel* t = live_tunnel()) {
          const vell_client_reas_code code = s.byte() | (s.byte() & 3) << 8;
          std::string why = (s.byte() & 1) ? text(s, 255) : std::string(51300, 'w');
          t->status(code, (s.byte() & 1) ? why.c_str() : nullptr, t->owner);
        }
        break;
      case 7:
        if (Tunnel* t = live_tunnel()) t->established(&lease, t->owner);
        break;
      case 8: {
        static const vell_client_reas_code codes[] = {341, 342, 343, 344, 373};
        pipe->fail(pipe_id, codes[s.byte() % 5]);
        break;
      }
      case 9:
        T_event_run_timers(nullptr);
        break;
      case 10:
        g_refuse = s.byte() & 1;
        pipe->send_result = (s.byte() % 8) != 0;
        break;
    }
    live_tunnel();
    check_replies(pipe, &seen);
  }
  T_event_run_timers(nullptr);
  check_replies(pipe, &seen);
  d.reset();
  T_event_run_timers(nullptr);
  live_tunnel();
  for (auto& t : g_tunnels)
    if (t->live) abort();  // the session's end deletes its tunnel
  g_tunnels.clear();
  return 0;
}
