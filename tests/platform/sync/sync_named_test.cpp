// Named events and mutexes, within one process and across real processes
// (the helper program sync_helper).
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/security/security.h"
#include "platform/sync/sync.h"
#include "tests/support/blocked.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

extern char** environ;

namespace plat {
namespace {

class Named : public qtest::StateRootTest {
 protected:
  // Starts the helper with arguments; its pid.
  pid_t spawn(std::vector<std::string> args) {
    args.insert(args.begin(), SYNC_HELPER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, SYNC_HELPER, nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }
  int run(std::vector<std::string> args) {
    pid_t pid = spawn(std::move(args));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
  std::vector<std::string> object_files() {
    std::vector<std::string> out;
    std::string dir = root() + "/objects";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != ".lock") out.push_back(n);
      }
      closedir(d);
    }
    return out;
  }
};

TEST_F(Named, CreateOpenAndNames) {
  HANDLE a = create_event(nullptr, TRUE, FALSE, "Global\\ZQK_event::mre::Demo");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(last_error(), ERROR_SUCCESS);
  // Another create of the same name, in any case and with either prefix or
  // none, gives the same event and says it existed.
  HANDLE b = create_event(nullptr, FALSE, TRUE, "zqk_event::MRE::demo");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(last_error(), ERROR_ALREADY_EXISTS);
  HANDLE c = open_event(EVENT_ALL_ACCESS, TRUE, "Local\\ZQK_event::mre::Demo");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(set_event(c));
  EXPECT_EQ(wait_for_single(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(a, 0), WAIT_OBJECT_0);  // manual reset, as first created

  EXPECT_EQ(open_event(EVENT_ALL_ACCESS, FALSE, "Global\\missing"), nullptr);
  EXPECT_EQ(last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(create_mutex(nullptr, FALSE, "Global\\ZQK_event::mre::Demo"), nullptr);
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(open_mutex(MUTEX_ALL_ACCESS, FALSE, "ZQK_event::mre::Demo"), nullptr);
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);

  struct BadName {
    std::string name;
    DWORD error;
  } bad[] = {
      {std::string(260, 'x'), ERROR_FILENAME_EXCED_RANGE},
      {"Global\\", ERROR_INVALID_NAME},
      {"Global\\a\\b", ERROR_PATH_NOT_FOUND},
      {"..\\..\\etc", ERROR_PATH_NOT_FOUND},
  };
  for (const BadName& n : bad) {
    EXPECT_EQ(create_event(nullptr, TRUE, FALSE, n.name.c_str()), nullptr) << n.name;
    EXPECT_EQ(last_error(), n.error) << n.name;
  }
  // Names are data: slashes and dots stay inside objects/.
  HANDLE odd = create_event(nullptr, TRUE, FALSE, "Global\\../../x/y");
  ASSERT_NE(odd, nullptr);
  HANDLE longest = create_event(nullptr, TRUE, FALSE, ("Global\\" + std::string(252, 'q')).c_str());
  ASSERT_NE(longest, nullptr);
  for (const std::string& f : object_files()) EXPECT_EQ(f.find('/'), std::string::npos);
  EXPECT_EQ(object_files().size(), 3u);
  struct stat st;
  EXPECT_NE(stat((root() + "/x").c_str(), &st), 0);

  for (HANDLE h : {a, b, c, odd, longest}) close_handle(h);
  // The last close removes the object.
  EXPECT_EQ(open_event(EVENT_ALL_ACCESS, FALSE, "Global\\ZQK_event::mre::Demo"), nullptr);
  EXPECT_EQ(last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(object_files().empty());
}

TEST_F(Named, ModeFollowsTheAccessList) {
  alignas(8) BYTE sd[SECURITY_DESCRIPTOR_MIN_LENGTH];
  ASSERT_TRUE(initialize_security_descriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(set_security_descriptor_dacl(sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES anyone{12, sd, FALSE};
  HANDLE open_to_all = create_event(&anyone, TRUE, TRUE, "Global\\Quillan");
  HANDLE owner_only = create_event(nullptr, TRUE, FALSE, "Global\\Private");
  ASSERT_NE(open_to_all, nullptr);
  ASSERT_NE(owner_only, nullptr);
  struct stat st;
  ASSERT_EQ(stat((root() + "/objects/quillan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((root() + "/objects/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  QTEST_REQUIRE_ROOT();
  // Another user opens the presence event by its bare name, not the other.
  chmod(root().c_str(), 0755);
  EXPECT_EQ(run({"open-as-nobody", "Quillan"}), 0);
  EXPECT_EQ(run({"open-as-nobody", "Global\\Private"}), static_cast<int>(ERROR_ACCESS_DENIED));
  close_handle(open_to_all);
  close_handle(owner_only);
}

// The presence event is open to every user, who may also write its file: a
// user who cuts or rewrites the file changes nothing for the processes that
// hold the event (no fault in the service), and later opens fail cleanly.
TEST_F(Named, AUserCannotPullTheEventFromUnderItsHolders) {
  QTEST_REQUIRE_ROOT();
  chmod(root().c_str(), 0755);
  alignas(8) BYTE sd[SECURITY_DESCRIPTOR_MIN_LENGTH];
  ASSERT_TRUE(initialize_security_descriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(set_security_descriptor_dacl(sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES anyone{12, sd, FALSE};
  const std::string file = root() + "/objects/quillan";
  for (const char* attack : {"truncate-as-nobody", "forge-as-nobody"}) {
    HANDLE event = create_event(&anyone, FALSE, FALSE, "Global\\Quillan");
    ASSERT_NE(event, nullptr);
    // Before: another user signals it, as the control does.
    EXPECT_EQ(run({"set-as-nobody", "Global\\Quillan"}), 0);
    EXPECT_EQ(wait_for_single(event, 10000), WAIT_OBJECT_0);

    ASSERT_EQ(run({attack, file}), 0) << attack;
    // The holder goes on using it: set, wait, pulse, reset.
    EXPECT_TRUE(set_event(event)) << attack;
    EXPECT_EQ(wait_for_single(event, 0), WAIT_OBJECT_0) << attack;
    EXPECT_EQ(wait_for_single(event, 0), WAIT_TIMEOUT) << attack;
    EXPECT_TRUE(pulse_event(event)) << attack;
    EXPECT_TRUE(reset_event(event)) << attack;
    // Handles opened before the attack in this process share it still.
    HANDLE again = open_event(EVENT_ALL_ACCESS, FALSE, "Global\\Quillan");
    ASSERT_NE(again, nullptr) << attack;
    EXPECT_TRUE(set_event(again));
    EXPECT_EQ(wait_for_single(event, 0), WAIT_OBJECT_0) << attack;
    close_handle(again);
    // Another process finds the file spoiled and fails without harm.
    EXPECT_EQ(run({"set-event", "Global\\Quillan"}), 2) << attack;
    if (std::string(attack) == "forge-as-nobody") {
      // The user's own segment, whose id the file now holds.
      int forged = -1;
      int fd = open(file.c_str(), O_RDONLY);
      struct stat st;
      ASSERT_TRUE(fd >= 0 && fstat(fd, &st) == 0);
      ASSERT_EQ(pread(fd, &forged, 4, st.st_size - 4), 4);
      close(fd);
      EXPECT_EQ(shmctl(forged, IPC_RMID, nullptr), 0);
    }
    close_handle(event);
    EXPECT_TRUE(object_files().empty()) << attack;
  }
}

TEST_F(Named, EventSignalledFromAnotherProcess) {
  HANDLE local = create_event(nullptr, TRUE, FALSE, nullptr);
  HANDLE named = create_event(nullptr, FALSE, FALSE, "Global\\ZQK_event::are::x");
  HANDLE hs[2] = {local, named};
  EXPECT_EQ(run({"set-event", "Global\\ZQK_event::are::x"}), 0);
  EXPECT_EQ(wait_for_multiple(2, hs, FALSE, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(wait_for_single(named, 0), WAIT_TIMEOUT);  // auto reset: consumed

  // A waiter already blocked in a mixed wait wakes for the other process.
  std::atomic<unsigned> tid{0};
  std::atomic<DWORD> result{0};
  std::thread t([&] {
    tid = current_thread_id();
    result = wait_for_multiple(2, hs, FALSE, 10000);
  });
  while (!tid) std::this_thread::yield();
  ASSERT_TRUE(qtest::wait_until_blocked(tid));
  EXPECT_EQ(run({"set-event", "ZQK_event::are::x"}), 0);
  t.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);

  // The other way: the child waits, we set.
  pid_t child = spawn({"wait-event", "Global\\ZQK_event::are::x", "10000"});
  set_event(named);
  int status;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close_handle(local);
  close_handle(named);
}

TEST_F(Named, PulseFromAnotherProcessReleasesCurrentWaiters) {
  HANDLE mre = create_event(nullptr, TRUE, FALSE, "Global\\ZQK_event::mre::p");
  std::vector<std::thread> ts;
  std::vector<std::atomic<unsigned>> tids(2);
  std::vector<std::atomic<DWORD>> results(2);
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      tids[i] = current_thread_id();
      results[i] = wait_for_single(mre, 10000);
    });
  for (auto& t : tids) {
    while (!t) std::this_thread::yield();
    ASSERT_TRUE(qtest::wait_until_blocked(t));
  }
  EXPECT_EQ(run({"pulse-event", "Global\\ZQK_event::mre::p"}), 0);
  for (auto& t : ts) t.join();
  for (auto& r : results) EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(mre, 0), WAIT_TIMEOUT);
  // A pulse with nobody waiting leaves nothing for a later waiter.
  EXPECT_EQ(run({"pulse-event", "Global\\ZQK_event::mre::p"}), 0);
  EXPECT_EQ(run({"wait-event", "Global\\ZQK_event::mre::p", "0"}), 1);
  close_handle(mre);
}

TEST_F(Named, MutexOfAKilledOwnerIsAbandoned) {
  const char* name = "Global\\ZQK_mutex::shared";
  HANDLE m = create_mutex(nullptr, FALSE, name);
  HANDLE ready = create_event(nullptr, TRUE, FALSE, "Global\\ready");
  ASSERT_NE(m, nullptr);
  pid_t child = spawn({"hold-mutex", name, "Global\\ready"});
  ASSERT_EQ(wait_for_single(ready, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(m, 0), WAIT_TIMEOUT);
  // Not ours to release.
  EXPECT_FALSE(release_mutex(m));
  EXPECT_EQ(last_error(), ERROR_NOT_OWNER);

  std::atomic<unsigned> tid{0};
  std::atomic<DWORD> result{0};
  std::thread t([&] {
    tid = current_thread_id();
    HANDLE local = create_event(nullptr, TRUE, FALSE, nullptr);
    HANDLE hs[2] = {local, m};
    result = wait_for_multiple(2, hs, FALSE, 10000);
    if (result == WAIT_ABANDONED_0 + 1) {
      // Recursive for its new owner, then released for good.
      EXPECT_EQ(wait_for_single(m, 0), WAIT_OBJECT_0);
      EXPECT_TRUE(release_mutex(m));
      EXPECT_TRUE(release_mutex(m));
    }
    close_handle(local);
  });
  while (!tid) std::this_thread::yield();
  ASSERT_TRUE(qtest::wait_until_blocked(tid));
  kill_and_reap(child);
  t.join();
  EXPECT_EQ(result.load(), WAIT_ABANDONED_0 + 1);
  EXPECT_EQ(wait_for_single(m, 0), WAIT_OBJECT_0);  // reported once
  EXPECT_TRUE(release_mutex(m));

  // Two processes share the mutex: while the child holds it we cannot.
  reset_event(ready);
  child = spawn({"hold-mutex", name, "Global\\ready"});
  ASSERT_EQ(wait_for_single(ready, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(m, 50), WAIT_TIMEOUT);
  kill_and_reap(child);
  EXPECT_EQ(wait_for_single(m, 10000), WAIT_ABANDONED_0);
  EXPECT_TRUE(release_mutex(m));
  close_handle(m);
  close_handle(ready);
}

// CreateMutex with initial ownership is one step: a process that opens the
// new mutex at once finds it owned, never free for a moment.
TEST_F(Named, MutexCreatedOwnedIsNeverSeenFree) {
  for (int round = 0; round < 60; ++round) {
    std::string name = "Global\\owned" + std::to_string(round);
    int go[2], result[2], hold[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t kids[2];
    for (pid_t& k : kids) {
      k = fork();
      ASSERT_GE(k, 0);
      if (k == 0) {
        close(hold[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(90);
        // Open, else create owned: owned when created fresh or when the
        // zero wait succeeds.
        bool owned;
        HANDLE m = open_mutex(SYNCHRONIZE, FALSE, name.c_str());
        if (m) {
          owned = wait_for_single(m, 0) != WAIT_TIMEOUT;
        } else {
          m = create_mutex(nullptr, TRUE, name.c_str());
          owned = m && (last_error() != ERROR_ALREADY_EXISTS || wait_for_single(m, 0) != WAIT_TIMEOUT);
        }
        char r = owned ? '1' : '0';
        if (write(result[1], &r, 1) != 1) _exit(91);
        if (read(hold[0], &c, 1) < 0) _exit(92);
        _exit(0);
      }
    }
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    char r[2];
    ASSERT_EQ(read(result[0], r, 1), 1);
    ASSERT_EQ(read(result[0], r + 1, 1), 1);
    close(hold[1]);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    for (int fd : {go[0], go[1], result[0], result[1], hold[0]}) close(fd);
    EXPECT_EQ((r[0] == '1') + (r[1] == '1'), 1) << "round " << round;
  }
}

TEST_F(Named, ObjectsOfAKilledProcessAreGone) {
  HANDLE ready = create_event(nullptr, TRUE, FALSE, "Global\\ready");
  pid_t child = spawn({"hold-event", "Global\\Quillan", "Global\\ready"});
  ASSERT_EQ(wait_for_single(ready, 10000), WAIT_OBJECT_0);
  HANDLE seen = open_event(EVENT_ALL_ACCESS, FALSE, "Quillan");
  EXPECT_NE(seen, nullptr);
  close_handle(seen);
  kill_and_reap(child);
  // Its file is still there, but nobody holds it: it does not exist.
  EXPECT_EQ(open_event(EVENT_ALL_ACCESS, FALSE, "Quillan"), nullptr);
  EXPECT_EQ(last_error(), ERROR_FILE_NOT_FOUND);
  HANDLE fresh = create_event(nullptr, TRUE, FALSE, "Global\\Quillan");
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(last_error(), ERROR_SUCCESS);
  EXPECT_EQ(wait_for_single(fresh, 0), WAIT_TIMEOUT);
  close_handle(fresh);
  close_handle(ready);
}

}  // namespace
}  // namespace plat
