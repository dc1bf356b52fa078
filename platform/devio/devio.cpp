#include "platform/devio/devio.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/fd.h"
#include "platform/base/spin_recv.h"
#include "platform/base/text.h"
#include "platform/devio/wire.h"
#include "platform/error/error.h"
#include "platform/paths/paths.h"

namespace plat {
namespace {

namespace wire = plat::devwire;

constexpr DWORD kErrorNoSystemResources = 1450;

struct Pending {
  void* out = nullptr;
  DWORD out_len = 0;
  OVERLAPPED* ov = nullptr;
  LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  std::shared_ptr<ThreadObject> thread;
  HANDLE event = nullptr;
  bool sync = false;  // a caller waits for it in wait()
};

// One handle's connection. Answers are read by one thread at a time: a
// caller waiting for its own answer reads the connection itself (so a
// synchronous request costs no hand-over between threads), and the
// connection's own thread reads while overlapped requests are outstanding
// and nobody else reads. Whoever reads completes whichever request an
// answer belongs to.
class DeviceObject : public IoObject {
 public:
  explicit DeviceObject(UniqueFd fd) : fd_(std::move(fd)) {
    buffer_.resize(wire::kHeaderSize + wire::kMaxOutput + 1);
    reader_ = std::thread(&DeviceObject::receive, this);
  }

  ~DeviceObject() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    reader_cv_.notify_one();
    ::shutdown(fd_.get(), SHUT_RDWR);
    reader_.join();
  }

  // Starts one request; false with the last error set when it cannot be
  // sent. The answer completes `ov`; `sync` when the caller then waits for
  // it with wait().
  bool start(std::uint32_t op, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_len, OVERLAPPED* ov,
             LPOVERLAPPED_COMPLETION_ROUTINE routine, bool sync = false) {
    if (in_size > wire::kMaxInput) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (ov->hEvent && !routine) reset_event(ov->hEvent);
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (end_error_) {
        set_last_error(end_error_);
        return false;
      }
      id = next_id_++;
      Pending p;
      p.out = out;
      p.out_len = out_len;
      p.ov = ov;
      p.routine = routine;
      if (!sync) p.thread = current_thread();  // CancelIo finds the starting thread's requests
      p.event = routine ? nullptr : ov->hEvent;
      p.sync = sync;
      ov->Internal = ERROR_IO_PENDING;
      ov->InternalHigh = 0;
      pending_.emplace(id, std::move(p));
      if (!sync) ++async_pending_;
    }
    if (!sync) reader_cv_.notify_one();  // the connection's thread reads for it
    char header[wire::kHeaderSize] = {};
    bytes::put_le32(header, op);
    bytes::put_le64(header + 8, id);
    bytes::put_le32(header + 16, code);
    bytes::put_le32(header + 20, out_len);
    iovec iov[2] = {{header, sizeof header}, {const_cast<void*>(in), in_size}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = in_size ? 2 : 1;
    if (::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof header + in_size)) {
      std::lock_guard<std::mutex> lock(mu_);
      // The reader may have failed it already when the connection ended.
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        if (!it->second.sync) --async_pending_;
        pending_.erase(it);
        ov->Internal = ERROR_BROKEN_PIPE;
        cv_.notify_all();
      }
      set_last_error(ERROR_BROKEN_PIPE);
      return false;
    }
    return true;
  }

  // Waits until `ov` is no longer pending; its error. While no other thread
  // reads the connection, the caller reads the answers itself.
  DWORD wait(OVERLAPPED* ov) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (ov->Internal != ERROR_IO_PENDING) return static_cast<DWORD>(ov->Internal);
      if (!reading_ && !ended_) {
        read_one(lock, kRecvSpin);
        continue;
      }
      cv_.wait(lock);
    }
  }

  bool done(OVERLAPPED* ov, DWORD* error, DWORD* bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ov->Internal == ERROR_IO_PENDING) return false;
    *error = static_cast<DWORD>(ov->Internal);
    *bytes = static_cast<DWORD>(ov->InternalHigh);
    return true;
  }

  BOOL read_ex(void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    return start(wire::kOpRead, 0, nullptr, 0, buffer, length, ov, routine) ? TRUE : FALSE;
  }

  void cancel_io(const ThreadObject* thread) override {
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, p] : pending_)
        if (p.thread.get() == thread) ids.push_back(id);
    }
    for (std::uint64_t id : ids) {
      char header[wire::kHeaderSize] = {};
      bytes::put_le32(header, wire::kOpCancel);
      bytes::put_le64(header + 8, id);
      ssize_t n = ::send(fd_.get(), header, sizeof header, MSG_NOSIGNAL);
      (void)n;  // a broken connection fails them all anyway
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] {
      for (std::uint64_t id : ids)
        if (pending_.count(id)) return false;
      return true;
    });
  }

 private:
  // Under mu_: completes one request.
  void finish(Pending& p, DWORD error, DWORD bytes) {
    p.ov->Internal = error;
    p.ov->InternalHigh = bytes;
    if (!p.sync) --async_pending_;
    if (p.event) set_event(p.event);
    if (p.routine) {
      LPOVERLAPPED_COMPLETION_ROUTINE routine = p.routine;
      OVERLAPPED* ov = p.ov;
      queue_completion(p.thread, [routine, error, bytes, ov] { routine(error, bytes, ov); });
    }
  }

  // Called with mu_ held and no other reader: receives one answer (the
  // lock released meanwhile, polling for up to `spin` first) and completes
  // its request, or ends the connection.
  void read_one(std::unique_lock<std::mutex>& lock, std::chrono::microseconds spin) {
    reading_ = true;
    lock.unlock();
    iovec iov{buffer_.data(), buffer_.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg_spinning(fd_.get(), &msg, spin);
    lock.lock();
    reading_ = false;
    if (async_pending_ > 0) reader_cv_.notify_one();
    wire::Answer a;
    if (n <= 0 || !wire::decode_answer(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), &a)) {
      end_locked();
    } else if (auto it = pending_.find(a.id); it != pending_.end()) {
      Pending& p = it->second;
      DWORD error = win32_from_ntstatus(a.status);
      std::size_t copy = std::min<std::size_t>(a.output.size(), p.out_len);
      if (copy && p.out) std::memcpy(p.out, a.output.data(), copy);
      DWORD bytes = static_cast<DWORD>(std::min<std::uint64_t>(a.information, p.out_len));
      if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) bytes = 0;
      finish(p, error, bytes);
      pending_.erase(it);
    }
    cv_.notify_all();
  }

  // Under mu_: the connection ended; every request still pending fails.
  void end_locked() {
    if (ended_) return;
    ended_ = true;
    end_error_ = closing_ ? ERROR_INVALID_HANDLE : ERROR_BROKEN_PIPE;
    DWORD error = closing_ ? ERROR_OPERATION_ABORTED : ERROR_BROKEN_PIPE;
    for (auto& [id, p] : pending_) finish(p, error, 0);
    pending_.clear();
    cv_.notify_all();
    reader_cv_.notify_one();
  }

  // The connection's thread: reads while overlapped requests wait and no
  // caller reads.
  void receive() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      reader_cv_.wait(lock, [this] { return closing_ || ended_ || (async_pending_ > 0 && !reading_); });
      if (closing_ || ended_) break;
      // Overlapped requests (the ring's read) may wait long in the driver,
      // and their completion wakes a thread anyway: no polling here.
      read_one(lock, std::chrono::microseconds(0));
    }
    end_locked();
  }

  UniqueFd fd_;
  std::vector<char> buffer_;
  std::mutex mu_;
  std::condition_variable cv_;         // callers waiting for their answers
  std::condition_variable reader_cv_;  // the connection's thread, waiting for work
  std::map<std::uint64_t, Pending> pending_;
  int async_pending_ = 0;
  bool reading_ = false;
  bool ended_ = false;
  std::uint64_t next_id_ = 1;
  bool closing_ = false;
  DWORD end_error_ = 0;
  std::thread reader_;
};

// A synchronous or overlapped call of one request.
BOOL call(HANDLE device, std::uint32_t op, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_len,
          DWORD* bytes, OVERLAPPED* ov) {
  std::shared_ptr<DeviceObject> d = handle_object_as<DeviceObject>(device);
  if (!d) return FALSE;
  if ((in_size && !in) || (out_len && !out)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (ov) {
    if (!d->start(op, code, in, in_size, out, out_len, ov, nullptr)) return FALSE;
    set_last_error(ERROR_IO_PENDING);
    return FALSE;
  }
  OVERLAPPED local{};
  if (!d->start(op, code, in, in_size, out, out_len, &local, nullptr, true)) return FALSE;
  DWORD error = d->wait(&local);
  if (bytes) *bytes = static_cast<DWORD>(local.InternalHigh);
  set_last_error(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace

HANDLE create_device_file(const char* path, DWORD, DWORD, const SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
  if (!path) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string_view p(path);
  if (!text::istarts_with(p, "\\\\.\\") || p.size() == 4 || p.find_first_of("\\/", 4) != std::string_view::npos ||
      text::iequals(p.substr(4), "pipe")) {
    set_last_error(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string host = state_dir("devices") + "/" + std::string(p.substr(4));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (host.size() >= sizeof addr.sun_path) {
    set_last_error(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  std::copy(host.begin(), host.end(), addr.sun_path);
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    set_last_error_from_errno(errno);
    return INVALID_HANDLE_VALUE;
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    set_last_error(e == ENOENT || e == ECONNREFUSED || e == ENOTSOCK ? ERROR_FILE_NOT_FOUND
                   : e == EACCES || e == EPERM                       ? ERROR_ACCESS_DENIED
                                                                     : win32_from_errno(e));
    return INVALID_HANDLE_VALUE;
  }
  // The open answer: the driver's CREATE, or a refusal.
  char m[wire::kHeaderSize + 1];
  ssize_t n;
  do {
    n = ::recv(fd.get(), m, sizeof m, 0);
  } while (n < 0 && errno == EINTR);
  wire::Answer a;
  if (n <= 0 || !wire::decode_answer(std::string_view(m, static_cast<std::size_t>(n)), &a) || a.id != 0) {
    set_last_error(ERROR_FILE_NOT_FOUND);  // the driver went away meanwhile
    return INVALID_HANDLE_VALUE;
  }
  if (a.status != 0) {
    set_last_error(win32_from_ntstatus(a.status));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = handle_new(std::make_shared<DeviceObject>(std::move(fd)));
  if (!h) return INVALID_HANDLE_VALUE;
  set_last_error(ERROR_SUCCESS);
  return h;
}

BOOL device_io_control(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                       DWORD* returned, OVERLAPPED* overlapped) {
  return call(device, wire::kOpIoctl, code, in, in_size, out, out_size, returned, overlapped);
}

BOOL read_file(HANDLE device, void* buffer, DWORD length, DWORD* read, OVERLAPPED* overlapped) {
  return call(device, wire::kOpRead, 0, nullptr, 0, buffer, length, read, overlapped);
}

BOOL write_file(HANDLE device, const void* buffer, DWORD length, DWORD* written, OVERLAPPED* overlapped) {
  return call(device, wire::kOpWrite, 0, buffer, length, nullptr, 0, written, overlapped);
}

BOOL get_overlapped_result(HANDLE device, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  std::shared_ptr<DeviceObject> d = handle_object_as<DeviceObject>(device);
  if (!d) return FALSE;
  if (!overlapped) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD error = 0, n = 0;
  if (!d->done(overlapped, &error, &n)) {
    if (!wait) {
      set_last_error(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    d->wait(overlapped);
    d->done(overlapped, &error, &n);
  }
  if (bytes) *bytes = n;
  set_last_error(error);
  return error == ERROR_SUCCESS ? TRUE : FALSE;
}

DWORD win32_from_ntstatus(std::uint32_t status) {
  switch (status) {
    case 0x00000000: return ERROR_SUCCESS;
    case 0x80000005: return ERROR_MORE_DATA;            // STATUS_BUFFER_OVERFLOW
    case 0xC0000001: return ERROR_GEN_FAILURE;          // STATUS_UNSUCCESSFUL
    case 0xC0000005: return ERROR_NOACCESS;             // STATUS_ACCESS_VIOLATION
    case 0xC000000D: return ERROR_INVALID_PARAMETER;    // STATUS_INVALID_PARAMETER
    case 0xC0000010: return ERROR_INVALID_FUNCTION;     // STATUS_INVALID_DEVICE_REQUEST
    case 0xC0000017: return ERROR_NOT_ENOUGH_MEMORY;    // STATUS_NO_MEMORY
    case 0xC0000022: return ERROR_ACCESS_DENIED;        // STATUS_ACCESS_DENIED
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;       // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000009A: return kErrorNoSystemResources;    // STATUS_INSUFFICIENT_RESOURCES
    case 0xC0000120: return ERROR_OPERATION_ABORTED;    // STATUS_CANCELLED
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace plat
