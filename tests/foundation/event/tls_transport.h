// A TLS client for the connection tests, over OpenSSL memory BIOs, used the
// way a TLS layer uses a connection: the handshake runs as a pushed handler
// on the connection's own reads and writes; when it is done the connection
// gets the TLS transport table (read, write, pending, close) and the handler
// stack is popped, so the caller's handler runs again in the resume state.
#pragma once

#include "foundation/event/yxasync.h"

namespace yxtest {

struct TlsStats {
  int handshake_steps = 0;
  int reads = 0;
  int buffered_reads = 0;  // reads answered from decrypted bytes already held
  int pending_yes = 0;     // pending() calls that reported held input
  int writes = 0;
  int retries = 0;         // writes answered YXASYNC_RETRY
};
TlsStats& tls_stats();

// On a connected connection: 0, or -1.
int tls_start(yxasync_conn* conn, int resume_state);

}  // namespace yxtest
