// The transports that messaging::setup makes by kind.

#include <new>

#include "foundation/log/qxerror.h"
#include "foundation/messaging/messaging.h"
#include "foundation/messaging/transports.h"

// Turns a transport kind into a newly allocated object and logs its creation. Only the multi-pipe
// receives the server and multi flags. An unknown kind returns null at once, and a failed nothrow
// allocation also comes back as null, without a log line.
PipeInterface* messaging_make_transport(int kind, int server, int multi) {
  const char* fn = "messaging::setup";
  const char* what = nullptr;
  PipeInterface* transport = nullptr;
  switch (kind) {
    case MESSAGING_TCP_PIPE:
      transport = new (std::nothrow) TcpPipe;
      what = "TCP pipe";
      break;
    case MESSAGING_NAMED_PIPE:
      transport = new (std::nothrow) NamedPipe;
      what = "named pipe";
      break;
    case MESSAGING_TCP_MULTI_PIPE:
      transport = new (std::nothrow) TcpMultiPipe(server, multi);
      what = "TCP multi-pipe";
      break;
    default:
      return nullptr;
  }
  if (transport) QX_LOG("messaging", 4, 0, "%s: created a new %s", fn, what);
  return transport;
}
