#include "platform/sock/sock.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sync/object.h"

namespace plat::sock {

namespace {

std::atomic<int> g_startups{0};
std::atomic<int> g_startup_failure{0};

int fail(int wsa) {
  set_last_error(static_cast<DWORD>(wsa));
  return SOCKET_ERROR;
}

int fail_errno(int e) { return fail(wsa_from_errno(e)); }

// What a socket needs beyond its descriptor: the outcome of a non-blocking
// connect, the direction shut down, and its WSAEventSelect registration.
struct State {
  int type = 0;                // SOCK_STREAM, SOCK_DGRAM, ... (0: not yet read)
  bool connecting = false;     // a non-blocking connect in progress
  bool connect_failed = false; // ... that failed: the exception set
  int connect_error = 0;       // its errno, until SO_ERROR reads it
  bool connected = false;
  bool listening = false;
  bool shut_send = false;
  // WSAEventSelect
  std::shared_ptr<SignalObject> event;
  long mask = 0;
  long enabled = 0;   // events that may be recorded now
  long recorded = 0;  // recorded and not yet enumerated
  int errors[FD_MAX_EVENTS] = {};
  bool close_done = false;
  // The peer closed gracefully while data was left unread: FD_CLOSE waits
  // until a recv has taken it all.
  bool close_waiting = false;
  bool eof_seen = false;
  bool hung = false;  // hung up with nothing left to record until re-enabled
  std::uint64_t gen = 0;
  short polled = 0;   // what the watcher's current poll asks about it
  // Watched by the threads that wait on its event, which poll it themselves
  // (see SocketSource), and no longer by the watcher.
  bool adopted = false;
};

std::mutex g_mu;
std::unordered_map<int, State>& table() {
  static auto* t = new std::unordered_map<int, State>;
  return *t;
}
std::uint64_t g_gen = 0;

// The state of a socket, made on first use (under g_mu).
State& state_of(SOCKET s) {
  State& st = table()[s];
  if (st.type == 0) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0) st.type = type;
  }
  return st;
}

bool is_socket(SOCKET s) {
  struct stat st;
  return s >= 0 && ::fstat(s, &st) == 0 && S_ISSOCK(st.st_mode);
}

int check_socket(SOCKET s) {
  if (!is_socket(s)) {
    set_last_error(static_cast<DWORD>(WSAENOTSOCK));
    return SOCKET_ERROR;
  }
  return 0;
}

bool nonblocking(SOCKET s) {
  int fl = ::fcntl(s, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK);
}

bool listening(SOCKET s) {
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) == 0 && v;
}

// A connect that ended: read and keep its outcome (under g_mu).
void finish_connect(SOCKET s, State& st) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  st.connecting = false;
  if (err) {
    st.connect_failed = true;
    st.connect_error = err;
  } else {
    st.connected = true;
    st.enabled |= FD_WRITE;
  }
}

// A connect whose completion has not been seen yet: look now.
void poll_connect(SOCKET s, State& st) {
  if (!st.connecting) return;
  pollfd p{s, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP))) finish_connect(s, st);
}

// Connect errors that Windows reports later (select's exception set,
// SO_ERROR, FD_CONNECT) rather than from a non-blocking connect itself.
bool deferred_connect_error(int e) {
  return e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH || e == ETIMEDOUT || e == ECONNRESET;
}

// ---------------------------------------------------------------------------
// The thread that watches WSAEventSelect registrations

class Notifier {
 public:
  static Notifier& get() {
    static Notifier* n = new Notifier;
    return *n;
  }

  // What poll must be asked about for a registered socket (g_mu held).
  static short watched(const State& st) { return st.event ? wanted(st) : 0; }
  // ... by the watcher: nothing for a socket its waiters poll themselves.
  static short for_watcher(const State& st) { return st.adopted ? 0 : watched(st); }

  // Looks at a registered socket now and records what it shows (g_mu held).
  // What a poll saw a moment before may be stale: an accept, recv or send
  // may have taken it and re-enabled its event since.
  static void examine(SOCKET s, State& st) {
    pollfd now{s, wanted(st), 0};
    if (!now.events || ::poll(&now, 1, 0) != 1 || !now.revents) return;
    handle(s, st, now.revents);
  }

  // Records FD_WRITE at once on a registration that asks for it on a
  // connected socket with room to send, as Windows does, instead of waking
  // the watcher to find it out (g_mu held).
  static void record_writable(SOCKET s, State& st) {
    if (!(st.mask & st.enabled & FD_WRITE) || (st.recorded & FD_WRITE) || !st.connected || st.connecting ||
        st.hung)
      return;
    pollfd p{s, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL)))
      record(st, FD_WRITE, 0);
  }

  // Wakes the watcher after a registration changed (g_mu may be held).
  void changed() {
    std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
    std::uint64_t one = 1;
    ssize_t r = ::write(wake_, &one, sizeof one);
    (void)r;
  }

 private:
  Notifier() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  static short wanted(const State& st) {
    short ev = 0;
    if (st.hung) return 0;
    long want = st.mask & st.enabled & ~st.recorded;
    if (st.connecting) ev |= POLLOUT;
    // A stream socket neither connected nor listening has nothing to report
    // yet (poll would only say it hung up).
    if (st.type == SOCK_STREAM && !st.connected && !st.listening) return ev;
    // A listener reports only FD_ACCEPT and a connection only FD_READ; asking
    // poll for input neither can record would wake the watcher without end.
    if ((want & (st.listening ? FD_ACCEPT : FD_READ)) && !st.eof_seen) {
      ev |= POLLIN;
      // Tells a readable end of stream from data that a recv took meanwhile.
      if (st.type == SOCK_STREAM && st.connected) ev |= POLLRDHUP;
    }
    if (want & FD_OOB) ev |= POLLPRI;
    if ((want & FD_WRITE) && st.connected) ev |= POLLOUT;
    if ((st.mask & FD_CLOSE) && !st.close_done && !st.close_waiting && st.connected) ev |= POLLRDHUP;
    return ev;
  }

  static void record(State& st, long what, int error) {
    if (!(st.mask & what) || (st.recorded & what)) return;
    st.recorded |= what;
    st.enabled &= ~what;
    for (int bit = 0; bit < FD_MAX_EVENTS; ++bit)
      if (what == (1L << bit)) st.errors[bit] = error;
    if (st.event) st.event->set();
  }

  static void handle(SOCKET s, State& st, short rev) {
    if (rev & POLLNVAL) return;
    long before = st.recorded;
    handle_events(s, st, rev);
    // Hang-ups are reported whatever was asked: without news, stop watching
    // until a re-enabling call.
    if (st.recorded == before && (rev & (POLLHUP | POLLERR)) && !st.connecting) st.hung = true;
  }

  static void handle_events(SOCKET s, State& st, short rev) {
    if (st.connecting && (rev & (POLLOUT | POLLERR | POLLHUP))) {
      finish_connect(s, st);
      record(st, FD_CONNECT, st.connect_failed ? wsa_from_errno(st.connect_error) : 0);
      if (st.connect_failed) return;
    }
    long want = st.mask & st.enabled & ~st.recorded;
    if (rev & POLLIN) {
      if ((want & FD_ACCEPT) && st.listening) {
        record(st, FD_ACCEPT, 0);
      } else if (want & FD_READ) {
        int avail = 0;
        if (st.type != SOCK_STREAM || (::ioctl(s, FIONREAD, &avail) == 0 && avail > 0))
          record(st, FD_READ, 0);
        else if (rev & (POLLRDHUP | POLLHUP | POLLERR))
          st.eof_seen = true;  // end of stream: FD_CLOSE tells
        // Otherwise a recv took the data after poll saw it; that recv
        // re-enabled FD_READ, and the next data records it.
      }
    }
    if ((rev & POLLPRI) && (want & FD_OOB)) record(st, FD_OOB, 0);
    if ((rev & POLLOUT) && (want & FD_WRITE) && st.connected) record(st, FD_WRITE, 0);
    if ((rev & (POLLRDHUP | POLLHUP | POLLERR)) && st.connected && !st.close_done && (st.mask & FD_CLOSE)) {
      // As Windows does, a graceful close is told once the data that came
      // before it has been read (a reset at once): a reader that takes less
      // than is waiting learns of the close from the FD_CLOSE after its last
      // recv.
      int avail = 0;
      if (!(rev & POLLERR) && st.type == SOCK_STREAM && (st.mask & FD_READ) &&
          ::ioctl(s, FIONREAD, &avail) == 0 && avail > 0) {
        st.close_waiting = true;
      } else {
        st.close_done = true;
        record(st, FD_CLOSE, (rev & POLLERR) ? WSAECONNRESET : 0);
      }
    }
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> gens;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      gens.assign(1, 0);
      {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto& [s, st] : table()) {
          short ev = for_watcher(st);
          st.polled = ev;
          if (!ev) continue;
          fds.push_back({s, ev, 0});
          gens.push_back(st.gen);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        std::uint64_t v;
        ssize_t r = ::read(wake_, &v, sizeof v);
        (void)r;
      }
      std::lock_guard<std::mutex> g(g_mu);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = table().find(fds[i].fd);
        if (it == table().end() || it->second.gen != gens[i] || !it->second.event || it->second.adopted) continue;
        // Looked at again under the lock, which the calls that take what
        // poll saw (accept, recv, send) take after acting.
        examine(fds[i].fd, it->second);
      }
    }
  }

  std::once_flag started_;
  int wake_;
};

// The sockets registered with one event, for the waits on it that poll
// them themselves (platform/sync): they record exactly as the watcher does,
// which then leaves those sockets to them. A wait that cannot poll hands
// them back to the watcher while it lasts.
class SocketSource : public PollSource {
 public:
  explicit SocketSource(const SignalObject* owner) : owner_(owner) {}

  // The source of `ev`, made on first use (g_mu held).
  static std::shared_ptr<SocketSource> of(SignalObject& ev) {
    auto src = std::dynamic_pointer_cast<SocketSource>(ev.poll_source());
    if (!src) {
      src = std::make_shared<SocketSource>(&ev);
      ev.set_poll_source(src);
    }
    return src;
  }

  // Adds `s` (g_mu held).
  void bind(SOCKET s) {
    if (std::find(sockets_.begin(), sockets_.end(), s) == sockets_.end()) sockets_.push_back(s);
  }

  void claim(std::vector<pollfd>* fds) override {
    std::lock_guard<std::mutex> g(g_mu);
    for (size_t i = 0; i < sockets_.size();) {
      State* st = registered(sockets_[i]);
      if (!st) {
        sockets_.erase(sockets_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (plain_ == 0) st->adopted = true;
      if (short ev = Notifier::watched(*st)) fds->push_back(pollfd{sockets_[i], ev, 0});
      ++i;
    }
  }

  void polled(const pollfd* fds, size_t count) override {
    std::lock_guard<std::mutex> g(g_mu);
    for (size_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (State* st = registered(fds[i].fd)) Notifier::examine(fds[i].fd, *st);
    }
  }

  void begin_plain_wait() override {
    std::lock_guard<std::mutex> g(g_mu);
    ++plain_;
    for (SOCKET s : sockets_) {
      State* st = registered(s);
      if (!st || !st->adopted) continue;
      st->adopted = false;
      if (Notifier::for_watcher(*st) != st->polled) Notifier::get().changed();
    }
  }

  void end_plain_wait() override {
    std::lock_guard<std::mutex> g(g_mu);
    --plain_;
  }

 private:
  // The state of `s` while it is registered with this source's event.
  State* registered(SOCKET s) {
    auto it = table().find(s);
    return it != table().end() && it->second.event.get() == owner_ ? &it->second : nullptr;
  }

  const SignalObject* owner_;
  std::vector<SOCKET> sockets_;  // under g_mu
  int plain_ = 0;                // under g_mu: waits in progress that cannot poll
};

// Leaves a socket's registration: the watcher watches it again, if it is
// registered anew (g_mu held).
void unadopt(State& st) { st.adopted = false; }

// A re-enabling call on a registered socket (under no lock).
void reenable(SOCKET s, long what) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = table().find(s);
  if (it == table().end() || !it->second.event) return;
  it->second.enabled |= what;
  it->second.hung = false;
  if (what & FD_READ) {
    it->second.eof_seen = false;
    it->second.close_waiting = false;
  }
  // Every recv and every blocked send comes here; the watcher is woken
  // only when what it must poll for differs from what it polls for now.
  if (Notifier::for_watcher(it->second) != it->second.polled) Notifier::get().changed();
}

// Registers `s` as WSAEventSelect does (under g_mu).
void select_events(SOCKET s, State& st, std::shared_ptr<SignalObject> ev, long mask) {
  // Another event's waiters have not polled it yet.
  if (st.event != ev) unadopt(st);
  st.event = std::move(ev);
  SocketSource::of(*st.event)->bind(s);
  st.mask = mask & FD_ALL_EVENTS;
  st.enabled = st.mask;
  if (!st.connected) st.enabled &= ~FD_WRITE;
  st.recorded &= st.mask;
  st.eof_seen = false;
  st.close_waiting = false;
  st.hung = false;
  st.gen = ++g_gen;
  if (st.connect_failed && !(st.recorded & FD_CONNECT)) {
    // A failure already known is reported at once.
    st.recorded |= FD_CONNECT & st.mask;
    st.errors[FD_CONNECT_BIT] = wsa_from_errno(st.connect_error);
    if ((st.recorded & FD_CONNECT) && st.event) st.event->set();
  }
  Notifier::record_writable(s, st);
  // Re-registering with another mask (a loop suspending and resuming a
  // direction, once per packet) often leaves the watcher's poll as it is.
  if (Notifier::for_watcher(st) != st.polled) Notifier::get().changed();
}

timespec mono_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// fd_set

void fd_set_zero(fd_set* set) { set->fd_count = 0; }

void fd_set_add(SOCKET s, fd_set* set) {
  if (fd_set_contains(s, set) || set->fd_count >= WINSOCK_FD_SETSIZE) return;
  set->fd_array[set->fd_count++] = s;
}

void fd_set_remove(SOCKET s, fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] == s) {
      std::memmove(&set->fd_array[i], &set->fd_array[i + 1], (set->fd_count - i - 1) * sizeof(SOCKET));
      set->fd_count--;
      return;
    }
  }
}

bool fd_set_contains(SOCKET s, const fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Start-up and errors

int sockets_startup(WORD version, WSADATA* data) {
  if (int f = g_startup_failure.load()) return f;
  if (!data) return WSAEFAULT;
  BYTE major = static_cast<BYTE>(version & 0xFF), minor = static_cast<BYTE>(version >> 8);
  if (major < 1) return WSAVERNOTSUPPORTED;
  std::memset(data, 0, sizeof *data);
  bool above = major > 2 || (major == 2 && minor > 2);
  data->wVersion = above ? 0x0202 : version;
  data->wHighVersion = 0x0202;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxSockets = 0x7FFF;
  data->iMaxUdpDg = 65467;
  g_startups.fetch_add(1);
  return 0;
}

int sockets_cleanup() {
  int n = g_startups.load();
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return fail(WSANOTINITIALISED);
  return 0;
}

int last_socket_error() { return static_cast<int>(last_error()); }
void set_last_socket_error(int code) { set_last_error(static_cast<DWORD>(code)); }
void set_startup_failure(int code) { g_startup_failure.store(code); }

short watched_poll_events(SOCKET s) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = table().find(s);
  return it == table().end() ? 0 : Notifier::watched(it->second);
}

// ---------------------------------------------------------------------------
// Sockets

SOCKET socket(int family, int type, int protocol) {
  if (g_startups.load() <= 0) return fail(WSANOTINITIALISED);
  if (family == WS_AF_INET6) family = AF_INET6;
  int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return fail_errno(errno);
  std::lock_guard<std::mutex> g(g_mu);
  State& st = table()[s];
  st = State{};
  st.type = type;
  return s;
}

int bind(SOCKET s, const sockaddr* addr, int addrlen) {
  if (::bind(s, addr, static_cast<socklen_t>(addrlen)) != 0) return fail_errno(errno);
  return 0;
}

int listen(SOCKET s, int backlog) {
  if (::listen(s, backlog) != 0) return fail_errno(errno);
  std::lock_guard<std::mutex> g(g_mu);
  State& st = state_of(s);
  st.listening = true;
  if (st.event) {
    st.hung = false;
    Notifier::get().changed();
  }
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
  int c;
  do {
    c = ::accept4(s, addr, addr ? &len : nullptr, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  int e = errno;
  reenable(s, FD_ACCEPT);
  if (c < 0) return fail_errno(e);
  if (addrlen) *addrlen = static_cast<int>(len);
  bool nb = nonblocking(s);
  if (nb) ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
  std::lock_guard<std::mutex> g(g_mu);
  State& st = table()[c];
  st = State{};
  st.type = SOCK_STREAM;
  st.connected = true;
  // The listener's registration carries over, as on Windows.
  auto it = table().find(s);
  if (it != table().end() && it->second.event) select_events(c, st, it->second.event, it->second.mask);
  return c;
}

int connect(SOCKET s, const sockaddr* addr, int addrlen) {
  bool nb = nonblocking(s);
  int r = ::connect(s, addr, static_cast<socklen_t>(addrlen));
  int e = errno;
  std::unique_lock<std::mutex> g(g_mu);
  State& st = state_of(s);
  st.hung = false;
  if (r == 0) {
    st.connecting = false;
    st.connect_failed = false;
    st.connected = true;
    if (st.event) {
      st.enabled |= FD_WRITE;
      Notifier::get().changed();
      // Windows reports FD_CONNECT for a connect that completed at once too.
      if ((st.mask & FD_CONNECT) && !(st.recorded & FD_CONNECT)) {
        st.recorded |= FD_CONNECT;
        st.errors[FD_CONNECT_BIT] = 0;
        st.event->set();
      }
    }
    return 0;
  }
  if (nb) {
    if (e == EINPROGRESS) {
      st.connecting = true;
      st.connect_failed = false;
      st.connect_error = 0;
      if (st.event) Notifier::get().changed();
      return fail(WSAEWOULDBLOCK);
    }
    if (deferred_connect_error(e)) {
      st.connecting = false;
      st.connect_failed = true;
      st.connect_error = e;
      if (st.event && (st.mask & FD_CONNECT) && !(st.recorded & FD_CONNECT)) {
        st.recorded |= FD_CONNECT;
        st.errors[FD_CONNECT_BIT] = wsa_from_errno(e);
        st.event->set();
      }
      return fail(WSAEWOULDBLOCK);
    }
    return fail_errno(e);
  }
  g.unlock();
  if (e == EINTR) {
    // The connect goes on: wait for its outcome.
    pollfd p{s, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return fail_errno(err);
    std::lock_guard<std::mutex> g2(g_mu);
    state_of(s).connected = true;
    return 0;
  }
  return fail_errno(e);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  ssize_t n;
  do {
    n = ::sendto(s, buf, static_cast<size_t>(std::max(len, 0)), flags | MSG_NOSIGNAL, to,
                 static_cast<socklen_t>(to ? tolen : 0));
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int>(n);
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) {
    reenable(s, FD_WRITE);
    return fail(WSAEWOULDBLOCK);
  }
  if (e == EPIPE) {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = table().find(s);
    return fail(it != table().end() && it->second.shut_send ? WSAESHUTDOWN : WSAECONNRESET);
  }
  return fail_errno(e);
}

int send(SOCKET s, const char* buf, int len, int flags) { return sendto(s, buf, len, flags, nullptr, 0); }

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  iovec iov{buf, static_cast<size_t>(std::max(len, 0))};
  msghdr msg{};
  sockaddr_storage addr{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (from) {
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
  }
  ssize_t n;
  do {
    n = ::recvmsg(s, &msg, flags);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  reenable(s, (flags & MSG_OOB) ? FD_OOB : FD_READ);
  if (n < 0) return fail_errno(e);
  if (from && fromlen) {
    socklen_t copy = std::min<socklen_t>(msg.msg_namelen, static_cast<socklen_t>(std::max(*fromlen, 0)));
    std::memcpy(from, &addr, copy);
    *fromlen = static_cast<int>(msg.msg_namelen);
  }
  if (msg.msg_flags & MSG_TRUNC) return fail(WSAEMSGSIZE);
  return static_cast<int>(n);
}

int recv(SOCKET s, char* buf, int len, int flags) { return recvfrom(s, buf, len, flags, nullptr, nullptr); }

int shutdown(SOCKET s, int how) {
  if (::shutdown(s, how) != 0) return fail_errno(errno);
  if (how == SD_SEND || how == SD_BOTH) {
    std::lock_guard<std::mutex> g(g_mu);
    state_of(s).shut_send = true;
  }
  return 0;
}

int closesocket(SOCKET s) {
  if (check_socket(s) != 0) return SOCKET_ERROR;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = table().find(s);
    if (it != table().end()) {
      bool selected = static_cast<bool>(it->second.event);
      table().erase(it);
      if (selected) Notifier::get().changed();
    }
    // A listener ends at once, as on Windows: a poll on another thread (the
    // watcher, or a select) holds the open file until it returns, so close
    // alone would leave it accepting connections until then.
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) ::shutdown(s, SHUT_RDWR);
    // Closed under the table's lock: a select on another thread checks its
    // sockets under the same lock, so it sees the socket open or gone,
    // never a descriptor being closed (or already reused).
    if (::close(s) != 0) return fail_errno(errno);
  }
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* arg) {
  if (check_socket(s) != 0) return SOCKET_ERROR;
  if (!arg) return fail(WSAEFAULT);
  if (cmd == WS_FIONBIO || cmd == static_cast<long>(FIONBIO)) {
    int fl = ::fcntl(s, F_GETFL);
    if (*arg == 0) {
      std::lock_guard<std::mutex> g(g_mu);
      auto it = table().find(s);
      if (it != table().end() && it->second.event) return fail(WSAEINVAL);
      fl &= ~O_NONBLOCK;
    } else {
      fl |= O_NONBLOCK;
    }
    if (::fcntl(s, F_SETFL, fl) != 0) return fail_errno(errno);
    return 0;
  }
  if (cmd == WS_FIONREAD || cmd == static_cast<long>(FIONREAD)) {
    int v = 0;
    if (::ioctl(s, FIONREAD, &v) != 0) {
      if (errno != EINVAL) return fail_errno(errno);
      v = 0;  // a listening socket
    }
    *arg = static_cast<unsigned long>(v);
    return 0;
  }
  if (cmd == WS_SIOCATMARK || cmd == static_cast<long>(SIOCATMARK)) {
    int v = 0;
    if (::ioctl(s, SIOCATMARK, &v) != 0) return fail_errno(errno);
    *arg = static_cast<unsigned long>(v);
    return 0;
  }
  return fail(WSAEINVAL);
}

namespace {

// A Windows SOL_SOCKET option name as Linux's; -1 for an unknown one.
int linux_option(int name) {
  switch (name) {
    case WS_SO_DEBUG: return SO_DEBUG;
    case WS_SO_ACCEPTCONN: return SO_ACCEPTCONN;
    case WS_SO_REUSEADDR: return SO_REUSEADDR;
    case WS_SO_KEEPALIVE: return SO_KEEPALIVE;
    case WS_SO_DONTROUTE: return SO_DONTROUTE;
    case WS_SO_BROADCAST: return SO_BROADCAST;
    case WS_SO_LINGER: return SO_LINGER;
    case WS_SO_OOBINLINE: return SO_OOBINLINE;
    case WS_SO_SNDBUF: return SO_SNDBUF;
    case WS_SO_RCVBUF: return SO_RCVBUF;
    case WS_SO_SNDLOWAT: return SO_SNDLOWAT;
    case WS_SO_RCVLOWAT: return SO_RCVLOWAT;
    case WS_SO_SNDTIMEO: return SO_SNDTIMEO;
    case WS_SO_RCVTIMEO: return SO_RCVTIMEO;
    case WS_SO_ERROR: return SO_ERROR;
    case WS_SO_TYPE: return SO_TYPE;
    default: return -1;
  }
}

// SO_ERROR as a Winsock code, counting a connect's outcome.
int socket_error(SOCKET s) {
  std::lock_guard<std::mutex> g(g_mu);
  State& st = state_of(s);
  poll_connect(s, st);
  if (st.connect_error) {
    int e = st.connect_error;
    st.connect_error = 0;
    return wsa_from_errno(e);
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
  return wsa_from_errno(err);
}

struct WinLinger {
  unsigned short l_onoff;
  unsigned short l_linger;
};

}  // namespace

int getsockopt(SOCKET s, int level, int name, char* value, int* len) {
  if (check_socket(s) != 0) return SOCKET_ERROR;
  if (!value || !len || *len < 0) return fail(WSAEFAULT);
  bool windows = level == WS_SOL_SOCKET;
  int lname = windows ? linux_option(name) : name;
  if (windows && lname < 0) return fail(WSAENOPROTOOPT);
  if ((windows || level == SOL_SOCKET) && lname == SO_ERROR) {
    if (*len < static_cast<int>(sizeof(int))) return fail(WSAEFAULT);
    int e = socket_error(s);
    std::memcpy(value, &e, sizeof e);
    *len = sizeof e;
    return 0;
  }
  if (windows && (lname == SO_RCVTIMEO || lname == SO_SNDTIMEO)) {
    if (*len < static_cast<int>(sizeof(DWORD))) return fail(WSAEFAULT);
    timeval tv{};
    socklen_t l = sizeof tv;
    if (::getsockopt(s, SOL_SOCKET, lname, &tv, &l) != 0) return fail_errno(errno);
    DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    std::memcpy(value, &ms, sizeof ms);
    *len = sizeof ms;
    return 0;
  }
  if (windows && lname == SO_LINGER) {
    if (*len < static_cast<int>(sizeof(WinLinger))) return fail(WSAEFAULT);
    linger lg{};
    socklen_t l = sizeof lg;
    if (::getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &l) != 0) return fail_errno(errno);
    WinLinger w{static_cast<unsigned short>(lg.l_onoff), static_cast<unsigned short>(lg.l_linger)};
    std::memcpy(value, &w, sizeof w);
    *len = sizeof w;
    return 0;
  }
  socklen_t l = static_cast<socklen_t>(*len);
  if (::getsockopt(s, windows ? SOL_SOCKET : level, lname, value, &l) != 0) return fail_errno(errno);
  *len = static_cast<int>(l);
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int len) {
  if (check_socket(s) != 0) return SOCKET_ERROR;
  if (!value && len > 0) return fail(WSAEFAULT);
  bool windows = level == WS_SOL_SOCKET;
  int lname = windows ? linux_option(name) : name;
  if (windows && lname < 0) return fail(WSAENOPROTOOPT);
  if (windows && (lname == SO_RCVTIMEO || lname == SO_SNDTIMEO)) {
    if (len < static_cast<int>(sizeof(DWORD))) return fail(WSAEFAULT);
    DWORD ms;
    std::memcpy(&ms, value, sizeof ms);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(s, SOL_SOCKET, lname, &tv, sizeof tv) != 0) return fail_errno(errno);
    return 0;
  }
  if (windows && lname == SO_LINGER) {
    if (len < static_cast<int>(sizeof(WinLinger))) return fail(WSAEFAULT);
    WinLinger w;
    std::memcpy(&w, value, sizeof w);
    linger lg{w.l_onoff, w.l_linger};
    if (::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return fail_errno(errno);
    return 0;
  }
  // Windows takes a one-byte BOOL for its boolean options too.
  int widened;
  if (windows && len == 1) {
    widened = static_cast<unsigned char>(value[0]);
    value = reinterpret_cast<const char*>(&widened);
    len = sizeof widened;
  }
  if (::setsockopt(s, windows ? SOL_SOCKET : level, lname, value, static_cast<socklen_t>(len)) != 0)
    return fail_errno(errno);
  return 0;
}

int getsockname(SOCKET s, sockaddr* addr, int* addrlen) {
  if (!addrlen) return fail(WSAEFAULT);
  socklen_t l = static_cast<socklen_t>(*addrlen);
  if (::getsockname(s, addr, &l) != 0) return fail_errno(errno);
  *addrlen = static_cast<int>(l);
  return 0;
}

int getpeername(SOCKET s, sockaddr* addr, int* addrlen) {
  if (!addrlen) return fail(WSAEFAULT);
  socklen_t l = static_cast<socklen_t>(*addrlen);
  if (::getpeername(s, addr, &l) != 0) return fail_errno(errno);
  *addrlen = static_cast<int>(l);
  return 0;
}

// ---------------------------------------------------------------------------
// select

int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
  (void)nfds;
  fd_set* sets[3] = {readfds, writefds, exceptfds};
  struct Watch {
    SOCKET s;
    bool want[3] = {false, false, false};  // read, write, exception
    bool ready[3] = {false, false, false};
    bool quiet = false;  // hung up without being ready for what is asked
  };
  std::vector<Watch> watches;
  std::unordered_map<int, size_t> index;
  std::unique_lock<std::mutex> checking(g_mu);  // against a close on another thread
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
      SOCKET s = sets[k]->fd_array[i];
      if (!is_socket(s)) {
        checking.unlock();
        return fail(WSAENOTSOCK);
      }
      auto [it, fresh] = index.emplace(s, watches.size());
      if (fresh) watches.push_back(Watch{s});
      watches[it->second].want[k] = true;
    }
  }
  checking.unlock();
  if (watches.empty()) return fail(WSAEINVAL);

  timespec deadline{};
  if (timeout) {
    long long usec = static_cast<long long>(timeout->tv_sec) * 1000000LL + timeout->tv_usec;
    if (usec < 0) return fail(WSAEINVAL);
    deadline = mono_now();
    deadline.tv_sec += static_cast<time_t>(usec / 1000000);
    deadline.tv_nsec += static_cast<long>(usec % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
  }

  std::vector<pollfd> fds(watches.size());
  int total = 0;
  for (;;) {
    bool any_now = false;
    {
      std::lock_guard<std::mutex> g(g_mu);
      for (size_t i = 0; i < watches.size(); ++i) {
        Watch& w = watches[i];
        auto it = table().find(w.s);
        State* st = it == table().end() ? nullptr : &it->second;
        short ev = 0;
        if (st && st->connect_failed) {
          // Only the exception set shows a failed connect, and at once.
          w.ready[2] = w.want[2];
          any_now = any_now || w.want[2];
        } else {
          if (w.want[0]) ev |= POLLIN;
          if (w.want[1] || (st && st->connecting)) ev |= POLLOUT;
          if (w.want[2]) ev |= POLLPRI;
        }
        fds[i] = pollfd{ev && !w.quiet ? w.s : -1, ev, 0};
      }
    }
    timespec wait{0, 0};
    bool last_round = any_now;
    if (!any_now && timeout) {
      timespec now = mono_now();
      long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (ns > 0)
        wait = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
      else
        last_round = true;
    }
    int n = ::ppoll(fds.data(), fds.size(), (any_now || timeout) ? &wait : nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    std::lock_guard<std::mutex> g(g_mu);
    total = 0;
    for (size_t i = 0; i < watches.size(); ++i) {
      Watch& w = watches[i];
      short rev = fds[i].revents;
      if (rev & POLLNVAL) return fail(WSAENOTSOCK);
      auto it = table().find(w.s);
      State* st = it == table().end() ? nullptr : &it->second;
      if (st && st->connecting && (rev & (POLLOUT | POLLERR | POLLHUP))) finish_connect(w.s, *st);
      if (st && st->connect_failed) {
        w.ready[0] = w.ready[1] = false;
        w.ready[2] = w.want[2];
      } else if (!(st && st->connecting)) {
        w.ready[0] = w.want[0] && (rev & (POLLIN | POLLHUP | POLLERR));
        w.ready[1] = w.want[1] && (rev & POLLOUT);
        w.ready[2] = w.want[2] && (rev & POLLPRI);
      }
      int ready = w.ready[0] + w.ready[1] + w.ready[2];
      // A hang-up is reported whatever was asked; it must not spin the poll.
      if (!ready && (rev & (POLLHUP | POLLERR)) && !(st && st->connecting)) w.quiet = true;
      total += ready;
    }
    if (total > 0 || last_round) break;
  }
  total = 0;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    unsigned out = 0;
    for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
      SOCKET s = sets[k]->fd_array[i];
      if (watches[index[s]].ready[k]) sets[k]->fd_array[out++] = s;
    }
    sets[k]->fd_count = out;
    total += static_cast<int>(out);
  }
  return total;
}

// ---------------------------------------------------------------------------
// Names

int gethostname(char* name, int len) {
  if (g_startups.load() <= 0) return fail(WSANOTINITIALISED);
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return fail_errno(errno);
  buf[sizeof buf - 1] = 0;
  size_t need = std::strlen(buf) + 1;
  if (!name || len < 0 || need > static_cast<size_t>(len)) return fail(WSAEFAULT);
  std::memcpy(name, buf, need);
  return 0;
}

hostent* gethostbyname(const char* name) {
  if (g_startups.load() <= 0) {
    fail(WSANOTINITIALISED);
    return nullptr;
  }
  struct Entry {
    hostent h{};
    std::string name;
    std::vector<in_addr> addrs;
    std::vector<char*> list;
    char* aliases[1] = {nullptr};
  };
  thread_local Entry entry;
  char local[256];
  bool is_local = !name || !*name;
  if (is_local) {
    if (::gethostname(local, sizeof local) != 0) {
      fail_errno(errno);
      return nullptr;
    }
    local[sizeof local - 1] = 0;
    name = local;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int r = ::getaddrinfo(name, nullptr, &hints, &res);
  std::vector<in_addr> addrs;
  std::string canon = name;
  if (r == 0) {
    if (res && res->ai_canonname) canon = res->ai_canonname;
    for (addrinfo* a = res; a; a = a->ai_next) {
      in_addr ia = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
      if (std::none_of(addrs.begin(), addrs.end(), [&](const in_addr& x) { return x.s_addr == ia.s_addr; }))
        addrs.push_back(ia);
    }
    ::freeaddrinfo(res);
  } else if (is_local) {
    // The local host always has a name to itself.
    addrs.push_back(in_addr{htonl(INADDR_LOOPBACK)});
  } else {
    switch (r) {
      case EAI_NONAME: fail(WSAHOST_NOT_FOUND); break;
      case EAI_AGAIN: fail(WSATRY_AGAIN); break;
      case EAI_NODATA:
      case EAI_ADDRFAMILY: fail(WSANO_DATA); break;
      default: fail(WSANO_RECOVERY); break;
    }
    return nullptr;
  }
  if (addrs.empty()) {
    fail(WSANO_DATA);
    return nullptr;
  }
  entry.name = canon;
  entry.addrs = addrs;
  entry.list.clear();
  for (in_addr& a : entry.addrs) entry.list.push_back(reinterpret_cast<char*>(&a));
  entry.list.push_back(nullptr);
  entry.h.h_name = entry.name.data();
  entry.h.h_aliases = entry.aliases;
  entry.h.h_addrtype = AF_INET;
  entry.h.h_length = 4;
  entry.h.h_addr_list = entry.list.data();
  return &entry.h;
}

// ---------------------------------------------------------------------------
// Events

WSAEVENT create_socket_event() {
  HANDLE h = create_event(nullptr, TRUE, FALSE, nullptr);
  if (!h) set_last_error(static_cast<DWORD>(WSAENOBUFS));
  return h;
}

BOOL close_socket_event(WSAEVENT event) { return close_handle(event); }
BOOL set_socket_event(WSAEVENT event) { return set_event(event); }
BOOL reset_socket_event(WSAEVENT event) { return reset_event(event); }

DWORD wait_for_socket_events(DWORD count, const WSAEVENT* events, BOOL wait_all, DWORD milliseconds,
                             BOOL alertable) {
  return wait_for_multiple_ex(count, events, wait_all, milliseconds, alertable);
}

int select_network_events(SOCKET s, WSAEVENT event, long network_events) {
  if (check_socket(s) != 0) return SOCKET_ERROR;
  std::shared_ptr<SignalObject> ev;
  if (event) {
    ev = handle_object_as<SignalObject>(event);
    if (!ev) return fail(WSAEINVAL);
  } else if (network_events != 0) {
    return fail(WSAEINVAL);
  }
  if (ev) {
    int fl = ::fcntl(s, F_GETFL);
    if (fl < 0 || (!(fl & O_NONBLOCK) && ::fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0)) return fail_errno(errno);
  }
  std::lock_guard<std::mutex> g(g_mu);
  State& st = state_of(s);
  if (!ev) {
    st.event.reset();
    unadopt(st);
    st.mask = 0;
    st.gen = ++g_gen;
    Notifier::get().changed();
    return 0;
  }
  if (!st.connected && st.type == SOCK_STREAM) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    st.connected = ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  }
  // A connected stream socket never listens.
  if (st.type == SOCK_STREAM && !st.listening && !st.connected) st.listening = listening(s);
  select_events(s, st, std::move(ev), network_events);
  return 0;
}

int enum_network_events(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events) {
  if (check_socket(s) != 0) return SOCKET_ERROR;
  if (!events) return fail(WSAEFAULT);
  std::shared_ptr<SignalObject> ev;
  if (event) {
    ev = handle_object_as<SignalObject>(event);
    if (!ev) return fail(WSAEINVAL);
  }
  std::lock_guard<std::mutex> g(g_mu);
  State& st = state_of(s);
  // What the watcher would have recorded by now on a socket that only the
  // waits on its event poll.
  if (st.adopted && st.event) Notifier::examine(s, st);
  events->lNetworkEvents = st.recorded;
  std::memcpy(events->iErrorCode, st.errors, sizeof st.errors);
  st.recorded = 0;
  std::memset(st.errors, 0, sizeof st.errors);
  if (ev) ev->reset();
  // An event re-enabled while it was still recorded (a recv before this
  // call) is watched again from now on.
  if (st.event && !st.adopted && (events->lNetworkEvents & st.enabled)) Notifier::get().changed();
  return 0;
}

}  // namespace plat::sock
