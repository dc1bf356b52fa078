#include "platform/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/error/error.h"
#include "tests/support/state_root.h"

using namespace plat;

namespace {

class Clipboard : public qtest::StateRootTest {};

// Another thread's try at opening the clipboard: its last error, 0 when it
// opened (and closed) it.
DWORD open_elsewhere() {
  DWORD err = 0;
  std::thread([&] {
    if (open_clipboard(nullptr))
      close_clipboard();
    else
      err = last_error();
  }).join();
  return err;
}

// The CF_TEXT another process of the session reads.
std::string peer_get() {
  std::string out;
  FILE* p = ::popen((std::string(CLIPBOARD_PEER) + " get").c_str(), "r");
  if (!p) return "popen failed";
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(Clipboard, OnlyTheOpenerChangesIt) {
  // Nothing works on a clipboard this thread has not opened.
  struct Call {
    const char* name;
    BOOL (*call)();
  } calls[] = {{"empty", [] { return empty_clipboard(); }},
               {"close", [] { return close_clipboard(); }},
               {"set", [] { return set_clipboard_data(CF_TEXT, "x", 1); }},
               {"get", [] { return get_clipboard_data(CF_TEXT, nullptr); }}};
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    set_last_error(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(last_error(), ERROR_CLIPBOARD_NOT_OPEN);
  }

  ASSERT_TRUE(open_clipboard(nullptr));
  EXPECT_TRUE(open_clipboard(nullptr));  // again on the same thread
  EXPECT_EQ(open_elsewhere(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(set_clipboard_data(CF_TEXT, "secret", 7));
  ASSERT_TRUE(set_clipboard_data(CF_UNICODETEXT, "s\0e\0", 4));
  std::string got;
  EXPECT_TRUE(get_clipboard_data(CF_TEXT, &got));
  EXPECT_EQ(got, std::string("secret", 7));
  EXPECT_FALSE(get_clipboard_data(49161, &got));
  EXPECT_EQ(last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(set_clipboard_data(0, "x", 1));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(close_clipboard());
  EXPECT_FALSE(close_clipboard());  // one close ends the hold
  EXPECT_EQ(open_elsewhere(), 0u);

  EXPECT_TRUE(is_clipboard_format_available(CF_TEXT));
  EXPECT_TRUE(is_clipboard_format_available(CF_UNICODETEXT));
  ASSERT_TRUE(open_clipboard(nullptr));
  EXPECT_TRUE(empty_clipboard());
  EXPECT_FALSE(get_clipboard_data(CF_TEXT, &got));
  EXPECT_TRUE(close_clipboard());
  EXPECT_FALSE(is_clipboard_format_available(CF_TEXT));
  EXPECT_FALSE(is_clipboard_format_available(CF_UNICODETEXT));

  // A thread that ends without closing releases the clipboard.
  std::thread([] { EXPECT_TRUE(open_clipboard(nullptr)); }).join();
  EXPECT_EQ(open_elsewhere(), 0u);
}

// The session's processes share one clipboard: what one puts there another
// reads, and while one has it open no other process can open it.
TEST_F(Clipboard, OneClipboardForTheSessionsProcesses) {
  ASSERT_TRUE(open_clipboard(nullptr));
  ASSERT_TRUE(empty_clipboard());
  ASSERT_TRUE(set_clipboard_data(CF_TEXT, "from the test", 13));
  EXPECT_EQ(peer_get(), "error 5\n");  // open here
  ASSERT_TRUE(close_clipboard());
  EXPECT_EQ(peer_get(), "from the test");

  int to_peer[2], from_peer[2];
  ASSERT_EQ(::pipe(to_peer), 0);
  ASSERT_EQ(::pipe(from_peer), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_peer[0], 0);
    ::dup2(from_peer[1], 1);
    ::close(to_peer[1]);
    ::close(from_peer[0]);
    ::execl(CLIPBOARD_PEER, CLIPBOARD_PEER, "hold", "from the peer", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_peer[0]);
  ::close(from_peer[1]);
  char said[16] = {};
  ASSERT_GT(::read(from_peer[0], said, sizeof said - 1), 0);
  EXPECT_STREQ(said, "held\n");
  set_last_error(0);
  EXPECT_FALSE(open_clipboard(nullptr));
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  ::close(to_peer[1]);  // the peer closes the clipboard and ends
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(from_peer[0]);
  ASSERT_TRUE(open_clipboard(nullptr));
  std::string got;
  EXPECT_TRUE(get_clipboard_data(CF_TEXT, &got));
  EXPECT_EQ(got, "from the peer");
  EXPECT_TRUE(close_clipboard());
}

}  // namespace
