/*
 * Serves control devices over AF_UNIX sockets. An accept thread gives a root peer a connection
 * with its own thread, which turns messages into IRPs, records them as pending and calls the
 * driver's dispatch table. Completion, on whichever thread it happens, sends the answer and then
 * removes the pending entry. A connection ends by cancelling what is still pending and waiting for
 * the table to empty before CLEANUP and CLOSE. Deleting a device stops the accept thread first,
 * then shuts down and joins the connections. While a routine runs, a thread-local pid lets the
 * user copy functions reach the requester's memory.
 */
#include "platform/kernel/ctldev.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/fd.h"
#include "platform/base/spin_recv.h"
#include "platform/devio/wire.h"
#include "platform/paths/paths.h"

namespace plat::kernel {
namespace {

namespace wire = plat::devwire;

// Set by call_major around a dispatch routine and 0 elsewhere. A driver thread that completes a
// pended IRP later therefore has no requester, and its user copies fail.
thread_local std::uint32_t t_requester = 0;

// Answers of a full ring read are about 1 MiB, above the default socket
// buffer; root may raise it.
constexpr int kSendBuffer = 4 * 1024 * 1024;

struct Server;

struct Connection;

// One request's IRP with the memory it refers to. References: the
// connection's pending table, and anyone cancelling it at the moment.
struct IrpBox {
  IRP irp;
  // The IRP's SystemBuffer or the MDL points into this storage, so it must not be resized between
  // dispatch and completion.
  std::vector<std::uint8_t> buffer;
  MDL mdl;
  std::uint64_t id = 0;
  std::uint32_t operation = 0;
  // Upper bound on the data in the answer. It stays 0 for writes, whose answers carry no data.
  std::uint32_t output_length = 0;
  // Keeps the connection alive until a late completion has answered. Together with the pending
  // table this forms a reference cycle, which complete_box breaks by erasing the entry.
  std::shared_ptr<Connection> conn;
};

struct Connection : std::enable_shared_from_this<Connection> {
  UniqueFd fd;
  std::uint32_t pid = 0;
  Server* server = nullptr;
  // Separate from mu, so a send that blocks on a slow peer does not hold up lookups in the pending
  // table.
  std::mutex send_mu;
  std::mutex mu;
  std::condition_variable idle;
  std::map<std::uint64_t, std::shared_ptr<IrpBox>> pending;
  // The buffer of the last completed read, taken by the next one (reads of
  // the ring are about 1 MiB; this spares zero-filling one per read).
  std::vector<std::uint8_t> read_buffer;
  std::thread thread;

  // One answer: the header and `out` in one message, without building it.
  void send_answer(std::uint64_t id, NTSTATUS status, std::uint64_t information, std::string_view out) {
    // The id is at offset 0, the status at 8 and the information at 16; the bytes not written stay
    // zero.
    char header[wire::kHeaderSize] = {};
    bytes::put_le64(header, id);
    bytes::put_le32(header + 8, status);
    bytes::put_le64(header + 16, information);
    iovec iov[2] = {{header, sizeof header}, {const_cast<char*>(out.data()), out.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = out.empty() ? 1 : 2;
    std::lock_guard<std::mutex> lock(send_mu);
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the whole
    // process.
    ssize_t n = ::sendmsg(fd.get(), &msg, MSG_NOSIGNAL);
    (void)n;  // a peer that went away is seen by the reader
  }
  void serve();
  void dispatch(std::shared_ptr<IrpBox> box);
};

struct Server {
  std::string name;
  std::string path;
  dispatch_table major{};
  DEVICE_OBJECT device;
  UniqueFd listener;
  UniqueFd stop_r, stop_w;
  std::thread acceptor;
  std::mutex mu;
  std::set<std::shared_ptr<Connection>> conns;
  // Guarded by mu, like conns. It decides who disposes of a connection's thread: the thread itself
  // while false, ctldev_delete once true.
  bool stopping = false;

  void accept_loop();
};

std::mutex g_names_mu;
std::set<std::string> g_names;

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 31) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return name != "." && name != "..";
}

// Calls the routine of the IRP's major function, in the requester's context.
NTSTATUS call_major(Server* s, std::uint32_t pid, IRP* irp) {
  PDRIVER_DISPATCH fn = s->major[irp->MajorFunction];
  if (!fn) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    io_complete_request(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The routine may complete the IRP, which can free it, so nothing after the call reads irp. The
  // earlier pid is put back rather than 0, which keeps a nested call correct.
  std::uint32_t saved = t_requester;
  t_requester = pid;
  NTSTATUS st = fn(&s->device, irp);
  t_requester = saved;
  return st;
}

// Tests for both top bits set: 0xC0000035 >> 30 is 3, an error. A warning such as 0x80000005 gives
// 2, so its answer still carries data.
bool is_error(NTSTATUS st) { return (st >> 30) == 3; }

void complete_box(IrpBox* box) {
  // Erasing the pending entry can free the box and its reference to the connection. This local
  // reference keeps the mutex and the condition variable valid until return.
  std::shared_ptr<Connection> conn = box->conn;
  const IRP& irp = box->irp;
  std::string_view out;
  if (!is_error(irp.IoStatus.Status)) {
    // With Information 5000 and an output length of 4096, 4096 bytes are sent, while the header
    // still reports 5000.
    std::uint64_t n = std::min<std::uint64_t>(irp.IoStatus.Information, box->output_length);
    if (box->operation == wire::kOpIoctl || box->operation == wire::kOpRead) {
      n = std::min<std::uint64_t>(n, box->buffer.size());
      out = std::string_view(reinterpret_cast<const char*>(box->buffer.data()), n);
    }
  }
  conn->send_answer(box->id, irp.IoStatus.Status, irp.IoStatus.Information, out);
  std::shared_ptr<IrpBox> keep;
  std::lock_guard<std::mutex> lock(conn->mu);
  // Done after the send, because `out` points into this buffer. The larger of the two buffers is
  // kept, so a small read does not displace a big one.
  if (box->operation == wire::kOpRead && box->buffer.size() > conn->read_buffer.size())
    conn->read_buffer = std::move(box->buffer);
  auto it = conn->pending.find(box->id);
  if (it != conn->pending.end()) {
    keep = std::move(it->second);  // freed after the lock is released
    conn->pending.erase(it);
  }
  if (conn->pending.empty()) conn->idle.notify_all();
  // `keep` and `conn` go at return; nothing touches the box after that.
  (void)keep;
}

// An IRP of its own for CREATE, CLEANUP and CLOSE, completed in place.
NTSTATUS simple_irp(Server* s, std::uint32_t pid, std::uint8_t major) {
  // The IRP and the variables its callback writes are on this stack, so the routine must complete
  // it before returning and may not pend it.
  IRP irp;
  irp.MajorFunction = major;
  NTSTATUS status = STATUS_SUCCESS;
  bool done = false;
  irp.on_complete = [&](IRP* i) {
    status = i->IoStatus.Status;
    done = true;
  };
  NTSTATUS st = call_major(s, pid, &irp);
  // The status set at completion takes precedence over the routine's return value.
  return done ? status : st;
}

void Connection::dispatch(std::shared_ptr<IrpBox> box) {
  IrpBox* raw = box.get();
  raw->conn = shared_from_this();
  // Captures a plain pointer: a shared one would make the box own itself through its own callback
  // and never be freed.
  raw->irp.on_complete = [raw](IRP*) { complete_box(raw); };
  {
    std::lock_guard<std::mutex> lock(mu);
    // Entered before the routine runs, since completion may come during the call or from another
    // thread and must find the entry to remove.
    pending.emplace(raw->id, std::move(box));
  }
  call_major(server, pid, &raw->irp);
}

void Connection::serve() {
  // Without a CREATE routine call_major yields an error status, so such a device refuses every
  // open.
  NTSTATUS st = simple_irp(server, pid, IRP_MJ_CREATE);
  send_answer(0, st, 0, {});
  if (is_error(st)) return;  // no handle: no CLEANUP or CLOSE either

  std::vector<char> buf(wire::kHeaderSize + wire::kMaxInput + 1);
  // Polls for the next request only after one that was answered at once:
  // then the client is likely to send the next soon (a stream of
  // injections); after one that pends (the ring's read) it sleeps.
  bool answered = false;
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg_spinning(fd.get(), &msg, answered ? kRecvSpin : std::chrono::microseconds(0));
    answered = false;
    wire::Request r;
    // Peer closed, receive error and undecodable message all leave the loop for the teardown
    // below. Testing n first keeps a negative count out of the size conversion.
    if (n <= 0 || !wire::decode_request(std::string_view(buf.data(), static_cast<std::size_t>(n)), &r)) break;
    if (r.operation == wire::kOpCancel) {
      std::shared_ptr<IrpBox> box;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = pending.find(r.id);
        // Takes a reference under the lock but cancels after releasing it: cancelling may complete
        // the IRP at once, and complete_box locks mu. A cancel gets no answer of its own, and an
        // unknown id is ignored.
        if (it != pending.end()) box = it->second;
      }
      if (box) io_cancel_irp(&box->irp);
      continue;
    }
    bool truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    bool reused;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The result stays valid after the lock is dropped, because entries are added only by this
      // thread; others can only remove them.
      reused = pending.count(r.id) != 0;
    }
    NTSTATUS refuse = STATUS_SUCCESS;
    // Id 0 is reserved for the answer to the open.
    if (r.id == 0 || reused || truncated)
      refuse = STATUS_INVALID_PARAMETER;
    else if (r.operation != wire::kOpIoctl && r.operation != wire::kOpRead && r.operation != wire::kOpWrite)
      refuse = STATUS_INVALID_DEVICE_REQUEST;
    else if (r.operation == wire::kOpIoctl && r.output_length > wire::kMaxOutput)
      refuse = STATUS_INVALID_PARAMETER;
    if (refuse != STATUS_SUCCESS) {
      send_answer(r.id, refuse, 0, {});
      answered = true;
      continue;
    }
    auto box = std::make_shared<IrpBox>();
    box->id = r.id;
    box->operation = r.operation;
    IRP& irp = box->irp;
    if (r.operation == wire::kOpIoctl) {
      irp.MajorFunction = IRP_MJ_DEVICE_CONTROL;
      irp.IoControlCode = r.code;
      irp.InputBufferLength = static_cast<std::uint32_t>(r.input.size());
      irp.OutputBufferLength = r.output_length;
      box->output_length = r.output_length;
      // Input and output share one buffer. With 16 input bytes and 4096 of output it has 4096
      // bytes: the input first, then zeros.
      box->buffer.assign(std::max<std::size_t>(r.input.size(), r.output_length), 0);
      std::copy(r.input.begin(), r.input.end(), box->buffer.begin());
      irp.SystemBuffer = box->buffer.empty() ? nullptr : box->buffer.data();
    } else if (r.operation == wire::kOpRead) {
      irp.MajorFunction = IRP_MJ_READ;
      // An oversized read is shortened to the limit, whereas an oversized ioctl output is refused
      // above.
      box->output_length = std::min(r.output_length, wire::kMaxOutput);
      {
        std::lock_guard<std::mutex> lock(mu);
        box->buffer = std::move(read_buffer);
      }
      // Only growth is zero-filled: reusing a 1 MiB buffer for another 1 MiB read writes nothing
      // here.
      box->buffer.resize(box->output_length);
      if (!box->buffer.empty()) {
        box->mdl = MDL{box->buffer.data(), box->output_length};
        irp.MdlAddress = &box->mdl;
      }
    } else {
      irp.MajorFunction = IRP_MJ_WRITE;
      box->buffer.assign(r.input.begin(), r.input.end());
      irp.WriteLength = static_cast<std::uint32_t>(r.input.size());
      if (!box->buffer.empty()) {
        box->mdl = MDL{box->buffer.data(), irp.WriteLength};
        irp.MdlAddress = &box->mdl;
      }
    }
    // Copied because the box is moved away and may already be freed when dispatch returns.
    const std::uint64_t id = box->id;
    dispatch(std::move(box));
    std::lock_guard<std::mutex> lock(mu);
    answered = pending.count(id) == 0;
  }

  // The handle ends: its pending IRPs are cancelled and waited for.
  std::vector<std::shared_ptr<IrpBox>> left;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [id, box] : pending) left.push_back(box);
  }
  // Called without mu, as completion takes it. The references in `left` keep a box valid even if
  // its IRP completes meanwhile.
  for (auto& box : left) io_cancel_irp(&box->irp);
  left.clear();
  {
    std::unique_lock<std::mutex> lock(mu);
    // A driver must complete its cancelled IRPs: one that never does blocks this thread here, and
    // ctldev_delete with it.
    idle.wait(lock, [this] { return pending.empty(); });
  }
  simple_irp(server, pid, IRP_MJ_CLEANUP);
  simple_irp(server, pid, IRP_MJ_CLOSE);
}

void Server::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {stop_r.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop request wins over a waiting client.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    UniqueFd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c.get() < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0) {
      std::string refuse = wire::encode_answer(0, STATUS_ACCESS_DENIED, 0, {});
      // MSG_DONTWAIT keeps a refused peer from stalling the accept loop.
      ssize_t n = ::send(c.get(), refuse.data(), refuse.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)n;
      continue;
    }
    int size = kSendBuffer;
    // The forced form can exceed the system's send buffer limit but needs privilege; the plain
    // form is capped by that limit.
    if (setsockopt(c.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      setsockopt(c.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    auto conn = std::make_shared<Connection>();
    conn->fd = std::move(c);
    conn->pid = static_cast<std::uint32_t>(peer.pid);
    conn->server = this;
    // Held until conn->thread is assigned. The new thread takes the same lock before detaching, so
    // it cannot find the member still unset.
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    conns.insert(conn);
    conn->thread = std::thread([this, conn] {
      conn->serve();
      // The last reference may be this thread's own: detach before it goes.
      std::lock_guard<std::mutex> lock(mu);
      if (!stopping) {
        conn->thread.detach();
        conns.erase(conn);
      }
    });
  }
}

}  // namespace

std::string ctldev_path(const std::string& name) { return state_dir("devices") + "/" + name; }

NTSTATUS ctldev_create(const std::string& name, const dispatch_table& major, DEVICE_OBJECT** device) {
  if (!valid_name(name)) return STATUS_OBJECT_NAME_INVALID;
  {
    std::lock_guard<std::mutex> lock(g_names_mu);
    // Reserves the name before any file is touched; `fail` gives it back on the later error paths.
    if (!g_names.insert(name).second) return STATUS_OBJECT_NAME_COLLISION;
  }
  auto s = std::make_unique<Server>();
  s->name = name;
  s->path = ctldev_path(name);
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) s->major[i] = major[i];
  s->device.server = s.get();
  auto fail = [&name](NTSTATUS st) {
    std::lock_guard<std::mutex> lock(g_names_mu);
    g_names.erase(name);
    return st;
  };
  // Bound under a temporary name and renamed once its mode is set, so the
  // endpoint never exists with a wider mode.
  std::string tmp = s->path + ".new" + std::to_string(getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The longer temporary name is what must fit, with one byte left for the terminating NUL.
  if (tmp.size() >= sizeof addr.sun_path) return fail(STATUS_OBJECT_NAME_INVALID);
  std::copy(tmp.begin(), tmp.end(), addr.sun_path);
  s->listener.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  int pipefd[2];
  if (s->listener.get() < 0 || pipe2(pipefd, O_CLOEXEC) != 0) return fail(STATUS_INSUFFICIENT_RESOURCES);
  s->stop_r.reset(pipefd[0]);
  s->stop_w.reset(pipefd[1]);
  ::unlink(tmp.c_str());
  // Listening starts before the rename, so a client that finds the final path can connect. The
  // rename also replaces a socket file left there by an earlier process.
  if (bind(s->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(tmp.c_str(), 0600) != 0 || listen(s->listener.get(), 64) != 0 ||
      rename(tmp.c_str(), s->path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(STATUS_UNSUCCESSFUL);
  }
  s->device.Flags = 0;
  Server* raw = s.release();
  raw->acceptor = std::thread(&Server::accept_loop, raw);
  *device = &raw->device;
  return STATUS_SUCCESS;
}

// Must not be called from a dispatch routine, which runs on a connection thread that this function
// joins. The device is part of the Server, so its pointer is invalid afterwards.
void ctldev_delete(DEVICE_OBJECT* device) {
  if (!device || !device->server) return;
  Server* s = static_cast<Server*>(device->server);
  ssize_t n = ::write(s->stop_w.get(), "x", 1);
  (void)n;
  // Once the accept thread has ended, no connection can be added to the set copied below.
  s->acceptor.join();
  ::unlink(s->path.c_str());
  std::set<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->stopping = true;
    // Joined from a copy without the lock, because each ending connection thread needs mu itself.
    conns = s->conns;
  }
  // Wakes threads blocked in receive; they then run their normal teardown.
  for (auto& c : conns) ::shutdown(c->fd.get(), SHUT_RDWR);
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  {
    std::lock_guard<std::mutex> lock(g_names_mu);
    // Released after the unlink, so a new device of the same name cannot have its endpoint removed
    // by this call.
    g_names.erase(s->name);
  }
  delete s;
}

std::uint32_t requester_pid() { return t_requester; }

namespace {

bool user_copy(std::uint64_t address, void* local, std::size_t length, bool write) {
  if (current_irql() > PASSIVE_LEVEL) {
    note_irql_violation();
    return false;
  }
  if (t_requester == 0) return false;
  if (length == 0) return true;
  iovec l{local, length};
  iovec r{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), length};
  ssize_t n = write ? process_vm_writev(static_cast<pid_t>(t_requester), &l, 1, &r, 1, 0)
                    : process_vm_readv(static_cast<pid_t>(t_requester), &l, 1, &r, 1, 0);
  // A partial transfer counts as failure: 1000 of 4096 bytes copied returns false, with those 1000
  // already written.
  return n == static_cast<ssize_t>(length);
}

}  // namespace

bool user_read(std::uint64_t address, void* to, std::size_t length) { return user_copy(address, to, length, false); }
bool user_write(std::uint64_t address, const void* from, std::size_t length) {
  return user_copy(address, const_cast<void*>(from), length, true);
}

}  // namespace plat::kernel
