// Reason codes: the numbered reasons for which a connection ended, failed or
// could not start, and their user texts.
//
// The numbers travel between the tunnel service and the web control in the
// disconnected message, and the message transports and the messaging layer
// report their failures with them. reason_text gives the user text of a code:
// a static string that callers neither copy nor free, "unknown" for a code
// not in the table. The web control's build (QUILLAN_BUILD_CONTROL) has one
// more row, 51.
#pragma once

#include <cstdint>

typedef std::uint32_t vell_client_reas_code;

// The codes that the foundation reports itself.
enum : vell_client_reas_code {
  VELL_REAS_PIPE_BROKEN = 341,        // connection broken (reset)
  VELL_REAS_PIPE_STOPPED = 342,       // the peer ended the stream
  VELL_REAS_PIPE_READ_FAILED = 343,
  VELL_REAS_PIPE_WRITE_FAILED = 344,
  VELL_REAS_MSG_SEND_FAILED = 371,
  VELL_REAS_OPAQUE_EMPTY = 372,
  VELL_REAS_MSG_NO_FIT = 373,         // received data does not fit the buffer
};

const char* reason_text(vell_client_reas_code code);
