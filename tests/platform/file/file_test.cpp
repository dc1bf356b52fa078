// Overlapped reads on descriptor handles: completion on the starting
// thread's alertable wait, whole messages, end of data, cancellation.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/file/file.h"
#include "platform/sync/sync.h"

namespace {

// One record per read. It has to stay in place until the completion routine has run, also for a
// cancelled read. The done flag can be a plain bool because the routine runs on the same thread
// that waits for it.
struct Completion {
  plat::OVERLAPPED ov{};  // first: the routine finds the record from it
  bool done = false;
  plat::DWORD error = 0;
  plat::DWORD bytes = 0;
  plat::DWORD thread = 0;
};

// The cast from the OVERLAPPED back to its record works only while ov sits at offset zero. The
// routine runs inside the alertable sleep in wait_done and notes its thread so a test can check
// that.
void on_complete(plat::DWORD error, plat::DWORD bytes, plat::OVERLAPPED* ov) {
  auto* c = reinterpret_cast<Completion*>(ov);
  c->done = true;
  c->error = error;
  c->bytes = bytes;
  c->thread = plat::current_thread_id();
}

// Waits alertably until the read completed.
void wait_done(Completion& c) {
  while (!c.done) plat::sleep_ex(plat::INFINITE, plat::TRUE);
}

// A connected socket pair whose reading end belongs to the file handle, while the writing end
// stays a plain descriptor closed here. The destructor therefore leaves reader alone; closing the
// handle closes it.
struct SeqPair {
  int reader = -1, writer = -1;
  plat::HANDLE handle = nullptr;
  // SOCK_SEQPACKET keeps message boundaries, which the whole-message tests need; SOCK_STREAM is
  // passed to check the end of a byte stream. If the pair cannot be made, the fields keep -1 and
  // null and the destructor does nothing.
  explicit SeqPair(int type = SOCK_SEQPACKET) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0) {
      reader = fds[0];
      writer = fds[1];
      handle = plat::file::open_descriptor(reader);
    }
  }
  ~SeqPair() {
    if (handle) plat::close_handle(handle);
    if (writer >= 0) ::close(writer);
  }
  void send(const std::string& bytes) const {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program.
    ASSERT_EQ(::send(writer, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void close_writer() {
    ::close(writer);
    // Marks the descriptor as gone, so the destructor does not close a number that may by then
    // belong to something else.
    writer = -1;
  }
};

TEST(FileRead, MessagesArriveWholeInOrderOnTheStartingThread) {
  SeqPair p;
  ASSERT_NE(p.handle, nullptr);
  std::string big(3000, 'c');
  p.send("first");
  // An empty message is still a message: it has to arrive as a success with zero bytes and not be
  // taken for the end of data.
  p.send("");
  p.send(big);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    char buf[4096];
    Completion c;
    ASSERT_TRUE(plat::read_file_ex(p.handle, buf, sizeof(buf), &c.ov, on_complete));
    wait_done(c);
    EXPECT_EQ(c.error, plat::ERROR_SUCCESS);
    EXPECT_EQ(c.thread, plat::current_thread_id());
    // The byte count is reported twice, to the routine and in InternalHigh, and both have to
    // agree.
    EXPECT_EQ(c.ov.InternalHigh, c.bytes);
    got.emplace_back(buf, c.bytes);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "", big}));
}

TEST(FileRead, LongerMessageFillsTheBufferWithMoreData) {
  SeqPair p;
  p.send("0123456789");
  // Four of the ten bytes fit. The read still delivers those four, and ERROR_MORE_DATA tells the
  // caller that the message was longer.
  char buf[4];
  Completion c;
  ASSERT_TRUE(plat::read_file_ex(p.handle, buf, sizeof(buf), &c.ov, on_complete));
  wait_done(c);
  EXPECT_EQ(c.error, plat::ERROR_MORE_DATA);
  EXPECT_EQ(std::string(buf, c.bytes), "0123");
}

TEST(FileRead, PeerCloseIsBrokenPipeAndLaterReadsFailAtOnce) {
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    SeqPair p(type);
    p.send("last");
    // The writer closes while "last" is still unread, so the data has to come out before the end
    // is reported.
    p.close_writer();
    char buf[16];
    Completion first;
    ASSERT_TRUE(plat::read_file_ex(p.handle, buf, sizeof(buf), &first.ov, on_complete));
    wait_done(first);
    EXPECT_EQ(first.error, plat::ERROR_SUCCESS) << type;
    Completion end;
    // The first read at the end still starts normally and reports the broken pipe through its
    // completion.
    ASSERT_TRUE(plat::read_file_ex(p.handle, buf, sizeof(buf), &end.ov, on_complete));
    wait_done(end);
    EXPECT_EQ(end.error, plat::ERROR_BROKEN_PIPE) << type;
    EXPECT_EQ(end.bytes, 0u);
    Completion after;
    // Once the end has been reported, a new read fails in the call itself, so waiting for its
    // completion would hang.
    EXPECT_FALSE(plat::read_file_ex(p.handle, buf, sizeof(buf), &after.ov, on_complete));
    EXPECT_EQ(plat::last_error(), plat::ERROR_BROKEN_PIPE) << type;
  }
}

TEST(FileRead, EndOfARegularFileIsHandleEof) {
  char path[] = "/tmp/qfileXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file lives on through the open descriptor alone and vanishes when the handle closes it, so
  // nothing is left to clean up.
  unlink(path);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  // Writing left the file position at 3; without going back, the first read would already meet the
  // end.
  lseek(fd, 0, SEEK_SET);
  plat::HANDLE h = plat::file::open_descriptor(fd);
  ASSERT_NE(h, nullptr);
  char buf[16];
  Completion c;
  ASSERT_TRUE(plat::read_file_ex(h, buf, sizeof(buf), &c.ov, on_complete));
  wait_done(c);
  EXPECT_EQ(std::string(buf, c.bytes), "abc");
  Completion end;
  ASSERT_TRUE(plat::read_file_ex(h, buf, sizeof(buf), &end.ov, on_complete));
  wait_done(end);
  EXPECT_EQ(end.error, plat::ERROR_HANDLE_EOF);
  plat::close_handle(h);
}

TEST(FileRead, CancelIoAbortsTheCallersPendingRead) {
  SeqPair p;
  char buf[16];
  Completion c;
  ASSERT_TRUE(plat::read_file_ex(p.handle, buf, sizeof(buf), &c.ov, on_complete));
  // Nothing was sent, so the read is still pending here. Cancelling does not replace the
  // completion: the routine still runs in the wait below, with the aborted code.
  ASSERT_TRUE(plat::cancel_io(p.handle));
  wait_done(c);
  EXPECT_EQ(c.error, plat::ERROR_OPERATION_ABORTED);
  // The handle still reads afterwards.
  p.send("after");
  Completion next;
  ASSERT_TRUE(plat::read_file_ex(p.handle, buf, sizeof(buf), &next.ov, on_complete));
  wait_done(next);
  EXPECT_EQ(std::string(buf, next.bytes), "after");
}

TEST(FileRead, ClosingTheHandleAbortsPendingReadsAndClosesTheDescriptor) {
  SeqPair p;
  char buf[16];
  Completion c;
  ASSERT_TRUE(plat::read_file_ex(p.handle, buf, sizeof(buf), &c.ov, on_complete));
  int fd = p.reader;
  ASSERT_TRUE(plat::close_handle(p.handle));
  // The completion is still owed after the handle is closed, so the buffer and the record have to
  // last until this wait returns.
  wait_done(c);
  EXPECT_EQ(c.error, plat::ERROR_OPERATION_ABORTED);
  Completion after;
  EXPECT_FALSE(plat::read_file_ex(p.handle, buf, sizeof(buf), &after.ov, on_complete));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_HANDLE);
  // The handle is already closed; null keeps the destructor from closing it a second time.
  p.handle = nullptr;
  EXPECT_LT(fcntl(fd, F_GETFD), 0) << "descriptor closed with the last handle";
}

// With no descriptor left for the handle's own use, the handle is not made
// and the descriptor it was to own is closed, not leaked.
TEST(FileRead, FailedOpenClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The limit sits just above the pair, so few files are needed to use it up. If the higher
  // descriptor is 6, the limit is 22 and the last usable number is 21.
  low.rlim_cur = static_cast<rlim_t>(std::max(fds[0], fds[1]) + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Opens files until the limit refuses one, which leaves no descriptor free for open_descriptor.
  for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(f);
  plat::HANDLE h = plat::file::open_descriptor(fds[0]);
  // Checked before anything else is opened, since a new descriptor could take the freed number and
  // look like the old one.
  const bool closed = fcntl(fds[0], F_GETFD) < 0;
  for (int f : fillers) ::close(f);
  // The fillers are closed and the limit is restored before the results are judged, so a failed
  // check does not leave the process short of descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(plat::last_error(), plat::ERROR_SUCCESS);
  EXPECT_TRUE(closed) << "descriptor left open";
  if (!closed) ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FileRead, BadArguments) {
  char buf[4];
  Completion c;
  EXPECT_EQ(plat::file::open_descriptor(-1), nullptr);
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_HANDLE);
  // An event is a valid handle of another kind, so the refusal comes from the type check and not
  // from an unknown handle.
  plat::HANDLE event = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr);
  EXPECT_FALSE(plat::read_file_ex(event, buf, sizeof(buf), &c.ov, on_complete)) << "not a file";
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_HANDLE);
  plat::close_handle(event);
  SeqPair p;
  EXPECT_FALSE(plat::read_file_ex(p.handle, nullptr, sizeof(buf), &c.ov, on_complete));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(plat::read_file_ex(p.handle, buf, sizeof(buf), &c.ov, nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
}

}  // namespace
