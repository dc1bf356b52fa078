// Named pipes: one server per name, the socket file's mode, whole messages
// both ways, empty messages against the end of a connection, and the codes
// each side reads at the end.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/security/security.h"
#include "tests/support/state_root.h"

namespace {

namespace pp = plat::pipe;

// The last part, "Tested", is also the socket's file name in the root's pipes folder; path() below
// relies on that.
constexpr const char* kName = "\\\\.\\pipe\\Tested";

// Creates the server with room for one instance and in message mode, which the tests of message
// boundaries depend on. The overlapped flag goes with calls that return at once instead of
// waiting.
pp::PIPE create(const plat::SECURITY_ATTRIBUTES* sa = nullptr) {
  return pp::create_named_pipe(kName, pp::PIPE_ACCESS_DUPLEX | pp::FILE_FLAG_OVERLAPPED,
                               pp::PIPE_TYPE_MESSAGE | pp::PIPE_READMODE_MESSAGE, 1, 4096, 4096, 1000, sa);
}

// Holds one server, one client and the server's end of their connection. Tests that need only a
// server, or several clients, keep their own handles and leave these fields invalid.
class Pipe : public qtest::StateRootTest {
 protected:
  std::string path() const { return root() + "/pipes/Tested"; }

  // A server with one client connected: fills server_, client_, end_.
  void connect_pair() {
    // The order matters, as everything runs on one thread. The client can open only a pipe that is
    // being served, and connect_named_pipe does not wait, so the client has to be in the queue
    // before it is called. The open itself returns before the server accepts.
    server_ = create();
    ASSERT_NE(pp::INVALID_PIPE, server_);
    client_ = pp::open_pipe(kName, plat::GENERIC_READ | plat::GENERIC_WRITE);
    ASSERT_NE(pp::INVALID_PIPE, client_);
    end_ = pp::connect_named_pipe(server_);
    ASSERT_NE(pp::INVALID_PIPE, end_);
  }
  // Also runs after a failed ASSERT, when only some handles were filled. A test that releases one
  // of them itself must set the field to INVALID_PIPE, or it would be released a second time here.
  void TearDown() override {
    if (end_ != pp::INVALID_PIPE) pp::disconnect_named_pipe(end_);
    if (client_ != pp::INVALID_PIPE) pp::close_pipe(client_);
    if (server_ != pp::INVALID_PIPE) pp::close_pipe(server_);
  }

  pp::PIPE server_ = pp::INVALID_PIPE;
  pp::PIPE client_ = pp::INVALID_PIPE;
  // The server's side of one connection, separate from server_, which goes on listening for the
  // next client.
  pp::PIPE end_ = pp::INVALID_PIPE;
};

// Succeeds only when the whole text went out as one message. Empty text is allowed and sends an
// empty message.
bool write_text(pp::PIPE p, const std::string& text) {
  plat::DWORD written = 0;
  return pp::write_pipe(p, text.data(), static_cast<plat::DWORD>(text.size()), &written) &&
         written == text.size();
}

// One read: the text read, with the result and the last error.
struct Read {
  bool ok;
  plat::DWORD error;
  std::string text;
};
// The text is built from n whatever the result, so read_pipe has to set n on failure as well: 0
// when nothing was read, or the number of bytes kept from a message that was too long. The odd
// starting value makes a count left unset stand out.
Read read_text(pp::PIPE p, plat::DWORD size = 4096) {
  std::vector<char> buffer(size);
  plat::DWORD n = 12345;
  // Cleared first, so the error returned belongs to this read and not to an earlier call.
  plat::set_last_error(0);
  const bool ok = pp::read_pipe(p, buffer.data(), size, &n);
  return {ok, ok ? 0 : plat::last_error(), std::string(buffer.data(), n)};
}

TEST_F(Pipe, TheServersSocketFileHasTheModeOfItsAccessList) {
  // No attributes: the creator's default, its owner only.
  pp::PIPE server = create();
  ASSERT_NE(pp::INVALID_PIPE, server);
  struct stat st;
  ASSERT_EQ(0, ::stat(path().c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write for the owner, nothing for the group or others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(0, ::stat((path() + ".lock").c_str(), &st));
  EXPECT_TRUE(pp::close_pipe(server));
  EXPECT_NE(0, ::stat(path().c_str(), &st)) << "the close removes the socket file";

  // A present NULL DACL lets everyone in.
  plat::SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(plat::initialize_security_descriptor(&sd, plat::SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(plat::set_security_descriptor_dacl(&sd, plat::TRUE, nullptr, plat::FALSE));
  plat::SECURITY_ATTRIBUTES sa{12, &sd, plat::FALSE};
  server = create(&sa);
  ASSERT_NE(pp::INVALID_PIPE, server);
  ASSERT_EQ(0, ::stat(path().c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777);
  EXPECT_TRUE(pp::close_pipe(server));
}

TEST_F(Pipe, OneServerPerNameAndALeftoverSocketIsReplaced) {
  // A server that ended left its socket file: nobody serves it.
  ::mkdir((root() + "/pipes").c_str(), 0755);
  // Stands in for the ended server: bind creates the file, and closing the descriptor does not
  // remove it.
  int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path().c_str());
  ASSERT_EQ(0, ::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ::close(stale);
  // The wait is satisfied by the leftover file, so a true result does not promise that an open
  // will succeed. The open below finds that nobody listens and reports the pipe as missing, not as
  // busy.
  EXPECT_TRUE(pp::wait_named_pipe(kName, 1));
  plat::set_last_error(0);
  EXPECT_EQ(pp::INVALID_PIPE, pp::open_pipe(kName, plat::GENERIC_READ));
  EXPECT_EQ(plat::ERROR_FILE_NOT_FOUND, plat::last_error());

  pp::PIPE first = create();
  ASSERT_NE(pp::INVALID_PIPE, first);
  plat::set_last_error(0);
  // The first server is still alive, so its name is taken. The leftover file above did not block
  // creation, because no server stood behind it.
  EXPECT_EQ(pp::INVALID_PIPE, create());
  EXPECT_EQ(plat::ERROR_PIPE_BUSY, plat::last_error());
  // The refused server removed nothing: clients still reach the first.
  pp::PIPE client = pp::open_pipe(kName, plat::GENERIC_READ | plat::GENERIC_WRITE);
  EXPECT_NE(pp::INVALID_PIPE, client);
  pp::close_pipe(client);
  EXPECT_TRUE(pp::close_pipe(first));
  // Closing the first server frees the name at once.
  pp::PIPE second = create();
  EXPECT_NE(pp::INVALID_PIPE, second);
  pp::close_pipe(second);
}

TEST_F(Pipe, RefusedNamesAndModes) {
  // The name of 120 letters is well formed but cannot fit the socket address, whose path holds 108
  // bytes on Linux, so it has an error of its own. Byte mode is refused even with a good name.
  struct Case {
    std::string name;
    plat::DWORD mode;
    plat::DWORD error;
  } cases[] = {
      {"C:\\pipe\\x", pp::PIPE_TYPE_MESSAGE, plat::ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\", pp::PIPE_TYPE_MESSAGE, plat::ERROR_INVALID_NAME},
      {"\\\\.\\pipe\\" + std::string(120, 'n'), pp::PIPE_TYPE_MESSAGE, plat::ERROR_FILENAME_EXCED_RANGE},
      {kName, pp::PIPE_TYPE_BYTE, plat::ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    plat::set_last_error(0);
    EXPECT_EQ(pp::INVALID_PIPE, pp::create_named_pipe(c.name.c_str(), pp::PIPE_ACCESS_DUPLEX, c.mode, 1, 4096,
                                                      4096, 1000, nullptr))
        << c.name;
    EXPECT_EQ(c.error, plat::last_error()) << c.name;
  }
  plat::set_last_error(0);
  EXPECT_EQ(pp::INVALID_PIPE, pp::open_pipe("\\\\.\\other\\x", plat::GENERIC_READ));
  EXPECT_EQ(plat::ERROR_INVALID_NAME, plat::last_error());
}

TEST_F(Pipe, ClientsFindTheServerOnlyWhileItServes) {
  plat::set_last_error(0);
  EXPECT_FALSE(pp::wait_named_pipe(kName, 1));
  EXPECT_EQ(plat::ERROR_FILE_NOT_FOUND, plat::last_error());
  plat::set_last_error(0);
  EXPECT_EQ(pp::INVALID_PIPE, pp::open_pipe(kName, plat::GENERIC_READ));
  EXPECT_EQ(plat::ERROR_FILE_NOT_FOUND, plat::last_error());

  pp::PIPE server = create();
  ASSERT_NE(pp::INVALID_PIPE, server);
  EXPECT_TRUE(pp::wait_named_pipe(kName, 1));
  plat::set_last_error(0);
  // With no client queued the call returns at once and says the pipe is still listening; the
  // caller has to try again later.
  EXPECT_EQ(pp::INVALID_PIPE, pp::connect_named_pipe(server));
  EXPECT_EQ(plat::ERROR_PIPE_LISTENING, plat::last_error());

  // Clients that are never connected fill the server's queue: the pipe is
  // busy, not missing.
  std::vector<pp::PIPE> waiting;
  plat::DWORD error = 0;
  // Stops at the first refused open. If all 64 were accepted, error would stay 0 and the check for
  // ERROR_PIPE_BUSY would fail, so the server's queue has to be shorter than that.
  for (int i = 0; i < 64 && error == 0; ++i) {
    pp::PIPE c = pp::open_pipe(kName, plat::GENERIC_READ | plat::GENERIC_WRITE);
    if (c == pp::INVALID_PIPE)
      error = plat::last_error();
    else
      waiting.push_back(c);
  }
  EXPECT_EQ(plat::ERROR_PIPE_BUSY, error);
  EXPECT_FALSE(waiting.empty());
  for (pp::PIPE c : waiting) pp::close_pipe(c);
  pp::close_pipe(server);
}

TEST_F(Pipe, MessagesArriveWholeBothWays) {
  connect_pair();
  // Reading an open connection with nothing queued fails at once instead of waiting, with a code
  // different from those for a closed one.
  Read r = read_text(end_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(plat::ERROR_NO_DATA, r.error) << "nothing waits";

  ASSERT_TRUE(write_text(client_, "first"));
  ASSERT_TRUE(write_text(client_, "second"));
  plat::DWORD next = 0;
  EXPECT_TRUE(pp::peek_named_pipe(end_, &next));
  // The peek gives the size of the next message alone, 5 for "first", not the 11 bytes of both,
  // and takes nothing out of the queue.
  EXPECT_EQ(5u, next);
  r = read_text(end_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ("first", r.text);
  r = read_text(end_);
  EXPECT_EQ("second", r.text);

  ASSERT_TRUE(write_text(end_, "answer"));
  r = read_text(client_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ("answer", r.text);

  // A message longer than the buffer fills it; the rest is lost.
  ASSERT_TRUE(write_text(client_, "0123456789"));
  ASSERT_TRUE(write_text(client_, "next"));
  // Four bytes take "0123", and "456789" is dropped with its message, so the following read starts
  // at "next".
  r = read_text(end_, 4);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(plat::ERROR_MORE_DATA, r.error);
  EXPECT_EQ("0123", r.text);
  EXPECT_EQ("next", read_text(end_).text);
}

TEST_F(Pipe, AnEmptyMessageIsNotTheEnd) {
  connect_pair();
  // Both directions are tried, because an empty message could be mistaken for a closed connection
  // on either side.
  for (pp::PIPE from : {client_, end_}) {
    pp::PIPE to = from == client_ ? end_ : client_;
    ASSERT_TRUE(write_text(from, ""));
    // Starts above zero to show that the peek writes the size of an empty message.
    plat::DWORD next = 99;
    EXPECT_TRUE(pp::peek_named_pipe(to, &next));
    EXPECT_EQ(0u, next);
    Read r = read_text(to);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ("", r.text);
    // Once more with nothing behind it, then with a message behind it.
    ASSERT_TRUE(write_text(from, ""));
    ASSERT_TRUE(write_text(from, ""));
    ASSERT_TRUE(write_text(from, "after"));
    EXPECT_TRUE(read_text(to).ok);
    EXPECT_TRUE(read_text(to).ok);
    r = read_text(to);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ("after", r.text);
    // Nothing is left over: the three messages gave exactly three reads, and the connection is
    // still open.
    r = read_text(to);
    EXPECT_EQ(plat::ERROR_NO_DATA, r.error);
  }
}

TEST_F(Pipe, TheServersEndReadsABrokenPipeWhenItsClientCloses) {
  connect_pair();
  ASSERT_TRUE(write_text(client_, "last"));
  pp::close_pipe(client_);
  // Keeps TearDown from closing the client again.
  client_ = pp::INVALID_PIPE;
  // What was sent before the close is read first.
  EXPECT_EQ("last", read_text(end_).text);
  // Read twice, because the broken state has to last and not be reported just once.
  for (int i = 0; i < 2; ++i) {
    Read r = read_text(end_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(plat::ERROR_BROKEN_PIPE, r.error);
  }
  plat::set_last_error(0);
  // The size may be left out when only the state of the connection is wanted.
  EXPECT_FALSE(pp::peek_named_pipe(end_, nullptr));
  EXPECT_EQ(plat::ERROR_BROKEN_PIPE, plat::last_error());
  plat::set_last_error(0);
  plat::DWORD written = 7;
  // A write to a departed client reports ERROR_NO_DATA, the code an empty read gives, and not
  // ERROR_BROKEN_PIPE. It has to return and not raise SIGPIPE, which would end the test program,
  // and it sets the count back from 7 to 0.
  EXPECT_FALSE(pp::write_pipe(end_, "x", 1, &written));
  EXPECT_EQ(plat::ERROR_NO_DATA, plat::last_error());
  EXPECT_EQ(0u, written);
}

TEST_F(Pipe, TheClientReadsNotConnectedWhenItsServerDisconnects) {
  connect_pair();
  EXPECT_TRUE(pp::disconnect_named_pipe(end_));
  end_ = pp::INVALID_PIPE;
  // The two sides see different codes: a client whose server disconnected reads
  // ERROR_PIPE_NOT_CONNECTED, while a server whose client closed reads ERROR_BROKEN_PIPE.
  Read r = read_text(client_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(plat::ERROR_PIPE_NOT_CONNECTED, r.error);
  plat::set_last_error(0);
  EXPECT_FALSE(pp::peek_named_pipe(client_, nullptr));
  EXPECT_EQ(plat::ERROR_PIPE_NOT_CONNECTED, plat::last_error());
  // The server's pipe still listens: the next client is connected.
  pp::PIPE again = pp::open_pipe(kName, plat::GENERIC_READ | plat::GENERIC_WRITE);
  ASSERT_NE(pp::INVALID_PIPE, again);
  // The first client's handle is still open here; it does not stop the server from taking a new
  // connection.
  end_ = pp::connect_named_pipe(server_);
  EXPECT_NE(pp::INVALID_PIPE, end_);
  pp::close_pipe(again);
}

}  // namespace
