// The messaging layer over a transport driven by the test: framing,
// reassembly, dispatch, error reports and the life cycle.

#include "foundation/messaging/messaging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "tests/foundation/messaging/fake_pipe.h"
#include "tests/support/fake_clock.h"

namespace {

using qtest::FakePipe;
using qtest::frame;
using qtest::header;

constexpr std::uint32_t kPlain = 0x1112;   // no layout
constexpr std::uint32_t kWord = 0x1114;    // a 4-byte layout
constexpr std::uint32_t kBlock = 0x1113;   // a 976-byte layout
// The fixture files no handler for this command, so its frames exercise the path that skips a
// payload by its announced length.
constexpr std::uint32_t kUnknown = 0x7777;

// States its wire size through layout_size, which BlockPayload below does not declare. The
// shorter-than-layout case covers both forms: 3 bytes are refused here and 975 there.
struct WordPayload {
  static constexpr std::uint32_t layout_size = 4;
  unsigned char bytes[4];
};
struct BlockPayload {
  unsigned char bytes[976];
};

// One handler call, with the payload copied out so that it outlives the receive buffer. The
// defaulted comparison covers command, bytes and connection, so comparing two vectors also checks
// the order of delivery.
struct Delivery {
  std::uint32_t command;
  std::string payload;
  std::uint32_t pipeID;
  bool operator==(const Delivery&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. It prints the
// payload's size instead of its bytes, since a payload here can be 51192 bytes long.
void PrintTo(const Delivery& d, std::ostream* os) {
  *os << "{0x" << std::hex << d.command << std::dec << ", " << d.payload.size() << " bytes, pipe " << d.pipeID
      << "}";
}

struct Error {
  std::uint32_t code;
  std::string text;
  std::uint32_t pipeID;
  bool operator==(const Error&) const = default;
};

void PrintTo(const Error& e, std::ostream* os) { *os << "{" << e.code << ", \"" << e.text << "\", " << e.pipeID << "}"; }

// The object whose member functions are filed as handlers. It logs what it receives, and the two
// hooks let a test call back into the messaging object while that object is still dispatching.
struct Owner {
  std::vector<Delivery> got;
  std::vector<Error> errors;
  // Runs inside a handler, after the delivery is recorded.
  std::function<void(const Delivery&)> during;
  std::function<void(const Error&)> during_error;

  // The command is the constant of the handler that ran, not a value read from the wire, so a
  // frame dispatched to the wrong handler shows up as a mismatch.
  void record(std::uint32_t command, const void* data, std::uint32_t length, std::uint32_t pipeID) {
    // Reads every byte it was given: a length beyond the copy shows up in
    // the address sanitizer.
    got.push_back({command, std::string(static_cast<const char*>(data), length), pipeID});
    // The hook gets a reference into got. A hook that causes another delivery or clears got must
    // not use its argument afterwards, because the vector may have moved or dropped the element.
    if (during) during(got.back());
  }
  void on_plain(void* data, std::uint32_t length, std::uint32_t pipeID) { record(kPlain, data, length, pipeID); }
  // The length is that of the frame's payload and can exceed the 4 bytes of the layout: "abcdef"
  // arrives here with length 6.
  void on_word(WordPayload* data, std::uint32_t length, std::uint32_t pipeID) {
    record(kWord, data->bytes, length, pipeID);
  }
  void on_block(BlockPayload* data, std::uint32_t length, std::uint32_t pipeID) {
    record(kBlock, data->bytes, length, pipeID);
  }
  // Code and text are copied at once, so the log does not depend on how long the reason object
  // lives.
  void on_error(messaging_reason* reason, std::uint32_t, std::uint32_t pipeID) {
    errors.push_back({reason->code, reason->text, pipeID});
    if (during_error) during_error(errors.back());
  }
};

class MessagingTest : public ::testing::Test {
 protected:
  // Builds a started endpoint in the order the tests rely on: setup, handlers, error callback,
  // init. Calling it again replaces msg, which destroys the previous messaging object together
  // with its pipe. A failed ASSERT leaves only this function, and the calling test carries on.
  void make(bool server, bool multi = false) {
    pipe = new FakePipe;
    msg = std::make_unique<messaging>(&owner);
    ASSERT_EQ(1, msg->setup(&owner, pipe, server ? 1 : 0, multi ? 1 : 0, 20));
    ASSERT_EQ(1, msg->add_msg(kPlain, new method_wrapper<Owner>(&Owner::on_plain)));
    ASSERT_EQ(1, msg->add_msg(kWord, new method_wrapper<Owner, WordPayload>(&Owner::on_word)));
    ASSERT_EQ(1, msg->add_msg(kBlock, new method_wrapper<Owner, BlockPayload>(&Owner::on_block)));
    msg->set_err_cb(new method_wrapper<Owner, messaging_reason>(&Owner::on_error));
    ASSERT_NE(0, msg->init("7776"));
  }

  // Declared before msg so that it is destroyed after it: the messaging object holds a pointer to
  // owner for its whole life.
  Owner owner;
  FakePipe* pipe = nullptr;  // owned by msg
  std::unique_ptr<messaging> msg;
};

// Repeatable filler whose neighbouring bytes differ, so lost, doubled or shifted data changes the
// result. With seed 1 it starts 7, 138, 13. As 131 is odd, the pattern repeats only after 256
// bytes, and another seed shifts its start.
std::string bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

// Splits `s` into pieces of at most `size` bytes.
std::vector<std::string> split(const std::string& s, std::size_t size) {
  std::vector<std::string> out;
  // The last piece may be shorter because substr stops at the end, and an empty string gives no
  // pieces. A size of 0 would never advance the loop.
  for (std::size_t at = 0; at < s.size(); at += size) out.push_back(s.substr(at, size));
  return out;
}

// Compared character for character with the text reported alongside code 373.
const char* const kNoFit = "Received message(s) do(es) not fit into buffer";

// ---- Chunkings -------------------------------------------------------------

struct ChunkCase {
  // Each chunk is handed to FakePipe::feed as a single read, so none may exceed PIPE_CHUNK_SIZE.
  const char* name;
  std::vector<std::string> chunks;
  std::vector<Delivery> expect;
  // Deliveries counted after each chunk (empty: not checked).
  std::vector<std::size_t> after = {};
  bool corrupt = false;  // 373 reported once and the connection closed
};

std::vector<ChunkCase> chunk_cases() {
  std::vector<ChunkCase> cases;
  // Must equal the connection number that the test feeds on, as it is part of each expected
  // delivery.
  const std::uint32_t p = 5;
  cases.push_back({"two frames in one chunk", {frame(kPlain, "xy") + frame(kWord, "abcd")},
                   {{kPlain, "xy", p}, {kWord, "abcd", p}}, {2}});
  {
    const std::string f = frame(kPlain, bytes(100));
    // The frame is 108 bytes, cut into 3, 50 and 55. The first cut falls inside the header and the
    // second inside the payload, so nothing may be delivered before the third chunk.
    cases.push_back({"one frame over three chunks", {f.substr(0, 3), f.substr(3, 50), f.substr(53)},
                     {{kPlain, bytes(100), p}}, {0, 0, 1}});
  }
  {
    const std::string s = frame(kPlain, "hello") + frame(kWord, "1234");
    ChunkCase c{"byte by byte", split(s, 1), {{kPlain, "hello", p}, {kWord, "1234", p}}, {}};
    // The first frame is 8 + 5 = 13 bytes and the second 8 + 4 = 12. The count is therefore 0
    // after bytes 1 to 12, 1 after bytes 13 to 24, and 2 after byte 25.
    for (std::size_t i = 0; i < s.size(); ++i) c.after.push_back(i + 1 < 13 ? 0 : i + 1 < s.size() ? 1 : 2);
    cases.push_back(c);
  }
  // The header alone completes this frame, so the handler must run without waiting for more bytes.
  cases.push_back({"length 0", {frame(kPlain, "")}, {{kPlain, "", p}}, {1}});
  // Skipping must use up exactly the 4 payload bytes, or the next header would be read from the
  // wrong place. It is not reported as an error.
  cases.push_back({"unknown command skipped", {frame(kUnknown, "junk") + frame(kPlain, "ok")}, {{kPlain, "ok", p}}});
  // A refused frame is dropped without an error report and the stream stays in step: the valid
  // frames that follow the two short ones still arrive.
  cases.push_back({"shorter than its layout refused",
                   {frame(kWord, "abc") + frame(kBlock, bytes(975)) + frame(kWord, "abcd") + frame(kBlock, bytes(976))},
                   {{kWord, "abcd", p}, {kBlock, bytes(976), p}}});
  cases.push_back({"longer than its layout delivered whole", {frame(kWord, "abcdef")}, {{kWord, "abcdef", p}}});
  // Header and payload come to 51200 bytes, fed as twelve chunks of 4096 and one of 2048.
  cases.push_back({"largest payload", split(frame(kPlain, bytes(51192)), 4096), {{kPlain, bytes(51192), p}}});
  {
    // A whole buffer's frame whose tail shares its chunk with the next frame.
    const std::string big = frame(kPlain, bytes(51192, 2));
    const std::string next = frame(kWord, bytes(3988, 3));
    std::vector<std::string> chunks = split(big.substr(0, big.size() - 100), 4096);
    // By now 51100 bytes of the big frame are waiting. The last chunk brings its final 100 bytes
    // and the 3996 bytes of the next frame, 4096 in all, so the pending data and the chunk
    // together exceed 51200 bytes.
    chunks.push_back(big.substr(big.size() - 100) + next);
    cases.push_back({"largest frame sharing a chunk", chunks, {{kPlain, bytes(51192, 2), p}, {kWord, bytes(3988, 3), p}}});
  }
  // One byte more than the largest payload that is accepted. Only 100 payload bytes follow, so the
  // announced length alone has to trigger the error.
  cases.push_back({"length 51193 can never fit", {header(kPlain, 51193) + bytes(100)}, {}, {}, true});
  cases.push_back({"length 512000", {header(kPlain, 512000) + bytes(4000)}, {}, {}, true});
  cases.push_back({"length 512001", {header(kPlain, 512001)}, {}, {}, true});
  // After a corrupt length there is no telling where the next frame begins, so "b" is lost
  // although it arrived in the same chunk.
  cases.push_back({"frames before a corrupt length stay delivered",
                   {frame(kPlain, "a") + header(kPlain, 512001) + frame(kPlain, "b")},
                   {{kPlain, "a", p}}, {}, true});
  return cases;
}

TEST_F(MessagingTest, ChunkingsThroughTheTransport) {
  for (const ChunkCase& c : chunk_cases()) {
    SCOPED_TRACE(c.name);
    // Assigning a fresh value clears the logs and hooks but keeps the object's address, which the
    // messaging object of the previous round still holds until make replaces it.
    owner = Owner{};
    make(/*server=*/true);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      pipe->feed(5, c.chunks[i]);
      if (i < c.after.size()) {
        EXPECT_EQ(c.after[i], owner.got.size()) << "after chunk " << i;
      }
    }
    EXPECT_EQ(c.expect, owner.got);
    // The error must be reported exactly once, whereas for the close only the first recorded
    // connection number is checked.
    if (c.corrupt) {
      EXPECT_EQ((std::vector<Error>{{373, kNoFit, 5}}), owner.errors);
      ASSERT_FALSE(pipe->closes.empty());
      EXPECT_EQ(5u, pipe->closes[0]);
    } else {
      EXPECT_TRUE(owner.errors.empty());
      EXPECT_TRUE(pipe->closes.empty());
    }
    // The channel stays usable: the next connection (which may get the same
    // descriptor number) starts from a clean buffer.
    owner.got.clear();
    pipe->feed(5, frame(kPlain, "again"));
    EXPECT_EQ((std::vector<Delivery>{{kPlain, "again", 5}}), owner.got);
  }
}

// Builds three independent streams, feeds them interleaved in random pieces and compares the
// deliveries per connection. The generator is seeded with the loop number, so a failing round can
// be repeated from its trace.
TEST_F(MessagingTest, RandomFramesSplitAtRandomPointsArriveIntactAndInOrder) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    owner = Owner{};
    make(/*server=*/true, /*multi=*/true);
    std::mt19937 rng(seed);
    const std::uint32_t pipes[] = {7, 9, 12};
    std::string stream[3];
    std::vector<Delivery> expect[3];
    for (int n = 0; n < 150; ++n) {
      const int which = rng() % 3;
      const unsigned kind = rng() % 10;
      // About 70% of the lengths are 0 to 64, about 25% are below 5000, and the rest reach up to
      // 51192, the largest payload accepted.
      std::size_t length = rng() % 100 < 70 ? rng() % 65 : rng() % 100 < 85 ? rng() % 5000 : rng() % 51193;
      std::uint32_t command = kind < 5 ? kPlain : kind < 8 ? kWord : kUnknown;
      // A shorter payload would be refused for this command, and the expected list would then have
      // to leave it out.
      if (command == kWord && length < 4) length = 4;
      const std::string payload = bytes(length, rng());
      stream[which] += frame(command, payload);
      // Unknown frames go into the stream but not into the expectation, so the frames behind them
      // also prove that the skip was exact.
      if (command != kUnknown) expect[which].push_back({command, payload, pipes[which]});
    }
    // Each connection's stream cut at random points; the reads of the three
    // interleaved.
    std::size_t at[3] = {0, 0, 0};
    while (at[0] < stream[0].size() || at[1] < stream[1].size() || at[2] < stream[2].size()) {
      const int which = rng() % 3;
      if (at[which] >= stream[which].size()) continue;
      // Pieces are 1 to 4096 bytes. The position may run past the end on the last piece, because
      // substr gives only what is left; the loop's tests are written to allow that.
      const std::size_t size = 1 + rng() % 4096;
      pipe->feed(pipes[which], stream[which].substr(at[which], size));
      at[which] += size;
    }
    // The order across connections depends on the random interleaving, so only the order within
    // one connection is compared.
    for (int i = 0; i < 3; ++i) {
      std::vector<Delivery> got;
      for (const Delivery& d : owner.got)
        if (d.pipeID == pipes[i]) got.push_back(d);
      EXPECT_EQ(expect[i], got) << "connection " << pipes[i];
    }
    EXPECT_TRUE(owner.errors.empty());
  }
}

// ---- Handlers that close, shut down or send mid-loop -----------------------

TEST_F(MessagingTest, HandlerClosingAllConnectionsEndsTheDelivery) {
  make(/*server=*/true);
  // The close happens during the first of three frames that share a chunk. The dispatch loop has
  // to notice it on return from the handler and drop the other two.
  owner.during = [&](const Delivery&) {
    if (owner.got.size() == 1) {
      EXPECT_EQ(1, msg->close(0));
    }
  };
  pipe->feed(5, frame(kPlain, "1") + frame(kPlain, "2") + frame(kWord, "abcd"));
  EXPECT_EQ((std::vector<Delivery>{{kPlain, "1", 5}}), owner.got);
  // Closing with 0 is passed to the transport as one call with 0, not as a call for connection 5.
  EXPECT_EQ(std::vector<std::uint32_t>{0}, pipe->closes);
  // The next connection starts afresh.
  pipe->feed(5, frame(kPlain, "3"));
  EXPECT_EQ(2u, owner.got.size());
}

TEST_F(MessagingTest, HandlerShuttingDownEndsTheDeliveryAndLaterReadsAreDropped) {
  make(/*server=*/true);
  owner.during = [&](const Delivery&) { msg->shutdown(); };
  pipe->feed(5, frame(kPlain, "1") + frame(kPlain, "2"));
  EXPECT_EQ(1u, owner.got.size());
  EXPECT_FALSE(msg->active());
  EXPECT_EQ(1, pipe->shutdowns);
  // FakePipe keeps its callbacks after a shutdown, so this read still reaches the messaging
  // object, which has to drop it itself.
  pipe->feed(5, frame(kPlain, "3"));
  EXPECT_EQ(1u, owner.got.size());
}

// The handler replaces the endpoint while the loop is still working through the old chunk, so
// frame "2" and the unfinished header must not carry over into the new buffer.
TEST_F(MessagingTest, HandlerRestartingTheEndpointLeavesTheOldBufferBehind) {
  make(/*server=*/true);
  owner.during = [&](const Delivery& d) {
    if (d.payload == "1") {
      msg->shutdown();
      EXPECT_NE(0, msg->init("7776"));
    }
  };
  pipe->feed(5, frame(kPlain, "1") + frame(kPlain, "2") + header(kPlain, 10));
  EXPECT_EQ(1u, owner.got.size());
  // Had the old header survived, it would be waiting for 10 payload bytes and would swallow this
  // 9-byte frame without a delivery.
  pipe->feed(5, frame(kPlain, "4"));
  EXPECT_EQ((std::vector<Delivery>{{kPlain, "1", 5}, {kPlain, "4", 5}}), owner.got);
}

TEST_F(MessagingTest, MultiClientHandlerClosingItsOwnConnection) {
  make(/*server=*/true, /*multi=*/true);
  owner.during = [&](const Delivery& d) {
    if (d.pipeID == 7 && d.payload == "a1") {
      EXPECT_EQ(1, msg->close(7));
    }
  };
  pipe->feed(9, frame(kPlain, "b1"));
  // Closing connection 7 inside "a1" discards "a2", while connection 9 receives before and after
  // it undisturbed.
  pipe->feed(7, frame(kPlain, "a1") + frame(kPlain, "a2"));
  pipe->feed(9, frame(kPlain, "b2"));
  EXPECT_EQ((std::vector<Delivery>{{kPlain, "b1", 9}, {kPlain, "a1", 7}, {kPlain, "b2", 9}}), owner.got);
  EXPECT_EQ(std::vector<std::uint32_t>{7}, pipe->closes);
  // An unknown connection is not closed.
  EXPECT_EQ(0, msg->close(33));
}

TEST_F(MessagingTest, MultiClientHandlerClosingAnotherConnection) {
  make(/*server=*/true, /*multi=*/true);
  pipe->feed(9, header(kPlain, 3) + "x");
  // Connection 9 is closed from within connection 7's dispatch loop, which must go on to deliver
  // "a2".
  owner.during = [&](const Delivery& d) {
    if (d.payload == "a1") {
      EXPECT_EQ(1, msg->close(9));
    }
  };
  pipe->feed(7, frame(kPlain, "a1") + frame(kPlain, "a2"));
  EXPECT_EQ((std::vector<Delivery>{{kPlain, "a1", 7}, {kPlain, "a2", 7}}), owner.got);
  // Connection 9's half frame went with it.
  owner.during = nullptr;
  // Were the half frame still there, the first two bytes of this header would complete its 3-byte
  // payload and "b" would be lost.
  pipe->feed(9, frame(kPlain, "b"));
  EXPECT_EQ(3u, owner.got.size());
  EXPECT_EQ("b", owner.got[2].payload);
}

// A send from inside a handler must not disturb the frames still waiting in the receive buffer:
// both are delivered and answered in order.
TEST_F(MessagingTest, HandlerReplyingMidLoop) {
  make(/*server=*/true);
  owner.during = [&](const Delivery& d) { EXPECT_EQ(1, msg->send(0x2223, d.payload.data(), 1, d.pipeID)); };
  pipe->feed(5, frame(kPlain, "1") + frame(kPlain, "2"));
  ASSERT_EQ(2u, pipe->sent.size());
  EXPECT_EQ(frame(0x2223, "1"), pipe->sent[0].bytes);
  EXPECT_EQ(frame(0x2223, "2"), pipe->sent[1].bytes);
}

// ---- Errors ----------------------------------------------------------------

TEST_F(MessagingTest, TransportFailureReachesTheOwnerAndForgetsThePartialFrame) {
  make(/*server=*/true);
  // The complete frame is delivered at once. The second has 4 of its 20 payload bytes, so it is
  // still pending when the failure comes.
  pipe->feed(5, frame(kPlain, "whole") + header(kPlain, 20) + "part");
  pipe->fail(5, 342);
  EXPECT_EQ((std::vector<Error>{{342, "Quillan internal communication stopped. Disconnected", 5}}), owner.errors);
  // A single-connection server's transport has closed the socket itself.
  EXPECT_TRUE(pipe->closes.empty());
  // The next client, given the same socket number, is not glued to the
  // stale half frame.
  pipe->feed(5, frame(kPlain, "fresh"));
  EXPECT_EQ((std::vector<Delivery>{{kPlain, "whole", 5}, {kPlain, "fresh", 5}}), owner.got);
}

TEST_F(MessagingTest, ClientEndpointFailureShutsDownAndStillTellsTheOwner) {
  make(/*server=*/false);
  EXPECT_EQ(1, pipe->connects);
  EXPECT_EQ("7776", pipe->last_port);
  // On a client endpoint a transport failure ends the whole object, unlike on a server, which goes
  // on to serve the next connection. The owner must still hear of it, with the original code.
  pipe->fail(3, 341);
  EXPECT_EQ((std::vector<Error>{{341, "Quillan internal communication broken. Disconnected", 3}}), owner.errors);
  EXPECT_FALSE(msg->active());
  EXPECT_EQ(1, pipe->shutdowns);
  EXPECT_EQ(0, msg->send(kPlain, nullptr, 0, 0));
}

// The bad length is reported once and shuts the client down, and the valid frame behind it in the
// same chunk is not delivered.
TEST_F(MessagingTest, ClientEndpointCorruptStreamReports373Once) {
  make(/*server=*/false);
  pipe->feed(3, header(kPlain, 600000) + frame(kPlain, "x"));
  EXPECT_EQ((std::vector<Error>{{373, kNoFit, 3}}), owner.errors);
  EXPECT_TRUE(owner.got.empty());
  EXPECT_FALSE(msg->active());
}

TEST_F(MessagingTest, ErrorHandlerMayShutDownOrCloseInsideTheReport) {
  make(/*server=*/true);
  owner.during_error = [&](const Error&) {
    msg->close(0);
    msg->shutdown();
  };
  // Leaves a frame pending, so the handler closes and shuts down while there is still unfinished
  // input to discard.
  pipe->feed(5, header(kPlain, 2));
  pipe->fail(5, 343);
  EXPECT_EQ(1u, owner.errors.size());
  EXPECT_FALSE(msg->active());
}

// The fake transport can still call the error callback after the shutdown, so it is the messaging
// object that has to keep the handler from running.
TEST_F(MessagingTest, InactiveObjectRunsNoHandler) {
  make(/*server=*/true);
  msg->shutdown();
  pipe->fail(5, 342);
  EXPECT_TRUE(owner.errors.empty());
}

// ---- Sending ---------------------------------------------------------------

TEST_F(MessagingTest, SendWritesOneFrame) {
  make(/*server=*/true);
  EXPECT_EQ(1, msg->send(0x2224, "abc", 3, 4));
  ASSERT_EQ(1u, pipe->sent.size());
  // The length is passed to the string explicitly because the header contains zero bytes: 4 for
  // the command, 4 for the length and 3 of payload make 11.
  EXPECT_EQ(std::string("\x24\x22\0\0\x03\0\0\0abc", 11), pipe->sent[0].bytes);
  EXPECT_EQ(4u, pipe->sent[0].pipeID);
  // A null pointer is accepted with length 0 and produces a bare header.
  EXPECT_EQ(1, msg->send(0x2223, nullptr, 0, 4));
  EXPECT_EQ(std::string("\x23\x22\0\0\0\0\0\0", 8), pipe->sent[1].bytes);
}

TEST_F(MessagingTest, FailedSendIsNotSentAgain) {
  make(/*server=*/true);
  pipe->send_result = 0;
  EXPECT_EQ(0, msg->send(kPlain, "abc", 3, 4));
  // FakePipe counts the call before it returns the failure, so a retry would show up as 2.
  EXPECT_EQ(1, pipe->send_calls);
}

TEST_F(MessagingTest, SendRefusedWhenNotInitializedOrTooLong) {
  make(/*server=*/true);
  const std::string big(MESSAGING_MAX_PAYLOAD + 1, 'x');
  EXPECT_EQ(0, msg->send(kPlain, big.data(), static_cast<std::uint32_t>(big.size()), 4));
  EXPECT_EQ(1, msg->send(kPlain, big.data(), MESSAGING_MAX_PAYLOAD, 4));
  msg->shutdown();
  EXPECT_EQ(0, msg->send(kPlain, "a", 1, 4));
  // Only the payload of exactly the maximum length reached the transport. The one a byte longer
  // and the send after the shutdown were refused beforehand.
  EXPECT_EQ(1, pipe->send_calls);
}

TEST_F(MessagingTest, SendAfterFailedInitWritesNothing) {
  pipe = new FakePipe;
  // Set before init, since that is when the transport is started. The fixture's make cannot be
  // used here because it asserts that init succeeds.
  pipe->start_result = 0;
  msg = std::make_unique<messaging>(&owner);
  ASSERT_EQ(1, msg->setup(&owner, pipe, 0, 0, 20));
  EXPECT_EQ(0, msg->init("7776"));
  EXPECT_FALSE(msg->active());
  EXPECT_EQ(0, msg->send(kPlain, "a", 1, 0));
  EXPECT_EQ(0, pipe->send_calls);
}

// ---- Messages that never complete ----------------------------------------------

// A server's message must be complete within MESSAGING_RECEIVE_TIMEOUT_MS of
// its first bytes: a client that stops in the middle, or trickles one byte a
// second, loses its connection with 343; one that completes its messages,
// however long it is silent between them, keeps it.
TEST_F(MessagingTest, MessageNotCompletedInTimeEndsTheConnection) {
  struct Case {
    const char* what;
    bool multi;
    std::vector<std::string> pieces;  // one a second
    double then_ms;                   // silence after the last piece's second
    bool dropped;
  };
  // The frame is 984 bytes long, so pieces of 100 or 30 bytes leave it unfinished.
  const std::string block = frame(kBlock, bytes(976));
  const Case cases[] = {
      {"100 bytes, then silence", false, {block.substr(0, 100)}, MESSAGING_RECEIVE_TIMEOUT_MS - 1000, true},
      {"100 bytes, then nearly the time-out", false, {block.substr(0, 100)},
       MESSAGING_RECEIVE_TIMEOUT_MS - 1000 - 1, false},
      {"100 bytes, then silence (multi)", true, {block.substr(0, 100)}, MESSAGING_RECEIVE_TIMEOUT_MS - 1000, true},
      {"one byte a second", false, split(block.substr(0, 30), 1), 0, true},
      {"whole messages with long silences", false, {block, block}, 10 * MESSAGING_RECEIVE_TIMEOUT_MS, false},
      {"a message, then the next one's start", false, {block.substr(0, 100), block.substr(100) + block.substr(0, 8)},
       MESSAGING_RECEIVE_TIMEOUT_MS - 1000 - 1, false},
  };
  qtest::FakeClock clock;
  // Installed before make, so that the endpoints under test run on fake time from the start.
  T_env_set_clock(nullptr, clock.clock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owner = Owner{};
    make(/*server=*/true, c.multi);
    for (const std::string& piece : c.pieces) {
      pipe->feed(5, piece);
      // The second after the last piece counts towards the time-out, hence the 1000 subtracted in
      // the table. Silence of the time-out less 1000 lands exactly on the limit and drops the
      // connection; 1 ms less keeps it. In the last case the limit runs from the second message's
      // first bytes, so it too ends 1 ms short. The byte-by-byte case spans 30 seconds, so it
      // needs a time-out of at most that.
      clock.advance(1000);
      T_event_run_timers(nullptr);
    }
    clock.advance(c.then_ms);
    T_event_run_timers(nullptr);
    if (c.dropped) {
      EXPECT_EQ((std::vector<Error>{{343, "Quillan internal communication failed to read data.", 5}}), owner.errors);
      EXPECT_EQ((std::vector<std::uint32_t>{5}), pipe->closes);
      // The next client is served.
      pipe->feed(5, frame(kPlain, "next"));
      ASSERT_FALSE(owner.got.empty());
      EXPECT_EQ("next", owner.got.back().payload);
    } else {
      EXPECT_TRUE(owner.errors.empty());
      EXPECT_TRUE(pipe->closes.empty());
    }
    // Ends the endpoint while the fake clock is still installed. As a fixture member, msg would
    // otherwise outlive the clock, which is local to this test.
    msg.reset();
  }
  T_env_set_clock(nullptr, nullptr);
}

// ---- Life cycle --------------------------------------------------------------

TEST_F(MessagingTest, InitAgainOnlyAfterShutdown) {
  make(/*server=*/true);
  // Refused without reaching the transport, whose start count stays at 1.
  EXPECT_EQ(0, msg->init("7776"));
  EXPECT_EQ(1, pipe->server_inits);
  // close(0) keeps the object's connections table: init changes nothing.
  EXPECT_EQ(1, msg->close(0));
  EXPECT_EQ(0, msg->init("7776"));
  EXPECT_EQ(1, pipe->server_inits);
  EXPECT_TRUE(msg->active());
  EXPECT_EQ(1, msg->shutdown());
  EXPECT_FALSE(msg->active());
  EXPECT_NE(0, msg->init("7776"));
  EXPECT_EQ(2, pipe->server_inits);
  // The handlers filed before the shutdown are still in force after the second init; none is added
  // again.
  pipe->feed(5, frame(kPlain, "after"));
  EXPECT_EQ(1u, owner.got.size());
}

TEST_F(MessagingTest, SingleServerCloseOfOneConnectionIsRefused) {
  make(/*server=*/true);
  pipe->feed(5, header(kPlain, 4));
  // A single-connection server does not close by number, even for the connection it is serving,
  // and the transport is not asked to.
  EXPECT_EQ(0, msg->close(5));
  EXPECT_TRUE(pipe->closes.empty());
}

TEST_F(MessagingTest, SecondHandlerForACommandKeepsTheFirst) {
  make(/*server=*/true);
  EXPECT_EQ(0, msg->add_msg(kPlain, new method_wrapper<Owner, WordPayload>(&Owner::on_word)));
  // An empty payload tells the two handlers apart: the first accepts it, whereas the refused one
  // needs 4 bytes.
  pipe->feed(5, frame(kPlain, ""));
  EXPECT_EQ((std::vector<Delivery>{{kPlain, "", 5}}), owner.got);
  EXPECT_TRUE(msg->recognize_command(kPlain));
  EXPECT_FALSE(msg->recognize_command(kUnknown));
}

TEST_F(MessagingTest, DestructionForgetsTheTransportsCallbacks) {
  make(/*server=*/true);
  int destroys_seen = 0;
  // Counts into a variable outside the pipe, because the messaging object owns the pipe and the
  // count is read after that object is gone.
  struct Watch : FakePipe {
    int* seen;
    explicit Watch(int* s) : seen(s) {}
    void pipe_if_destroy() override { ++*seen; }
  };
  // Destroys the endpoint that make built. Its plain FakePipe does not touch the counter, so only
  // the Watch pipe is counted.
  msg = std::make_unique<messaging>(&owner);
  ASSERT_EQ(1, msg->setup(&owner, new Watch(&destroys_seen), 1, 0, 20));
  ASSERT_NE(0, msg->init("7776"));
  msg.reset();
  EXPECT_EQ(1, destroys_seen);
}

TEST(MessagingSetup, UnknownTransportKindIsRefused) {
  Owner owner;
  messaging msg(&owner);
  // Here the transport is chosen by a number instead of being handed over as an object, and 3 is
  // refused.
  EXPECT_EQ(0, msg.setup(&owner, 3, 1, 0, 20));
  // The callbacks hash exists all the same: handlers are filed.
  EXPECT_EQ(1, msg.add_msg(kPlain, new method_wrapper<Owner>(&Owner::on_plain)));
  EXPECT_TRUE(msg.recognize_command(kPlain));
  // With no transport set up, init fails, the object stays inactive and sending is refused,
  // although handlers could be filed.
  EXPECT_EQ(0, msg.init("7776"));
  EXPECT_FALSE(msg.active());
  EXPECT_EQ(0, msg.send(kPlain, "a", 1, 0));
}

}  // namespace
