/*
 * Performs overlapped reads on a descriptor with one helper thread per file object, which polls,
 * reads and then queues the completion routine to the thread that started the read.
 * open_descriptor wraps the descriptor in a FileObject, a read on it appends a request to the
 * FileState queue, and the helper serves that queue from the front, which keeps completions in
 * order. One mutex covers the queue, the closed flag and the lasting end error; an eventfd gets
 * the helper out of poll when the queue changes. Destroying the FileObject cancels what is queued
 * and joins the helper.
 */
#include "platform/file/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/fd.h"
#include "platform/error/error.h"
#include "platform/sync/object.h"

namespace plat {
namespace {

// The id tells run() whether the request it polled for is still at the front after it takes the
// lock again; an address would not do, since the same OVERLAPPED may be queued anew.
struct Request {
  std::uint64_t id;
  void* buffer;
  DWORD length;
  OVERLAPPED* overlapped;
  LPOVERLAPPED_COMPLETION_ROUTINE routine;
  std::shared_ptr<ThreadObject> thread;
};

// What a handle's reads share with the helper thread that performs them.
// The helper holds only this state, never the handle's object, so the
// object ends with the last handle and its end cancels the reads.
class FileState {
 public:
  FileState(UniqueFd fd, UniqueFd wake_fd) : owned_fd_(std::move(fd)), owned_wake_fd_(std::move(wake_fd)) {
    struct stat st {};
    if (fstat(fd_, &st) == 0) {
      if (S_ISSOCK(st.st_mode)) {
        // The type decides how a read of 0 bytes and a cut-off message are judged. If it cannot be
        // read, the socket is treated as a stream.
        socklen_t len = sizeof(socket_type_);
        if (getsockopt(fd_, SOL_SOCKET, SO_TYPE, &socket_type_, &len) != 0) socket_type_ = SOCK_STREAM;
      }
      regular_ = S_ISREG(st.st_mode);
    }
  }

  BOOL start(void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    std::shared_ptr<ThreadObject> thread = current_thread();
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      set_last_error(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (end_error_ != 0) {
      set_last_error(end_error_);
      return FALSE;
    }
    // Set before the request becomes visible to the helper, so the pending mark cannot overwrite a
    // finished result.
    ov->Internal = ERROR_IO_PENDING;
    ov->InternalHigh = 0;
    queue_.push_back(Request{next_id_++, buffer, length, ov, routine, std::move(thread)});
    // The thread starts with the first read, so a handle that is never read costs none.
    if (!helper_.joinable()) helper_ = std::thread(&FileState::run, this);
    cv_.notify_one();
    wake();
    return TRUE;
  }

  // Cancels the reads of `thread` (all reads when null).
  void cancel(const ThreadObject* thread) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (thread == nullptr || it->thread.get() == thread) {
        complete(*it, ERROR_OPERATION_ABORTED, 0);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    // The helper may be polling on behalf of a request just removed; waking it makes it look at
    // the queue again.
    wake();
  }

  // The last handle is gone: cancel everything and stop the helper.
  void shutdown() {
    {
      // Closing comes before cancelling so that start() can add nothing in between. The lock is
      // released first because cancel() takes the same non-recursive mutex, and the join needs it
      // free for the helper to finish.
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cancel(nullptr);
    cv_.notify_one();
    if (helper_.joinable()) helper_.join();
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    ssize_t n = write(wake_fd_, &one, sizeof(one));
    (void)n;
  }

  // Runs with mu_ held and does not call the routine itself. The closure copies what it needs
  // because the request leaves the queue right afterwards.
  static void complete(const Request& r, DWORD error, DWORD bytes) {
    r.overlapped->Internal = error;
    r.overlapped->InternalHigh = bytes;
    LPOVERLAPPED_COMPLETION_ROUTINE routine = r.routine;
    OVERLAPPED* ov = r.overlapped;
    queue_completion(r.thread, [routine, error, bytes, ov] { routine(error, bytes, ov); });
  }

  // One read attempt on a descriptor that poll found ready; false when it
  // would block after all.
  bool read_one(const Request& r, DWORD* error, DWORD* bytes) {
    ssize_t n;
    bool truncated = false;
    if (socket_type_ != 0) {
      // recvmsg is used because its msg_flags report truncation. A 10-byte datagram read with
      // length 4 gives n = 4 and MSG_TRUNC, hence ERROR_MORE_DATA with 4 bytes; a stream keeps the
      // remainder for the next read.
      iovec iov{r.buffer, r.length};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      truncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0 && socket_type_ != SOCK_STREAM;
    } else {
      n = read(fd_, r.buffer, r.length);
    }
    if (n < 0) {
      // The request stays at the front and run() polls for it again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
      *error = (errno == ECONNRESET || errno == EPIPE) ? ERROR_BROKEN_PIPE : win32_from_errno(errno);
      *bytes = 0;
      // Makes the failure lasting: start() refuses later reads with this code and run() ends the
      // queued ones with it.
      end_error_ = *error;
      return true;
    }
    if (n == 0 && at_end()) {
      *error = regular_ ? ERROR_HANDLE_EOF : ERROR_BROKEN_PIPE;
      *bytes = 0;
      end_error_ = *error;
      return true;
    }
    *error = truncated ? ERROR_MORE_DATA : ERROR_SUCCESS;
    *bytes = static_cast<DWORD>(n);
    return true;
  }

  // After a read of 0 bytes: end of data, or an empty message?
  bool at_end() const {
    // Datagram sockets have no end of connection, so 0 bytes is an empty message. For
    // SOCK_SEQPACKET it can be either, which takes a further look at the socket.
    if (socket_type_ == SOCK_DGRAM) return false;
    if (socket_type_ != SOCK_SEQPACKET) return true;
    return file::seqpacket_ended(fd_);
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      std::uint64_t id = queue_.front().id;
      // The lock is dropped while polling so that start() and cancel() are not held up by a silent
      // peer.
      lock.unlock();
      pollfd p[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
      int ready = poll(p, 2, -1);
      if (p[1].revents & POLLIN) {
        // Reading the eventfd resets its counter; otherwise every later poll would return at once.
        std::uint64_t count;
        ssize_t n = read(wake_fd_, &count, sizeof(count));
        (void)n;
      }
      lock.lock();
      if (closed_) return;
      // The front request may have been cancelled during the poll, or only the wake descriptor was
      // ready. Either way the loop starts over without consuming data.
      if (ready <= 0 || p[0].revents == 0 || queue_.empty() || queue_.front().id != id) continue;
      DWORD error = 0, bytes = 0;
      // The read happens under mu_, so cancel() cannot return while a buffer is being filled.
      if (!read_one(queue_.front(), &error, &bytes)) continue;
      complete(queue_.front(), error, bytes);
      queue_.pop_front();
      if (end_error_ != 0) {
        // Nothing more will come: the reads still queued end the same way.
        for (const Request& r : queue_) complete(r, end_error_, 0);
        queue_.clear();
      }
    }
  }

  const UniqueFd owned_fd_;
  const UniqueFd owned_wake_fd_;
  // Initialised from the owners above, so these must stay declared after them.
  const int fd_ = owned_fd_.get();
  const int wake_fd_ = owned_wake_fd_.get();
  int socket_type_ = 0;  // 0: not a socket
  bool regular_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  DWORD end_error_ = 0;
  std::thread helper_;
};

class FileObject : public IoObject {
 public:
  explicit FileObject(std::shared_ptr<FileState> state) : state_(std::move(state)) {}
  // The join inside shutdown() is what lets the helper use a plain pointer to the state.
  ~FileObject() override { state_->shutdown(); }

  BOOL read_ex(void* buffer, DWORD length, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override {
    return state_->start(buffer, length, ov, routine);
  }
  void cancel_io(const ThreadObject* thread) override { state_->cancel(thread); }

  FileState& state() { return *state_; }

 private:
  std::shared_ptr<FileState> state_;
};

}  // namespace

namespace file {

bool seqpacket_ended(int fd) {
  char next;
  // Peeking leaves a following message in place. A result other than 0, be it data or EAGAIN on a
  // quiet connection, means the connection has not ended; on 0 the hang-up flags decide.
  if (recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

HANDLE open_descriptor(int fd) {
  // Checked before ownership is taken, so a descriptor that is not open is never passed to close.
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  UniqueFd owned(fd);
  UniqueFd wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  HANDLE h = handle_new(std::make_shared<FileObject>(std::make_shared<FileState>(std::move(owned), std::move(wake_fd))));
  return h;
}

}  // namespace file

BOOL read_file_ex(HANDLE file, void* buffer, DWORD length, OVERLAPPED* overlapped,
                  LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  std::shared_ptr<IoObject> object = handle_object_as<IoObject>(file);
  if (!object) return FALSE;
  if (buffer == nullptr || overlapped == nullptr || routine == nullptr) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return object->read_ex(buffer, length, overlapped, routine);
}

BOOL cancel_io(HANDLE file) {
  std::shared_ptr<IoObject> object = handle_object_as<IoObject>(file);
  if (!object) return FALSE;
  // Passing the caller's own thread object limits the cancel to its reads; null would cancel those
  // of all threads.
  object->cancel_io(current_thread().get());
  return TRUE;
}

}  // namespace plat
