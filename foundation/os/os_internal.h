// Pieces of the OS layer exposed for its tests.
#pragma once

#include "platform/sock/sock.h"

// The capacity of the calling thread's destructor list (0 without a record).
int MtThreadDtorCapacity();

namespace yx {

// Accepts connections on `listener` until the one whose peer is `connector`
// arrives, closing the others (at most 64): the socket, or INVALID_SOCKET.
plat::sock::SOCKET accept_own_peer(plat::sock::SOCKET listener, plat::sock::SOCKET connector);

}  // namespace yx
