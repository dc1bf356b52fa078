// zqii: the interface-information library (interfaces, best interface to an
// address, address-change clients). This header declares what the service
// shell calls at start-up and shutdown.
#pragma once

// Reference-counted start: the library's mode (0 and up) on success, -1 when
// it could not start. The argument is stored and otherwise unused.
int zqii_start(int argument);
// Drops one use; the last one releases the library.
void zqii_stop();
