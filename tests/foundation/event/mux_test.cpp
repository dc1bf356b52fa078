// Mux mode: sockets watched through WSAEventSelect on the loop's wait table.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "foundation/data/hash.h"
#include "foundation/event/tevent.h"
#include "foundation/event/tevent_internal.h"
#include "tests/foundation/event/event_fixture.h"
#include "platform/sock/sock.h"

namespace {

using Pair = qtest::SocketPair;
using MuxTest = qtest::EventTest;

// The connection's state as its handlers see it.
struct Conn {
  T_env* env;
  T_socket s;
  int in_calls = 0;
  int out_calls = 0;
  bool closed = false;
  int in_before_resume = -1;
};

int end_in(T_socket s, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  c->in_calls++;
  T_event_env_del_mux(c->env, s);
  c->closed = true;
  return 0;
}

int out_after_end(T_socket, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  c->out_calls++;
  EXPECT_FALSE(c->closed) << "out-handler called after the in-handler ended the connection";
  return 0;
}

// Each handler ends the connection; neither may run after the other did,
// whichever comes first (both network events in one round, or forced
// readiness, or one round each).
int ending_handler(T_socket s, void* arg, bool in) {
  auto* c = static_cast<Conn*>(arg);
  EXPECT_FALSE(c->closed) << (in ? "in" : "out") << "-handler called after the connection ended";
  (in ? c->in_calls : c->out_calls)++;
  T_event_env_del_mux(c->env, s);
  c->closed = true;
  return 0;
}
int ending_in(T_socket s, void* arg) { return ending_handler(s, arg, true); }
int ending_out(T_socket s, void* arg) { return ending_handler(s, arg, false); }

TEST_F(MuxTest, NoHandlerRunsAfterTheOtherEndedTheConnection) {
  Pair p;
  p.feed();  // readable and writable at once: both handlers are due
  Conn c{env_, p.a};
  ASSERT_EQ(T_event_mux_set(env_, p.a, ending_in, ending_out, &c), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(c.in_calls + c.out_calls, 1);
  EXPECT_EQ(record(p.a), nullptr) << "the deleted record is freed";
}

int read_then_end(T_socket s, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  char buf[16];
  if (::recv(s, buf, sizeof(buf), MSG_DONTWAIT) > 0) c->in_calls++;
  if (c->in_calls == 2) T_event_env_del_mux(c->env, s);
  return 0;
}

int write_once(T_socket s, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  if (c->out_calls++ == 0) T_event_WSA_suspend_out(c->env, s);
  return 0;
}

int second_message(void* arg) {
  auto* p = static_cast<Pair*>(arg);
  p->feed("y");
  return 0;
}

TEST_F(MuxTest, ReadAndWriteEventsReachTheirHandlers) {
  Pair p;
  p.feed();
  Conn c{env_, p.a};
  ASSERT_EQ(T_event_mux_set(env_, p.a, read_then_end, write_once, &c), 0);
  ASSERT_NE(T_event_env_sched(env_, 20, second_message, &p), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(c.in_calls, 2);
  EXPECT_EQ(c.out_calls, 1) << "suspended after the first write event";
}

// Resuming a direction forces one handler call even without a new network
// event: the data was there before the suspension and stays unread.
int finish(void* arg);

int peek_suspend(T_socket s, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  // Only looks, never reads; after the forced call, a while without calls.
  if (++c->in_calls == 2) T_event_env_sched(c->env, 30, finish, c);
  T_event_WSA_suspend_in(c->env, s);
  return 0;
}

int resume_in(void* arg) {
  auto* c = static_cast<Conn*>(arg);
  c->in_before_resume = c->in_calls;
  T_event_WSA_resume_in(c->env, c->s);
  return 0;
}

int finish(void* arg) {
  auto* c = static_cast<Conn*>(arg);
  T_event_env_del_mux(c->env, c->s);
  return 0;
}

int no_out(T_socket s, void* arg) {
  T_event_WSA_suspend_out(static_cast<Conn*>(arg)->env, s);
  return 0;
}

TEST_F(MuxTest, ResumeInCallsTheInHandlerOnceForUnreadData) {
  Pair p;
  p.feed();
  Conn c{env_, p.a};
  ASSERT_EQ(T_event_mux_set(env_, p.a, peek_suspend, no_out, &c), 0);
  ASSERT_NE(T_event_env_sched(env_, 20, resume_in, &c), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(c.in_before_resume, 1);
  EXPECT_EQ(c.in_calls, 2);
}

TEST_F(MuxTest, SuspendClearsAPendingForcedMarkOfThatDirection) {
  Pair p;
  p.feed();
  Conn c{env_, p.a};
  ASSERT_EQ(T_event_mux_set(env_, p.a, end_in, out_after_end, &c), 0);
  T_event_rec* rec = record(p.a);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->forced, T_WSA_IN | T_WSA_OUT) << "readable and writable when set";
  EXPECT_EQ(T_event_WSA_suspend_in(env_, p.a), 0);
  EXPECT_EQ(rec->forced, T_WSA_OUT);
  EXPECT_EQ(rec->wsa_interest, plat::sock::FD_WRITE | plat::sock::FD_CLOSE);
  EXPECT_EQ(T_event_WSA_resume_out(env_, p.a), 0) << "not suspended: nothing happens";
  EXPECT_EQ(T_event_env_del_mux(env_, p.a), 0);
  EXPECT_EQ(rec->wsa_event, nullptr);
  EXPECT_EQ(env_->wait_count, 1) << "the event left the wait table";
}

TEST_F(MuxTest, DeletingAMuxRecordByItsDirectionAlsoRemovesItsEvent) {
  Pair p;
  Conn c{env_, p.a};
  ASSERT_EQ(T_event_mux_set(env_, p.a, end_in, out_after_end, &c), 0);
  EXPECT_EQ(env_->wait_count, 2);
  EXPECT_EQ(T_event_env_del_in(env_, p.a), 0);
  EXPECT_EQ(env_->wait_count, 1);
  EXPECT_EQ(T_event_env_mainloop(env_), 0) << "nothing left to wait for";
}

// The event of a record on an environment other than the default one joins
// that environment's wait table, so its handlers run on the thread running
// that environment's loop.
struct ThreadSeen {
  T_env* env;
  int calls = 0;
};

int note_thread_and_end(T_socket s, void* arg) {
  auto* t = static_cast<ThreadSeen*>(arg);
  t->calls++;
  T_event_env_del_mux(t->env, s);
  return 0;
}

TEST_F(MuxTest, HandlersRunOnTheThreadOfTheRecordsOwnEnvironment) {
  Pair p;
  p.feed();
  ThreadSeen seen{env_};
  ASSERT_EQ(T_event_mux_set(env_, p.a, note_thread_and_end, note_thread_and_end, &seen), 0);
  EXPECT_EQ(env_->wait_count, 2) << "the event is in this environment's wait table";
  // Only this environment's loop runs: the handler is called by it.
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(seen.calls, 1);
}

}  // namespace
