// A loopback TCP port that was free a moment ago (bound to port 0, read
// back, closed): 0 when none could be had. Another socket may take it
// before the caller does; callers that start a daemon on it retry.
#pragma once

namespace qtest {

int free_loopback_port();
// A loopback TCP port bound, not listening, by a socket the caller keeps
// (*fd; -1 on failure): it refuses connections and nothing else can take it
// until *fd is closed. 0 when none could be had.
int bound_loopback_port(int* fd);
// A blocking TCP socket connected to 127.0.0.1:port (close-on-exec), or -1
// with errno set.
int connect_loopback(int port);

}  // namespace qtest
