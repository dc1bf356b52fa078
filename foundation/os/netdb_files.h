// Readers of the system's network database files "services" and "protocol"
// (and the opener of "hosts") in the folder named by the Tcpip parameter
// DataBasePath, else %SystemRoot%\System32\drivers\etc. The folder is read
// and %NAME%-expanded once per process; its files are found through the
// Windows path mapping. Lines may end in LF or CR LF.
//
// Like the C library's readers these keep one open file per database and
// return entries in static storage, valid until the next call: call them
// from one thread at a time. They live in namespace yx so that they never
// stand in for the C library's functions of the same names.
#pragma once

#include <netdb.h>
#include <stdint.h>

namespace yx {

// Opens "services", closing an earlier one.
void setservent(int stay_open);
void endservent();
// The next entry: name, port (network order), protocol (the text after
// "/"), no aliases. Lines beginning "#" are skipped; a line without a
// port/protocol field is reported and skipped. At the end of the file the
// file is closed and the result is null.
struct servent* getservent();

// The same for "protocol": entries of name and number, no aliases. At the
// end of the file the result is null and the file stays open.
void setprotoent(int stay_open);
void endprotoent();
struct protoent* getprotoent();

// Opens "hosts" (closing an earlier one); there is no reader of its entries.
void sethostent(int stay_open);

// There is no networks file: setnetent records its flag, getnetent finds
// nothing.
void setnetent(int stay_open);
struct netent* getnetent();

// Shifts a non-zero number left by 8 bits until its top byte is non-zero
// (a class-style network number such as 10 becomes 10.0.0.0).
uint32_t net_left_justify(uint32_t n);

}  // namespace yx
