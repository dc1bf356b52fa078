// The control device end to end: a small driver behind ctldev, reached
// through the client stand-in in this process and in a forked child.
// Also the kernel services a driver relies on: pools, IRQL, DPCs, the
// registry, the version and the event log.

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/bytes.h"
#include "platform/devio/devio.h"
#include "platform/devio/wire.h"
#include "platform/kernel/ctldev.h"
#include "platform/kernel/kernel.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"
#include "tests/support/forked_child.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace k = plat::kernel;
using plat::DWORD;

namespace {

// The toy driver: IOCTL 1 echoes its input reversed; IOCTL 2 takes an
// 8-byte user address and adds 1 to the 4-byte counter there; READ pends
// in one slot until complete_read() or a cancel.
struct Toy {
  // Guards pending, which toy_read() fills, toy_cancel() and complete_read() empty, and the test
  // body polls through read_pending(). The counters are atomic and need no lock.
  std::mutex mu;
  k::IRP* pending = nullptr;
  std::atomic<int> creates{0}, cleanups{0}, closes{0}, cancels{0};
};
// The dispatch routines get no pointer to the fixture, so they find their state here. SetUp() sets
// it before the device exists, and TearDown() clears it after the device is deleted.
Toy* g_toy = nullptr;

// Both status fields must be filled in before io_complete_request(), after which the IRP no longer
// belongs to the driver. The status is returned from the argument so that callers need not touch
// the IRP again.
k::NTSTATUS complete(k::IRP* irp, k::NTSTATUS st, std::uint64_t info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  k::io_complete_request(irp, k::IO_NO_INCREMENT);
  return st;
}

// Counts before completing, so a test can expect creates == 1 as soon as its open has returned.
k::NTSTATUS toy_create(k::DEVICE_OBJECT*, k::IRP* irp) {
  ++g_toy->creates;
  return complete(irp, k::STATUS_SUCCESS, 0);
}
k::NTSTATUS toy_cleanup(k::DEVICE_OBJECT*, k::IRP* irp) {
  ++g_toy->cleanups;
  return complete(irp, k::STATUS_SUCCESS, 0);
}
k::NTSTATUS toy_close(k::DEVICE_OBJECT*, k::IRP* irp) {
  ++g_toy->closes;
  return complete(irp, k::STATUS_SUCCESS, 0);
}

k::NTSTATUS toy_ioctl(k::DEVICE_OBJECT*, k::IRP* irp) {
  std::uint8_t* b = irp->SystemBuffer;
  if (irp->IoControlCode == 1) {
    // Input and output share SystemBuffer, so the input is copied out before the reversed bytes
    // overwrite it. With "wxyz" and an output length of 2, out is "zyxw", two bytes are copied,
    // and the client gets "zy" and a count of 2.
    std::string in(reinterpret_cast<char*>(b), irp->InputBufferLength);
    std::string out(in.rbegin(), in.rend());
    std::memcpy(b, out.data(), std::min<std::size_t>(out.size(), irp->OutputBufferLength));
    return complete(irp, k::STATUS_SUCCESS, std::min<std::size_t>(out.size(), irp->OutputBufferLength));
  }
  // Code 2 with any input length but 8 falls through to STATUS_INVALID_PARAMETER, just like an
  // unknown code.
  if (irp->IoControlCode == 2 && irp->InputBufferLength == 8) {
    std::uint64_t addr = plat::bytes::le64(b);
    std::uint32_t v = 0;
    // The address belongs to the requester, so it is reached through user_read() and user_write(),
    // and only while the request is being dispatched. A bad address makes them return false
    // instead of faulting the driver.
    if (!k::user_read(addr, &v, 4)) return complete(irp, k::STATUS_ACCESS_VIOLATION, 0);
    ++v;
    if (!k::user_write(addr, &v, 4)) return complete(irp, k::STATUS_ACCESS_VIOLATION, 0);
    return complete(irp, k::STATUS_SUCCESS, 0);
  }
  return complete(irp, k::STATUS_INVALID_PARAMETER, 0);
}

void toy_cancel(k::DEVICE_OBJECT*, k::IRP* irp) {
  // The routine is entered with the cancel spin lock held, and CancelIrql is the level to go back
  // to. Releasing it first means this routine never holds it together with mu, nor while
  // completing the IRP.
  k::io_release_cancel_spin_lock(irp->CancelIrql);
  {
    std::lock_guard<std::mutex> lock(g_toy->mu);
    // The slot is emptied before the IRP is completed, so complete_read() cannot pick up an IRP
    // that is already finished. The comparison leaves any other read in the slot alone.
    if (g_toy->pending == irp) g_toy->pending = nullptr;
  }
  ++g_toy->cancels;
  complete(irp, k::STATUS_CANCELLED, 0);
}

k::NTSTATUS toy_read(k::DEVICE_OBJECT*, k::IRP* irp) {
  // The lock is held until the IRP is marked pending and has its cancel routine. Otherwise
  // complete_read() could take it from the slot half prepared.
  std::lock_guard<std::mutex> lock(g_toy->mu);
  // There is one slot and no queue: a second read is completed at once with an error, and the
  // first stays pending.
  if (g_toy->pending) return complete(irp, k::STATUS_NO_MEMORY, 0);
  g_toy->pending = irp;
  k::io_mark_irp_pending(irp);
  k::io_set_cancel_routine(irp, toy_cancel);
  return k::STATUS_PENDING;
}

// Completes the pending read with `data`; false when none is pending.
bool complete_read(const std::string& data) {
  k::IRP* irp;
  {
    std::lock_guard<std::mutex> lock(g_toy->mu);
    irp = g_toy->pending;
    // Taking the cancel routine away decides who completes the IRP. A null result means that
    // cancellation has already claimed it, so toy_cancel() will empty the slot and complete it;
    // doing so here as well would complete it twice.
    if (!irp || !k::io_set_cancel_routine(irp, nullptr)) return false;
    g_toy->pending = nullptr;
  }
  // The data is cut to the reader's buffer: "record" into 64 bytes gives n = 6, which the client
  // sees as its byte count.
  std::size_t n = std::min<std::size_t>(data.size(), irp->MdlAddress->byte_count);
  std::memcpy(irp->MdlAddress->address, data.data(), n);
  complete(irp, k::STATUS_SUCCESS, n);
  return true;
}

bool read_pending() {
  std::lock_guard<std::mutex> lock(g_toy->mu);
  return g_toy->pending != nullptr;
}

// Each test gets its own Toy and a device named "toy" serving it. A test may delete the device
// early to wait for its connections to end, but must then set dev_ to null so that TearDown() does
// not delete it again.
class CtlDev : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the control device serves root only";
    g_toy = &toy_;
    make_device();
  }
  // Runs `body` in a forked child (tests/support/forked_child.h); the
  // device is made again after the fork, so the child starts without its
  // threads.
  template <class Body>
  int run_child(Body body) {
    // Threads do not survive a fork, and a lock held by one of them would stay locked in the
    // child, so the device goes away first.
    k::ctldev_delete(dev_);
    dev_ = nullptr;
    return qtest::run_forked_child([this] { make_device(); }, body, [] {});
  }
  void make_device() {
    k::dispatch_table t{};
    t[k::IRP_MJ_CREATE] = toy_create;
    t[k::IRP_MJ_CLEANUP] = toy_cleanup;
    t[k::IRP_MJ_CLOSE] = toy_close;
    t[k::IRP_MJ_DEVICE_CONTROL] = toy_ioctl;
    t[k::IRP_MJ_READ] = toy_read;
    ASSERT_EQ(k::ctldev_create("toy", t, &dev_), k::STATUS_SUCCESS);
  }

  void TearDown() override {
    // Deleting waits for connections to end, and their cancel, cleanup and close routines still
    // use g_toy, so the pointer is cleared only afterwards. dev_ is also null when SetUp() skipped
    // the test.
    if (dev_) k::ctldev_delete(dev_);
    g_toy = nullptr;
  }
  // The handle is opened for overlapped use so that a read can stay pending on it while other
  // requests run.
  plat::HANDLE open() {
    return plat::create_device_file("\\\\.\\toy", plat::GENERIC_READ | plat::GENERIC_WRITE, 0, nullptr,
                                    plat::OPEN_EXISTING, plat::FILE_FLAG_OVERLAPPED, nullptr);
  }
  // Waits (without a clock) until the driver holds a pending read.
  void wait_pending() {
    while (!read_pending()) std::this_thread::yield();
  }

  Toy toy_;
  k::DEVICE_OBJECT* dev_ = nullptr;
};

TEST_F(CtlDev, EndpointIsARootOnlyMessageSocket) {
  struct stat st {};
  ASSERT_EQ(stat(k::ctldev_path("toy").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty table will do, because both creations are expected to fail: "toy" is already held by
  // the fixture's device, and "a/b" is not a valid name.
  k::dispatch_table t{};
  k::DEVICE_OBJECT* again = nullptr;
  EXPECT_EQ(k::ctldev_create("toy", t, &again), k::STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(k::ctldev_create("a/b", t, &again), k::STATUS_OBJECT_NAME_INVALID);

  // The two failures differ: a well-formed device name with no device behind it is a missing file,
  // while a name without the device prefix is a bad path.
  EXPECT_EQ(plat::create_device_file("\\\\.\\missing", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr),
            plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::create_device_file("C:\\toy", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr),
            plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::last_error(), plat::ERROR_PATH_NOT_FOUND);
}

TEST_F(CtlDev, SynchronousAndOverlappedIoctls) {
  plat::HANDLE h = open();
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE) << plat::last_error();
  EXPECT_EQ(toy_.creates.load(), 1);
  char out[8] = {};
  DWORD n = 0;
  ASSERT_TRUE(plat::device_io_control(h, 1, "abc", 3, out, sizeof out, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(out, 3), "cba");
  // A short output buffer takes only its own length.
  char two[2] = {};
  ASSERT_TRUE(plat::device_io_control(h, 1, "wxyz", 4, two, 2, &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(two, 2), "zy");
  EXPECT_FALSE(plat::device_io_control(h, 99, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);

  plat::OVERLAPPED ov{};
  // The event is manual-reset and starts signalled. Starting the request has to reset it, or the
  // wait below would return at once, perhaps before the answer is in.
  ov.hEvent = plat::create_event(nullptr, plat::TRUE, plat::TRUE, nullptr);
  // The call reports ERROR_IO_PENDING even though the driver completes this IOCTL straight from
  // its dispatch routine.
  EXPECT_FALSE(plat::device_io_control(h, 1, "12345", 5, out, sizeof out, nullptr, &ov));
  EXPECT_EQ(plat::last_error(), plat::ERROR_IO_PENDING);
  EXPECT_EQ(plat::wait_for_single(ov.hEvent, plat::INFINITE), plat::WAIT_OBJECT_0);
  // With FALSE this does not wait, so it also checks that the result is in place by the time the
  // event is signalled.
  ASSERT_TRUE(plat::get_overlapped_result(h, &ov, &n, plat::FALSE));
  EXPECT_EQ(std::string(out, n), "54321");
  plat::close_handle(ov.hEvent);
  plat::close_handle(h);
}

TEST_F(CtlDev, PendingReadCompletesCancelsAndEndsWithTheHandle) {
  plat::HANDLE h = open();
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  char buf[64];
  plat::OVERLAPPED ov{};
  EXPECT_FALSE(plat::read_file(h, buf, sizeof buf, nullptr, &ov));
  EXPECT_EQ(plat::last_error(), plat::ERROR_IO_PENDING);
  // read_file() can return before the driver has seen the IRP. Without this wait complete_read()
  // might find an empty slot and return false.
  wait_pending();
  DWORD n = 0;
  EXPECT_FALSE(plat::get_overlapped_result(h, &ov, &n, plat::FALSE));
  EXPECT_EQ(plat::last_error(), plat::ERROR_IO_INCOMPLETE);
  // An IOCTL on the same handle is answered while the read waits.
  char out[4];
  ASSERT_TRUE(plat::device_io_control(h, 1, "ab", 2, out, sizeof out, &n, nullptr));
  ASSERT_TRUE(complete_read("record"));
  // TRUE waits for the result, since the driver's completion still has to travel back to the
  // client.
  ASSERT_TRUE(plat::get_overlapped_result(h, &ov, &n, plat::TRUE));
  EXPECT_EQ(std::string(buf, n), "record");

  // CancelIo: the driver's cancel routine completes it with STATUS_CANCELLED.
  EXPECT_FALSE(plat::read_file(h, buf, sizeof buf, nullptr, &ov));
  wait_pending();
  ASSERT_TRUE(plat::cancel_io(h));
  // No wait here: the aborted result is expected to be ready once cancel_io() returns.
  EXPECT_FALSE(plat::get_overlapped_result(h, &ov, &n, plat::FALSE));
  EXPECT_EQ(plat::last_error(), plat::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(toy_.cancels.load(), 1);
  EXPECT_FALSE(read_pending());

  // Closing the handle cancels what it left pending, then CLEANUP and CLOSE.
  EXPECT_FALSE(plat::read_file(h, buf, sizeof buf, nullptr, &ov));
  wait_pending();
  plat::close_handle(h);
  k::ctldev_delete(dev_);  // returns once the connection has ended
  dev_ = nullptr;
  // The counters run on through the test, so this 2 is the CancelIo above plus the cancel caused
  // by closing the handle. They are read after ctldev_delete(), when the server has finished with
  // the connection.
  EXPECT_EQ(toy_.cancels.load(), 2);
  EXPECT_EQ(toy_.cleanups.load(), 1);
  EXPECT_EQ(toy_.closes.load(), 1);
  EXPECT_FALSE(read_pending());
}

TEST_F(CtlDev, ForkedClientMemoryIsReachedAndFaultsAreReported) {
  // The child reports through its exit code, one number per step, so the value in a failed check
  // of rc tells which step went wrong.
  int rc = run_child([this] {
    plat::HANDLE h = open();
    if (h == plat::INVALID_HANDLE_VALUE) _exit(10);
    // Volatile makes the compiler read the counter again after the call; it cannot see that the
    // driver changes it through the address.
    volatile std::uint32_t counter = 41;
    unsigned char in[8];
    plat::bytes::put_le64(in, reinterpret_cast<std::uintptr_t>(&counter));
    DWORD n;
    if (!plat::device_io_control(h, 2, in, 8, nullptr, 0, &n, nullptr)) _exit(11);
    if (counter != 42) _exit(12);
    // Address 16 lies in the unmapped first page, so user_read() fails, the driver answers
    // STATUS_ACCESS_VIOLATION and the client sees ERROR_NOACCESS.
    plat::bytes::put_le64(in, 16);  // no mapping there
    if (plat::device_io_control(h, 2, in, 8, nullptr, 0, &n, nullptr)) _exit(13);
    if (plat::last_error() != plat::ERROR_NOACCESS) _exit(14);
    plat::close_handle(h);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Outside dispatch there is no requester to reach.
  std::uint32_t v;
  // The address is valid in this process, so the refusal comes from there being no request in
  // dispatch.
  EXPECT_FALSE(k::user_read(reinterpret_cast<std::uintptr_t>(&v), &v, 4));
}

// Raw messages on the endpoint: the server answers with a status or ends
// the connection, and never dispatches what it cannot take.
TEST_F(CtlDev, BadMessagesGetAStatusOrAClosedConnection) {
  // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv is one
  // answer.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = k::ctldev_path("toy");
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char m[256];
  plat::devwire::Answer a;
  // The server speaks first. Unless this answer is read here, ask() would take it for the reply to
  // its first request.
  ASSERT_GT(recv(fd, m, sizeof m, 0), 0);  // the open answer
  auto ask = [&](const plat::devwire::Request& r) {
    std::string s = plat::devwire::encode_request(r);
    EXPECT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    ssize_t n = recv(fd, m, sizeof m, 0);
    EXPECT_TRUE(n > 0 && plat::devwire::decode_answer(std::string_view(m, n), &a));
    return a.status;
  };
  plat::devwire::Request r;
  // An unknown operation gets an error but keeps the connection, and the answer carries the
  // request's id, so a client can match it.
  r.operation = 9;
  r.id = 5;
  EXPECT_EQ(ask(r), k::STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(a.id, 5u);
  r.operation = plat::devwire::kOpIoctl;
  // The operation is valid now, so it is the id of 0 that is refused.
  r.id = 0;
  EXPECT_EQ(ask(r), k::STATUS_INVALID_PARAMETER);
  r.id = 6;
  // With a good id again, only the huge output length is left to refuse.
  r.output_length = 0xFFFFFFFF;
  EXPECT_EQ(ask(r), k::STATUS_INVALID_PARAMETER);
  // A message shorter than the header ends the handle.
  ASSERT_EQ(send(fd, "abc", 3, MSG_NOSIGNAL), 3);
  // A recv of 0 is the orderly end of the connection, not an error.
  EXPECT_EQ(recv(fd, m, sizeof m, 0), 0);
  close(fd);
  k::ctldev_delete(dev_);
  dev_ = nullptr;
  // The driver gets its CLEANUP even though the server was the one to end the connection.
  EXPECT_EQ(toy_.cleanups.load(), 1);
}

// Adds only a suite name of its own, so a test filter can leave out the test that adds a system
// account.
class CtlDevSystem : public CtlDev {};

// A peer that is not root is refused before anything is dispatched. The
// child keeps file-system root (fsuid 0) so it passes the endpoint's mode
// and reaches the credential check; a plain non-root child is stopped by
// the mode.
TEST_F(CtlDevSystem, NonRootPeerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The process id keeps test runs going on at the same time from using the same account name.
  std::string name = "qtdev" + std::to_string(getpid());
  std::string out;
  ASSERT_EQ(qtest::shell("useradd --system --no-create-home --shell /usr/sbin/nologin " + name, &out), 0) << out;
  ASSERT_EQ(qtest::shell("id -u " + name, &out), 0);
  uid_t uid = static_cast<uid_t>(std::stoul(out));
  int rc = run_child([this, uid] {
    // Real and effective ids are dropped, but the saved id stays 0, which is what permits
    // setfsuid(0) later. The file-system id follows the effective one, so the first open() is
    // stopped by the socket's 0600 mode.
    if (setresuid(uid, uid, 0) != 0) _exit(20);
    if (open() != plat::INVALID_HANDLE_VALUE) _exit(21);
    if (plat::last_error() != plat::ERROR_ACCESS_DENIED) _exit(22);
    setfsuid(0);
    if (open() != plat::INVALID_HANDLE_VALUE) _exit(23);
    if (plat::last_error() != plat::ERROR_ACCESS_DENIED) _exit(24);
    return 0;
  });
  qtest::shell("userdel " + name);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(toy_.creates.load(), 0);
}

// ---- kernel services

class Kernel : public qtest::StateRootTest {};

TEST_F(Kernel, PoolsCountPerTagAndFailOnRequest) {
  constexpr std::uint32_t tag = k::pool_tag("QT1_");
  // The first character goes into the lowest byte: 'Q' 0x51, 'T' 0x54, '1' 0x31, '_' 0x5F give
  // 0x5F315451.
  EXPECT_EQ(tag, 0x5F315451u);
  void* a = k::pool_alloc(100, tag);
  void* b = k::pool_alloc(28, tag);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(static_cast<unsigned char*>(a)[99], 0);
  // The count is of the bytes asked for, 100 + 28 = 128, with no rounding or headers.
  EXPECT_EQ(k::pool_outstanding(tag).bytes, 128u);
  EXPECT_EQ(k::pool_outstanding(tag).blocks, 2u);
  k::pool_free(a, tag);
  k::pool_free(b, tag);
  EXPECT_EQ(k::pool_outstanding(tag).blocks, 0u);
  // One more allocation succeeds, the next returns null, and after that allocation works again.
  k::pool_fail_after(1);
  void* first = k::pool_alloc(8, tag);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(k::pool_alloc(8, tag), nullptr);
  void* third = k::pool_alloc(8, tag);
  EXPECT_NE(third, nullptr);
  k::pool_free(first, tag);
  k::pool_free(third, tag);
}

TEST_F(Kernel, SpinLocksRaiseIrqlAndDpcsRunAtDispatch) {
  k::KSPIN_LOCK lock;
  EXPECT_EQ(k::current_irql(), k::PASSIVE_LEVEL);
  k::KIRQL old = k::acquire_spin_lock(&lock);
  EXPECT_EQ(k::current_irql(), k::DISPATCH_LEVEL);
  std::uint32_t v = 0;
  std::uint64_t before = k::irql_violations();
  // With no request in dispatch this would fail at any level; the violation count going up by one
  // shows that the raised IRQL was noticed.
  EXPECT_FALSE(k::user_read(reinterpret_cast<std::uintptr_t>(&v), &v, 4));
  EXPECT_EQ(k::irql_violations(), before + 1);
  k::release_spin_lock(&lock, old);
  EXPECT_EQ(k::current_irql(), k::PASSIVE_LEVEL);

  // Both counters are declared outside the block because the queue's destructor still runs a
  // callback that refers to them.
  std::atomic<int> ran{0};
  std::atomic<int> at_dispatch{0};
  {
    k::DpcQueue q;
    for (int i = 0; i < 10; ++i)
      q.queue([&] {
        ++ran;
        if (k::current_irql() == k::DISPATCH_LEVEL) ++at_dispatch;
      });
    q.flush();
    EXPECT_EQ(ran.load(), 10);
    // Queued without a flush, so only the destructor can account for it. It does not touch
    // at_dispatch, hence 11 runs but 10 counted at DISPATCH_LEVEL.
    q.queue([&] { ++ran; });
  }  // the destructor runs what is queued and joins
  EXPECT_EQ(ran.load(), 11);
  EXPECT_EQ(at_dispatch.load(), 10);
}

TEST_F(Kernel, RegistryVersionAndEventLog) {
  using namespace plat::reg;
  HKEY key;
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\qt", 0, KEY_ALL_ACCESS, &key,
                       nullptr),
            plat::ERROR_SUCCESS);
  unsigned char d[4];
  plat::bytes::put_le32(d, 0x1234);
  set_value(key, "Start", REG_DWORD, d, 4);
  // The 7 bytes are six characters and the terminator, which reg_query_string() leaves out of its
  // result.
  set_value(key, "ImagePath", REG_SZ, "vnkdrv", 7);
  close_key(key);
  std::uint32_t v = 0;
  // The value was written under HKEY_LOCAL_MACHINE and is read by its kernel path. The prefix is
  // spelled in capitals here and in mixed case below, and both must work.
  EXPECT_TRUE(k::reg_query_dword("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qt", "Start", &v));
  EXPECT_EQ(v, 0x1234u);
  // The value exists but is a string, so asking for a DWORD fails.
  EXPECT_FALSE(k::reg_query_dword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\qt", "ImagePath", &v));
  std::string s;
  EXPECT_TRUE(k::reg_query_string("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\qt", "ImagePath", &s));
  EXPECT_EQ(s, "vnkdrv");
  EXPECT_FALSE(k::reg_query_dword("\\Registry\\User\\x", "Start", &v));

  k::RTL_OSVERSIONINFOW info;
  ASSERT_EQ(k::rtl_get_version(&info), k::STATUS_SUCCESS);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);

  k::event_log_clear();
  std::string file = root() + "/events.txt";
  k::event_log_set_file(file);
  k::io_write_error_log_entry({0x40000003, 1, 0, u"vnk: driver installed", "vnk"});
  k::event_log_set_file("");
  auto entries = k::event_log_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].error_code, 0x40000003u);
  EXPECT_EQ(entries[0].text, u"vnk: driver installed");
  // The line starts with the source, the entry's last field, and then gives the code, the two
  // numbers and the text in order.
  EXPECT_EQ(qtest::read_file(file), "vnk 0x40000003 1 0x00000000 vnk: driver installed\n");
}

}  // namespace
