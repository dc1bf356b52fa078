// The parts of a connection that need no socket: the handler stack, the
// opaque, the transport binding and the output buffer's growth.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "foundation/event/yxasync.h"

namespace {

std::vector<std::string> g_freed;
void note_free(void* p) { g_freed.emplace_back(static_cast<const char*>(p)); }

int handler_a(yxasync_conn*, void*, int) { return 1; }
int handler_b(yxasync_conn*, void*, int) { return 1; }
void end_a(yxasync_conn*) {}

class Detached : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed.clear();
    c_.sock = -1;
    c_.max_buf = YXASYNC_MAX_BUF;
  }
  void TearDown() override {
    // What a teardown would free.
    while (yxasync_pop_handler(&c_) == 1) {
    }
    yxasync_set_opaque(&c_, nullptr, nullptr);
    yxasync_free_transport(&c_);
    std::free(c_.outbuf.mem);
    std::free(c_.inbuf.mem);
  }
  yxasync_conn c_{};
};

TEST_F(Detached, PushSavesAndClearsPopRestores) {
  static char first[] = "first", second[] = "second";
  c_.handler = handler_a;
  c_.end_handler = end_a;
  c_.state = 5;
  yxasync_set_opaque(&c_, first, note_free);

  ASSERT_EQ(yxasync_push_handler(&c_, handler_b, 7), 1);
  EXPECT_EQ(c_.handler, handler_b);
  EXPECT_EQ(c_.opaque, nullptr);
  EXPECT_EQ(c_.opaque_free, nullptr);
  EXPECT_EQ(c_.end_handler, nullptr);
  EXPECT_EQ(c_.state, 0);
  EXPECT_TRUE(g_freed.empty());

  yxasync_set_opaque(&c_, second, note_free);
  c_.state = 99;
  ASSERT_EQ(yxasync_pop_handler(&c_), 1);
  EXPECT_EQ(c_.handler, handler_a);
  EXPECT_EQ(c_.end_handler, end_a);
  EXPECT_EQ(c_.opaque, first);
  EXPECT_EQ(c_.state, 7) << "the resume state, not the state at the push";
  EXPECT_EQ(g_freed, std::vector<std::string>{"second"});

  EXPECT_EQ(yxasync_pop_handler(&c_), -1);
  EXPECT_EQ(c_.handler, handler_a);
}

TEST_F(Detached, OpaqueIsFreedWhenReplacedButNotWhenSetAgain) {
  static char one[] = "one", two[] = "two";
  yxasync_set_opaque(&c_, one, note_free);
  yxasync_set_opaque(&c_, one, note_free);  // the same pointer again
  EXPECT_TRUE(g_freed.empty());
  yxasync_set_opaque(&c_, two, nullptr);
  EXPECT_EQ(g_freed, std::vector<std::string>{"one"});
  yxasync_set_opaque(&c_, nullptr, nullptr);
  EXPECT_EQ(g_freed, std::vector<std::string>{"one"});
}

int on_send_calls = 0;
std::string on_send_seen;
const char* on_send_at = nullptr;
void record_send(void*, const char* data, int length) {
  on_send_calls++;
  on_send_seen.assign(data, static_cast<size_t>(length));
  on_send_at = data;
}

TEST_F(Detached, TransportBindingIsReplacedAndFreed) {
  static IOFuncs* table = CreateIOFuncs(nullptr, nullptr, record_send, nullptr, nullptr);
  ASSERT_NE(table, nullptr);
  static char ctx1[] = "ctx1", ctx2[] = "ctx2";
  ASSERT_EQ(yxasync_set_transport(&c_, table, ctx1, note_free), 0);
  EXPECT_EQ(yxasync_get_transport_ctx(&c_), ctx1);
  ASSERT_EQ(yxasync_set_transport(&c_, table, ctx2, note_free), 0);
  EXPECT_EQ(g_freed, std::vector<std::string>{"ctx1"});
  EXPECT_EQ(yxasync_get_transport_ctx(&c_), ctx2);
  // Bound again to the same context: it is handed on, not freed.
  ASSERT_EQ(yxasync_set_transport(&c_, table, ctx2, note_free), 0);
  EXPECT_EQ(g_freed, std::vector<std::string>{"ctx1"});

  on_send_calls = 0;
  ASSERT_EQ(yxasync_conn_send(&c_, "hello", 5), 0);
  ASSERT_EQ(yxasync_conn_send(&c_, "world", 5), 0);
  EXPECT_EQ(on_send_calls, 2);
  EXPECT_EQ(on_send_seen, "world");
  EXPECT_EQ(on_send_at, c_.outbuf.mem + 5) << "told of the block as it lies in the buffer";

  yxasync_free_transport(&c_);
  EXPECT_EQ(yxasync_get_transport_ctx(&c_), nullptr);
  EXPECT_EQ(g_freed, (std::vector<std::string>{"ctx1", "ctx2"}));
}

// Output that is partly sent when more is queued leaves the buffer's front:
// the buffer stays at the size of what is unsent.
TEST_F(Detached, SentBytesLeaveTheFrontBeforeTheBufferGrows) {
  const std::string block(1000, 'q');
  std::string expected_unsent;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(yxasync_conn_send(&c_, block.data(), static_cast<int>(block.size())), 0);
    // A write pass sent all but 300 bytes.
    c_.out_sent = c_.out_queued - 300;
  }
  EXPECT_LE(c_.outbuf.capacity, 1300 + 1024 + 1);
  EXPECT_EQ(c_.out_queued - c_.out_sent, 300);

  // What is unsent keeps its order.
  yxasync_conn d{};
  d.max_buf = YXASYNC_MAX_BUF;
  ASSERT_EQ(yxasync_conn_send(&d, "0123456789", 10), 0);
  d.out_sent = 6;
  ASSERT_EQ(yxasync_conn_send(&d, std::string(2000, 'x').data(), 2000), 0);
  EXPECT_EQ(d.out_sent, 0);
  EXPECT_EQ(std::string(d.outbuf.mem, 4), "6789");
  EXPECT_EQ(d.out_queued, 2004);
  std::free(d.outbuf.mem);
}

// Output taken back past what is kept leaves the queue; what was sent and
// what is kept stay as they were.
TEST_F(Detached, OutputTakenBackAfterWhatIsKept) {
  ASSERT_EQ(yxasync_conn_send(&c_, "0123456789", 10), 0);
  c_.out_sent = 4;
  EXPECT_EQ(yxasync_conn_drop_output(&c_, 2), 4);
  EXPECT_EQ(c_.out_sent, 4);
  EXPECT_EQ(std::string(c_.outbuf.mem + c_.out_sent, c_.out_queued - c_.out_sent), "45");
  EXPECT_EQ(yxasync_conn_drop_output(&c_, 5), 0) << "more kept than is queued";
  EXPECT_EQ(yxasync_conn_drop_output(&c_, 0), 2);
  EXPECT_EQ(c_.out_queued, 0);
  EXPECT_EQ(c_.out_sent, 0);
  ASSERT_EQ(yxasync_conn_send(&c_, "ab", 2), 0);
  EXPECT_EQ(std::string(c_.outbuf.mem, 2), "ab");
  EXPECT_EQ(c_.out_queued, 2);
}

// A length that would take the output past the limit is refused, also while
// part of it is sent (when the front is compacted first).
TEST_F(Detached, SendBeyondTheLimitIsRefused) {
  ASSERT_EQ(yxasync_conn_send(&c_, "0123456789", 10), 0);
  c_.out_sent = 4;
  static const char big[16] = {};
  EXPECT_EQ(yxasync_conn_send(&c_, big, INT_MAX - 2), -1);
  EXPECT_EQ(yxasync_conn_send(&c_, big, YXASYNC_MAX_BUF), -1);
  EXPECT_EQ(c_.out_queued - c_.out_sent, 6);
  EXPECT_EQ(std::string(c_.outbuf.mem + c_.out_sent, 6), "456789");
}

TEST_F(Detached, BadArguments) {
  EXPECT_EQ(yxasync_conn_get(nullptr, 1), -1);
  EXPECT_EQ(yxasync_conn_get(&c_, -1), -1);
  EXPECT_EQ(c_.in_requested, 0);
  EXPECT_EQ(yxasync_conn_send(&c_, nullptr, 3), -1);
  EXPECT_EQ(yxasync_conn_send(&c_, "x", -1), -1);
  EXPECT_EQ(yxasync_set_flags(nullptr, YXASYNC_VOLATILE), -1);
  EXPECT_EQ(yxasync_clear_flags(nullptr, YXASYNC_VOLATILE), -1);
  EXPECT_EQ(yxasync_push_handler(nullptr, handler_a, 0), -1);
  EXPECT_EQ(yxasync_pop_handler(nullptr), -1);
  c_.closing = 1;
  EXPECT_EQ(yxasync_conn_send(&c_, "x", 1), -1);
  EXPECT_EQ(yxasync_flush(&c_, 0), -1);
  c_.closing = 0;
  EXPECT_EQ(yxasync_set_err_str(&c_, "first"), 0);
  EXPECT_EQ(yxasync_set_err_str(&c_, "second"), 0);
  EXPECT_STREQ(c_.err_str, "second");
  std::free(c_.err_str);
  c_.err_str = nullptr;
}

TEST(AddressText, DottedInABufferOfTheThread) {
  const char* a = yxasync_ip_str(htonl(INADDR_LOOPBACK));
  EXPECT_STREQ(a, "127.0.0.1");
  EXPECT_EQ(yxasync_ip_str(htonl(0x01020304u)), a);
  EXPECT_STREQ(a, "1.2.3.4");
}

}  // namespace
