// The web control's build of the loop: a failing wake pair ends the loop
// instead of being made anew.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "foundation/data/heap_queue.h"
#include "foundation/event/tevent.h"
#include "foundation/event/tevent_internal.h"
#include "platform/sock/sock.h"

namespace {

int keep_alive(void*) { return 0; }

int break_wake_pair(void* arg) {
  auto* env = static_cast<T_env*>(arg);
  ::shutdown(env->wake_write, SHUT_WR);
  return 0;
}

TEST(ControlLoop, WakePairEndOfStreamEndsTheLoop) {
  plat::sock::WSADATA data;
  ASSERT_EQ(plat::sock::sockets_startup(0x0101, &data), 0);
  T_env* env = yxd_env_new();
  ASSERT_NE(env, nullptr);
  ASSERT_NE(T_event_env_sched_periodic(env, 5, keep_alive, nullptr), 0);
  ASSERT_NE(T_event_env_sched(env, 10, break_wake_pair, env), 0);
  EXPECT_EQ(T_event_env_mainloop(env), 0);
  EXPECT_EQ(heap_count(env->timers), 1) << "ended for the wake pair, not for lack of work";
  yxd_env_destroy(env);
  plat::sock::sockets_cleanup();
}

}  // namespace
