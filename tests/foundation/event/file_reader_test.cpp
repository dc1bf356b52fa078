// The file reader over a SOCK_SEQPACKET pair, as the adapter's control
// device delivers its ring: whole blocks in order, on the loop thread; no
// spinning at the end of data; the reader ends when its handle is closed.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/event/tevent_internal.h"
#include "tests/foundation/event/event_fixture.h"
#include "platform/file/file.h"
#include "platform/sock/sock.h"
#include "platform/sync/sync.h"

namespace {

double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

class FileReaderTest : public qtest::EventTest {
 protected:
  void SetUp() override {
    qtest::EventTest::SetUp();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    file_ = plat::file::open_descriptor(fds[0]);
    ASSERT_NE(file_, nullptr);
    writer_ = fds[1];
  }
  void TearDown() override {
    qtest::EventTest::TearDown();
    if (file_) plat::close_handle(file_);
    if (writer_ >= 0) ::close(writer_);
  }

  void send_block(const std::string& bytes) {
    ASSERT_EQ(::send(writer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }

  NT_client* reader() const {
    for (NT_client* c = env_->clients; c; c = c->next)
      if (c->type == NT_CLIENT_FILE) return c;
    return nullptr;
  }

  plat::HANDLE file_ = nullptr;
  int writer_ = -1;
};

struct Delivery {
  Delivery(T_env* e, plat::HANDLE f) : env(e), file(f) {}
  T_env* env;
  plat::HANDLE file;
  NT_client* client = nullptr;
  std::vector<std::string> blocks;
  size_t expected = 0;
  double cpu_at_last = 0;
  double cpu_quiet = -1;
  bool reader_ended = false;
  bool wrong_thread = false;
  plat::DWORD loop_thread = 0;
};

int collect(plat::HANDLE file, void* arg, void* buffer, unsigned long bytes) {
  auto* d = static_cast<Delivery*>(arg);
  if (file != d->file || plat::current_thread_id() != d->loop_thread) d->wrong_thread = true;
  d->blocks.emplace_back(static_cast<const char*>(buffer), bytes);
  return 0;
}

// Some time after the last block: the reader must have ended, and the
// process must have stayed idle meanwhile.
int check_quiet(void* arg) {
  auto* d = static_cast<Delivery*>(arg);
  d->cpu_quiet = cpu_ms() - d->cpu_at_last;
  if (d->cpu_quiet < 75)
    d->reader_ended = plat::wait_for_single(d->client->thread, plat::INFINITE) == plat::WAIT_OBJECT_0;
  T_event_sw_abort(d->env);
  return 0;
}

int collect_then_wait(plat::HANDLE file, void* arg, void* buffer, unsigned long bytes) {
  collect(file, arg, buffer, bytes);
  auto* d = static_cast<Delivery*>(arg);
  if (d->blocks.size() == d->expected) {
    d->cpu_at_last = cpu_ms();
    T_event_env_sched(d->env, 150, check_quiet, d);
  }
  return 0;
}

TEST_F(FileReaderTest, WholeBlocksInOrderAndNoSpinAtEndOfData) {
  std::string big(3000, 'c');
  send_block("alpha");
  send_block("");  // an empty block is not delivered
  send_block("b");
  send_block(big);
  ::close(writer_);
  writer_ = -1;

  Delivery d(env_, file_);
  d.expected = 3;
  d.loop_thread = plat::current_thread_id();
  ASSERT_EQ(T_event_set_file_ex_e(env_, file_, collect_then_wait, &d, 4096), 1);
  d.client = reader();
  ASSERT_NE(d.client, nullptr);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);

  EXPECT_EQ(d.blocks, (std::vector<std::string>{"alpha", "b", big}));
  EXPECT_FALSE(d.wrong_thread);
  EXPECT_LT(d.cpu_quiet, 75) << "CPU milliseconds used while idle at the end of data";
  EXPECT_TRUE(d.reader_ended);
}

int close_file(void* arg) {
  auto* d = static_cast<Delivery*>(arg);
  plat::close_handle(d->file);
  d->reader_ended = plat::wait_for_single(d->client->thread, plat::INFINITE) == plat::WAIT_OBJECT_0;
  T_event_sw_abort(d->env);
  return 0;
}

int collect_then_close(plat::HANDLE file, void* arg, void* buffer, unsigned long bytes) {
  collect(file, arg, buffer, bytes);
  auto* d = static_cast<Delivery*>(arg);
  // The next read is pending when the timer closes the handle.
  T_event_env_sched(d->env, 20, close_file, d);
  return 0;
}

TEST_F(FileReaderTest, ClosingTheHandleEndsTheReader) {
  send_block("one");
  Delivery d(env_, file_);
  d.loop_thread = plat::current_thread_id();
  ASSERT_EQ(T_event_set_file_ex_e(env_, file_, collect_then_close, &d, 64), 1);
  d.client = reader();
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  file_ = nullptr;  // closed by the timer
  EXPECT_TRUE(d.reader_ended);
  EXPECT_EQ(d.blocks, std::vector<std::string>{"one"});
}

TEST_F(FileReaderTest, DestroyStopsAReaderWaitingForItsHandOver) {
  send_block("never taken");
  Delivery d(env_, file_);
  ASSERT_EQ(T_event_set_file_ex_e(env_, file_, collect, &d, 64), 1);
  NT_client* c = reader();
  ASSERT_NE(c, nullptr);
  // The block is read and handed over; no loop takes it.
  ASSERT_EQ(plat::wait_for_single(c->wait_handle, plat::INFINITE), plat::WAIT_OBJECT_0);
  yxd_env_destroy(env_);
  env_ = nullptr;
  EXPECT_TRUE(d.blocks.empty());
}

// The end notice: once, on the loop thread, after every block, when a read
// fails; the reader has left the loop, so the loop ends by itself.
struct EndNotice {
  Delivery* d;
  int notices = 0;
  size_t blocks_before = 0;
  bool wrong = false;
};

void count_end(plat::HANDLE file, void* arg) {
  auto* e = static_cast<EndNotice*>(arg);
  ++e->notices;
  e->blocks_before = e->d->blocks.size();
  if (file != e->d->file || plat::current_thread_id() != e->d->loop_thread) e->wrong = true;
}

int collect_for_notice(plat::HANDLE file, void* arg, void* buffer, unsigned long bytes) {
  return collect(file, static_cast<EndNotice*>(arg)->d, buffer, bytes);
}

int close_for_notice(void* arg) {
  auto* e = static_cast<EndNotice*>(arg);
  plat::close_handle(e->d->file);
  return 0;
}

int collect_then_close_for_notice(plat::HANDLE file, void* arg, void* buffer, unsigned long bytes) {
  collect_for_notice(file, arg, buffer, bytes);
  // The next read is pending when the timer closes the handle.
  T_event_env_sched(static_cast<EndNotice*>(arg)->d->env, 20, close_for_notice, arg);
  return 0;
}

TEST_F(FileReaderTest, EndNoticeOnceWhenAReadFails) {
  struct Case {
    const char* name;
    bool peer_closes;  // else the loop closes the handle after the first block
  };
  bool first = true;
  for (const Case& k : {Case{"the peer closes", true}, Case{"the handle is closed", false}}) {
    SCOPED_TRACE(k.name);
    if (!first) {  // a fresh pair and environment
      TearDown();
      SetUp();
    }
    first = false;
    send_block("one");
    if (k.peer_closes) {
      send_block("two");
      ::close(writer_);
      writer_ = -1;
    }
    Delivery d(env_, file_);
    d.loop_thread = plat::current_thread_id();
    EndNotice e{&d};
    ASSERT_EQ(T_event_set_file_ex_end_e(env_, file_, k.peer_closes ? collect_for_notice : collect_then_close_for_notice,
                                        count_end, &e, 64),
              1);
    ASSERT_NE(reader(), nullptr);
    const plat::HANDLE event = reader()->wait_handle;
    // Nothing else keeps the loop: it ends once the reader has left it.
    EXPECT_EQ(T_event_env_mainloop(env_), 0);
    if (!k.peer_closes) file_ = nullptr;  // closed by the timer
    EXPECT_EQ(e.notices, 1);
    EXPECT_FALSE(e.wrong);
    EXPECT_EQ(e.blocks_before, k.peer_closes ? 2u : 1u);
    EXPECT_EQ(d.blocks.size(), e.blocks_before) << "a block after the end notice";
    EXPECT_EQ(reader(), nullptr) << "the ended reader stayed in the loop";
    EXPECT_EQ(std::count(env_->wait, env_->wait + env_->wait_count, event), 0) << "its handle stayed in the wait table";
  }
}

int abort_loop(void* arg) {
  T_event_sw_abort(static_cast<T_env*>(arg));
  return 0;
}

TEST_F(FileReaderTest, NoEndNoticeWhenTheReaderIsStopped) {
  Delivery d(env_, file_);
  d.loop_thread = plat::current_thread_id();
  EndNotice e{&d};
  ASSERT_EQ(T_event_set_file_ex_end_e(env_, file_, collect_for_notice, count_end, &e, 64), 1);
  NT_client* c = reader();
  ASSERT_NE(c, nullptr);
  // The stop the environment's end gives, while a read is pending.
  plat::set_event(c->stop_event);
  ASSERT_EQ(plat::wait_for_single(c->thread, plat::INFINITE), plat::WAIT_OBJECT_0);
  EXPECT_EQ(plat::wait_for_single(c->wait_handle, 0), static_cast<plat::DWORD>(plat::WAIT_TIMEOUT));
  T_event_env_sched(env_, 0, abort_loop, env_);
  T_event_env_mainloop(env_);
  EXPECT_EQ(e.notices, 0);
  EXPECT_EQ(reader(), c);
}

TEST_F(FileReaderTest, RefusesABadBufferSize) {
  Delivery d(env_, file_);
  EXPECT_EQ(T_event_set_file_ex_e(env_, file_, collect, &d, 0), 0);
  EXPECT_EQ(reader(), nullptr);
}

}  // namespace
