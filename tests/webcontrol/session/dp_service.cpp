// The service's side of the control's session tests, as a process of its
// own: the service's dp object with the real tunnel and link on the default
// event loop, serving port 7776; the lease manager, the binding order and
// the proxy image are the tunnel tests' doubles, and every adapter
// configuration completes. Logs to the file argv[1]; runs until it is
// killed.
#include <cstdio>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "service/dp/dp.h"
#include "service/tunnel/tunnel_link.h"
#include "tests/service/tunnel/tunnel_doubles.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QxSetTopic("protocols", QX_LEVEL_INFO, 5);
  QxSetTopic("ssl_tunnel", QX_LEVEL_INFO, 5);
  QxSetTopic("proxy_authentication", QX_LEVEL_INFO, 5);
  if (QxSetLog(argv[1]) != 1) return 3;
  plat::sock::WSADATA data;
  plat::sock::sockets_startup(0x0101, &data);
  qtest::reset_fake_lease();
  qtest::fake_lease().auto_complete = true;
  tunnel_link_set_factory(nullptr);
  dp* d = new dp();
  if (!dp_add_msg_handlers(d)) return 4;
  init_err_cb(d);
  if (!d->msg->init("7776")) return 5;
  std::printf("listening\n");
  std::fflush(stdout);
  T_event_mainloop();
  return 0;
}
