#include "foundation/messaging/transports.h"

// Temporary until the transports are built on the event loop.
PipeInterface* messaging_make_transport(int, int, int) { return nullptr; }
