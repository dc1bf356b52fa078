/*
 * Opens named events by their object manager paths and asks which session a process belongs to. An
 * event created under a Global name is reached through \BaseNamedObjects or through a numbered
 * session's folder. Each successful open is proved by signalling through the new handle and
 * waiting on the creator's one. A failed open must hand back a null handle together with its
 * status.
 */
#include "platform/ntobj/ntobj.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/sync/sync.h"
#include "tests/support/state_root.h"

namespace {

class NtObj : public qtest::StateRootTest {};

TEST_F(NtObj, EventsOpenByTheirObjectManagerPaths) {
  plat::HANDLE e = plat::create_event(nullptr, plat::TRUE, plat::FALSE, "Global\\DRELMOK_1f");
  ASSERT_NE(e, nullptr);
  struct Case {
    const char* path;
    plat::NTSTATUS status;
  };
  const Case cases[] = {
      {"\\BaseNamedObjects\\DRELMOK_1f", plat::STATUS_SUCCESS},
      {"\\Sessions\\1\\BaseNamedObjects\\DRELMOK_1f", plat::STATUS_SUCCESS},
      {"\\sessions\\12\\basenamedobjects\\drelmok_1F", plat::STATUS_SUCCESS},  // without regard to case
      {"\\BaseNamedObjects\\DRELMOK_20", plat::STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Sessions\\x\\BaseNamedObjects\\DRELMOK_1f", plat::STATUS_OBJECT_PATH_NOT_FOUND},
      {"\\Device\\DRELMOK_1f", plat::STATUS_OBJECT_PATH_NOT_FOUND},
      {"DRELMOK_1f", plat::STATUS_OBJECT_PATH_NOT_FOUND},
      {"\\BaseNamedObjects\\", plat::STATUS_OBJECT_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value, so the failing cases show that the call itself clears the
    // handle.
    plat::HANDLE h = reinterpret_cast<plat::HANDLE>(1);
    EXPECT_EQ(plat::nt_open_event(&h, plat::EVENT_QUERY_STATE, c.path), c.status) << c.path;
    if (c.status == plat::STATUS_SUCCESS) {
      ASSERT_NE(h, nullptr);
      // The same event: setting it through the opened handle shows on ours.
      plat::set_event(h);
      EXPECT_EQ(plat::wait_for_single(e, 0), plat::WAIT_OBJECT_0);
      // The event is manual-reset, so the wait above leaves it signalled. Without this reset the
      // next case's wait would succeed even if its handle led elsewhere.
      plat::reset_event(e);
      plat::close_handle(h);
    } else {
      EXPECT_EQ(h, nullptr) << c.path;
    }
  }
  plat::HANDLE m = plat::create_mutex(nullptr, plat::FALSE, "Global\\NotAnEvent");
  plat::HANDLE h = nullptr;
  EXPECT_EQ(plat::nt_open_event(&h, plat::EVENT_QUERY_STATE, "\\BaseNamedObjects\\NotAnEvent"),
            plat::STATUS_OBJECT_TYPE_MISMATCH);
  plat::close_handle(m);
  plat::close_handle(e);
}

TEST_F(NtObj, SessionOfAProcess) {
  // Neither expected session is 99, so a call that returns true without writing the result fails
  // below.
  plat::DWORD session = 99;
  ASSERT_TRUE(plat::process_session_id(static_cast<plat::DWORD>(getpid()), &session));
  if (geteuid() == 0) {
    EXPECT_EQ(session, 0u) << "root's processes are in the services' session";
  } else {
    EXPECT_EQ(session, 1u) << "the console session";
  }
  // Linux process ids stay far below this number, so no process can have it.
  EXPECT_FALSE(plat::process_session_id(0x7FFFFFF0, &session));
}

}  // namespace
