// Connections against a python peer on loopback: exact-length and line
// reads, buffered writes through a transport, the handler loop's limits,
// time-outs on a fake clock, the end of a connection, and connect failures.

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/event/tevent_internal.h"
#include "foundation/event/yxasync.h"
#include "foundation/os/yxsock.h"
#include "tests/foundation/event/event_fixture.h"
#include "tests/foundation/event/yxasync_support.h"
#include "platform/sync/sync.h"
#include "tests/support/fake_clock.h"

using yxtest::Peer;
using yxtest::Scene;

namespace {

std::string sha1_hex(const std::string& bytes) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string hex;
  char two[3];
  for (unsigned char b : md) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// A fake clock on the default environment for one test.
class ClockedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yxtest::winsock();
    T_env_set_clock(T_env_default(), clock_.clock());
  }
  void TearDown() override { T_env_set_clock(T_env_default(), nullptr); }
  qtest::FakeClock clock_;
};

// Advances the default environment's fake clock from a 0 ms timer, so that
// the loop sees the new time in its next pass.
struct Advance {
  qtest::FakeClock* clock;
  double ms;
};
int advance_cb(void* p) {
  Advance* a = static_cast<Advance*>(p);
  a->clock->advance(a->ms);
  return 0;
}

// ---- Exact-length reads ----------------------------------------------------

struct ReadCase {
  const char* name;
  bool partial;
  bool mux;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ExactReads : public ::testing::TestWithParam<ReadCase> {};

// The peer sends "abc", "def", "gh" apart; with the partial flag it waits for
// one byte of acknowledgement after each, so that every segment is one read.
TEST_P(ExactReads, EightBytesInThreeSegments) {
  const ReadCase& rc = GetParam();
  std::vector<std::string> steps{"script", "send:616263"};
  steps.push_back(rc.partial ? "wait:1" : "sleep:30");
  steps.push_back("send:646566");
  steps.push_back(rc.partial ? "wait:1" : "sleep:30");
  steps.push_back("send:6768");
  Peer peer(steps);
  ASSERT_NE(peer.port(), 0);

  Scene s;
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int length) {
    if (e == Scene::CONNECTED) {
      if (rc.partial) yxasync_set_flags(c, YXASYNC_PARTIAL);
      yxasync_set_flags(c, YXASYNC_VOLATILE);
      return yxasync_conn_get(c, 8) == 0 ? 1 : -1;
    }
    if (e == Scene::READ) {
      if (length == 8) return 0;  // done: close
      const char ack = 'k';
      return yxasync_conn_send(c, &ack, 1) == 0 ? 1 : -1;
    }
    return 1;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port(), YXASYNC_PORT_ANY, 0, rc.mux), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));

  EXPECT_EQ(s.connected, 1);
  EXPECT_EQ(s.ends, 1);
  if (rc.partial) {
    ASSERT_EQ(s.data.size(), 3u);
    EXPECT_EQ(s.data[0], "abc");
    EXPECT_EQ(s.data[1], "abcdef");
    EXPECT_EQ(s.data[2], "abcdefgh");
  } else {
    ASSERT_EQ(s.data.size(), 1u);
    EXPECT_EQ(s.data[0], "abcdefgh");
  }
  EXPECT_EQ(peer.line().rfind("PEER 127.0.0.1 ", 0), 0u);
  EXPECT_EQ(peer.line(), "EOF 0");
}

INSTANTIATE_TEST_SUITE_P(Modes, ExactReads,
                         ::testing::Values(ReadCase{"whole_mux", false, true}, ReadCase{"whole_select", false, false},
                                           ReadCase{"partial_mux", true, true},
                                           ReadCase{"partial_select", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request lowered below the bytes already held is answered from them at
// once; no read is made with a negative length (which would let the peer's
// next 4096 bytes land past the buffer).
TEST(Requests, LoweredBelowTheBytesHeldIsDeliveredFromThem) {
  Peer peer({"script", "send:30313233343536373839", "wait:1", "fill:4096:41"});
  ASSERT_NE(peer.port(), 0);
  Scene s;
  s.on_event = [](Scene& sc, yxasync_conn* c, Scene::Event e, char*, int length) {
    if (e == Scene::CONNECTED) {
      yxasync_set_flags(c, YXASYNC_PARTIAL | YXASYNC_VOLATILE);
      return yxasync_conn_get(c, 16) == 0 ? 1 : -1;
    }
    if (e != Scene::READ) return 1;
    if (sc.reads == 1) {
      EXPECT_EQ(length, 10);
      const char ack = 'k';
      yxasync_conn_send(c, &ack, 1);
      return yxasync_conn_get(c, 4) == 0 ? 1 : -1;  // below the 10 held
    }
    if (sc.reads == 2) {
      yxasync_clear_flags(c, YXASYNC_PARTIAL);
      return yxasync_conn_get(c, 4096) == 0 ? 1 : -1;
    }
    return 0;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  ASSERT_EQ(s.data.size(), 3u);
  EXPECT_EQ(s.data[0], "0123456789");
  EXPECT_EQ(s.data[1], "0123456789");
  EXPECT_EQ(s.data[2], std::string(4096, 'A'));
}

// A kept request keeps its bytes: a longer request then continues after
// them, and the handler is not called again for a request it already had.
TEST(Requests, KeptRequestGrowsOverTheBytesKept) {
  Peer peer({"script", "send:61626364", "wait:1", "send:65666768"});
  ASSERT_NE(peer.port(), 0);
  Scene s;
  s.on_event = [](Scene& sc, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e == Scene::CONNECTED) {
      yxasync_set_flags(c, YXASYNC_KEEP_REQUEST | YXASYNC_VOLATILE);
      return yxasync_conn_get(c, 4) == 0 ? 1 : -1;
    }
    if (e != Scene::READ) return 1;
    if (sc.reads == 1) {
      yxasync_conn_send(c, "k", 1);
      return yxasync_conn_get(c, 8) == 0 ? 1 : -1;
    }
    return 0;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  EXPECT_EQ(s.data, (std::vector<std::string>{"abcd", "abcdefgh"}));
}

// A kept request that was served, with more bytes waiting on the socket:
// the connection has nothing to read until its owner asks for more, so the
// loop must not be handed the socket's readiness round after round. A probe
// socket made readable at the handler's call shows the next round's ready
// set; a later, longer request then gets the waiting bytes.
struct KeptProbe {
  qtest::SocketPair pair;
  yxasync_conn* conn = nullptr;
  bool probed = false;
  bool conn_in_ready_set = false;
};

int kept_probe(T_socket s, void* arg) {
  auto* k = static_cast<KeptProbe*>(arg);
  T_event_del_in(s);
  k->probed = true;
  T_env* env = T_env_default();
  k->conn_in_ready_set = plat::sock::fd_set_contains(k->conn->sock, &env->snapshots[T_EVENT_IN]);
  yxasync_conn_get(k->conn, 8);
  yxasync_update_events(k->conn);
  return 0;
}

TEST(Requests, ServedKeptRequestDoesNotKeepTheSocketReady) {
  Peer peer({"script", "send:6162636465666768"});
  ASSERT_NE(peer.port(), 0);
  KeptProbe probe;
  Scene s;
  s.on_event = [&](Scene& sc, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e == Scene::CONNECTED) {
      yxasync_set_flags(c, YXASYNC_KEEP_REQUEST | YXASYNC_VOLATILE);
      return yxasync_conn_get(c, 4) == 0 ? 1 : -1;
    }
    if (e != Scene::READ) return 1;
    if (sc.reads == 1) {
      probe.conn = c;
      probe.pair.feed();
      return T_event_set_in(probe.pair.a, kept_probe, &probe) == 0 ? 1 : -1;
    }
    return 0;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port(), YXASYNC_PORT_ANY, 0, /*mux=*/false), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  ASSERT_TRUE(probe.probed);
  EXPECT_FALSE(probe.conn_in_ready_set) << "the loop keeps being handed a socket nobody reads";
  EXPECT_EQ(s.data, (std::vector<std::string>{"abcd", "abcdefgh"}));
}

// Above the buffer limit a request ends the connection; the limit itself is
// accepted.
TEST(Requests, AboveTheBufferLimitEndsTheConnection) {
  Peer peer({"hold"});
  Scene s;
  int limit = 0;
  int at_limit = -2, above = -2;
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e != Scene::CONNECTED) return 1;
    yxasync_get_max_buf(c, &limit);
    at_limit = yxasync_conn_get(c, limit);
    above = yxasync_conn_get(c, limit + 1);
    return 1;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  EXPECT_EQ(limit, YXASYNC_MAX_BUF);
  EXPECT_EQ(at_limit, 0);
  EXPECT_EQ(above, -1);
  EXPECT_EQ(s.ends, 1);
  EXPECT_EQ(s.reads, 0);
}

// ---- Line mode ---------------------------------------------------------------

// Input from a script of reads; it reports pending input until a read past
// its end, which returns 0 (the peer closed). Select never sees these bytes:
// every read comes through the pending path.
struct Script {
  std::vector<std::string> chunks;
  size_t at = 0;
  size_t offset = 0;
  bool ended = false;
};
int script_read(void* ctx, char* buffer, int length) {
  Script* s = static_cast<Script*>(ctx);
  if (s->at >= s->chunks.size()) {
    s->ended = true;
    return 0;
  }
  const std::string& chunk = s->chunks[s->at];
  size_t n = std::min(static_cast<size_t>(length), chunk.size() - s->offset);
  std::memcpy(buffer, chunk.data() + s->offset, n);
  s->offset += n;
  if (s->offset == chunk.size()) {
    s->at++;
    s->offset = 0;
  }
  return static_cast<int>(n);
}
int script_pending(void* ctx) { return !static_cast<Script*>(ctx)->ended; }

IOFuncs* script_table() {
  static IOFuncs* table = CreateIOFuncs(script_read, nullptr, nullptr, nullptr, script_pending);
  return table;
}

struct LineCase {
  const char* name;
  std::vector<std::string> chunks;
  unsigned flags;
  int request;
  bool cancel_after_first;
  std::vector<std::string> lines;
  int result = 1;  // the handler's result for a line
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineMode : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineMode, Lines) {
  const LineCase& lc = GetParam();
  Peer peer({"hold"});
  ASSERT_NE(peer.port(), 0);
  Script script{lc.chunks};
  int unterminated = 0;
  Scene s;
  s.on_event = [&](Scene& sc, yxasync_conn* c, Scene::Event e, char* data, int length) {
    if (e == Scene::CONNECTED) {
      yxasync_set_transport(c, script_table(), &script, nullptr);
      yxasync_set_flags(c, YXASYNC_LINEMODE | YXASYNC_VOLATILE | lc.flags);
      return yxasync_conn_get(c, lc.request) == 0 ? 1 : -1;
    }
    if (e != Scene::READ) return 1;
    if (data[length] != '\0') unterminated++;
    // Closed after the last expected line; a handler with another result
    // runs until the script's end closes the connection.
    if (lc.result == 1 && sc.data.size() >= lc.lines.size()) return 0;
    if (lc.cancel_after_first) {
      yxasync_conn_cancel_get(c);
      return lc.result;
    }
    return yxasync_conn_get(c, lc.request) == 0 ? lc.result : -1;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  std::vector<std::string> got;
  for (const std::string& line : s.data) got.push_back(yxtest::printable(line));
  std::vector<std::string> want;
  for (const std::string& line : lc.lines) want.push_back(yxtest::printable(line));
  EXPECT_EQ(got, want);
  EXPECT_EQ(unterminated, 0);
  EXPECT_EQ(s.ends, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineMode,
    ::testing::Values(
        // Lines are handed over once the request is complete (or after
        // every read with the partial flag).
        LineCase{"crlf_kept", {"a\r\nb\n"}, 0, 5, false, {"a", "", "b"}},
        LineCase{"crlf_stripped", {"a\r\nb\n"}, YXASYNC_STRIP_CR, 5, false, {"a", "b"}},
        LineCase{"lone_cr", {"a\rb\n"}, 0, 4, false, {"a\rb"}},
        LineCase{"nul_ends", {std::string("x\0y\n", 4)}, 0, 4, false, {"x", "y"}},
        LineCase{"across_reads", {"ab", "c\n"}, 0, 4, false, {"abc"}},
        LineCase{"cr_at_read_end", {"a\r", "\nb\n"}, 0, 5, false, {"a", "", "b"}},
        LineCase{"cr_at_read_end_stripped", {"a\r", "\nb\n"}, YXASYNC_STRIP_CR, 5, false, {"a", "b"}},
        LineCase{"partial_flag", {"a\r", "\nb\n"}, YXASYNC_PARTIAL, 64, false, {"a", "", "b"}},
        // Whole lines short of the request wait for it; the peer's close
        // ends the connection first.
        LineCase{"request_not_complete", {"a\nb\n"}, 0, 64, false, {}},
        LineCase{"exactly_full", {"abc\n"}, 0, 4, false, {"abc"}},
        // A full buffer without a terminator is handed over whole,
        // terminated after its last byte.
        LineCase{"full_buffer", {"abcdefg\n"}, 0, 4, false, {"abcd", "efg"}},
        LineCase{"full_buffer_kept", {"abcdefg\n"}, YXASYNC_KEEP_REQUEST, 4, false, {"abcd", "efg"}},
        // A request completed after a whole line keeps the start of the next
        // one, which the next request completes.
        LineCase{"rest_of_request_kept", {"ab\ncd\nef"}, 0, 4, false, {"ab", "cd"}},
        LineCase{"rest_completed_by_next_chunk", {"ab\nc", "d\ne"}, 0, 4, false, {"ab", "cd"}},
        // Nothing requested after a line: the rest comes as a partial line,
        // its last byte kept.
        LineCase{"rest_without_request", {"one\ntwo"}, 0, 7, true, {"one", "two"}},
        // Only a result of 1 takes the next line at once; the rest waits for
        // the next request to complete.
        LineCase{"result_above_one_takes_one_line", {"a\nb\n"}, 0, 4, false, {"a"}, 2},
        LineCase{"result_above_one_rest_later", {"a\nb\n", "cd"}, 0, 4, false, {"a", "b"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Writes --------------------------------------------------------------------

// A transport that writes to the socket and counts every write.
struct Counter {
  T_socket sock;
  std::vector<int> offered;
  long long written = 0;
};
int counting_write(void* ctx, char* buffer, int length) {
  Counter* c = static_cast<Counter*>(ctx);
  c->offered.push_back(length);
  int n = SkSend(c->sock, buffer, length);
  if (n > 0) c->written += n;
  return n;
}
IOFuncs* counting_table() {
  static IOFuncs* table = CreateIOFuncs(nullptr, counting_write, nullptr, nullptr, nullptr);
  return table;
}

std::string pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return out;
}

TEST(Writes, HundredThousandBytesInBoundedWritesThenOneDrainCall) {
  Peer peer({"sink"});
  ASSERT_NE(peer.port(), 0);
  const std::string payload = pattern(100000, 3);
  Counter counter{};
  Scene s;
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e == Scene::CONNECTED) {
      counter.sock = c->sock;
      yxasync_set_transport(c, counting_table(), &counter, nullptr);
      yxasync_set_flags(c, YXASYNC_VOLATILE);
      return yxasync_conn_send(c, payload.data(), static_cast<int>(payload.size())) == 0 ? 1 : -1;
    }
    if (e == Scene::DRAINED) return 0;
    return 1;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));

  EXPECT_EQ(s.drains, 1);
  EXPECT_EQ(counter.written, 100000);
  ASSERT_GE(counter.offered.size(), 3u);
  for (int n : counter.offered) EXPECT_LE(n, YXASYNC_MAX_WRITE);
  peer.line();  // PEER
  EXPECT_EQ(peer.line(), "COUNT 100000 SHA1 " + sha1_hex(payload));
}

// Steady traffic that never lets the output drain completely: the buffer
// stays at the size of what is unsent instead of growing with all that was
// ever queued.
struct Feeder {
  yxasync_conn* conn = nullptr;
  std::string data;
  size_t queued = 0;
  int max_capacity = 0;
  int partial_drains = 0;
};
int feed_cb(void* p) {
  Feeder* f = static_cast<Feeder*>(p);
  yxasync_conn* c = f->conn;
  if (!c) return 0;
  while (f->queued < f->data.size() && c->out_queued - c->out_sent < 64 * 1024) {
    size_t n = std::min<size_t>(16 * 1024, f->data.size() - f->queued);
    if (yxasync_conn_send(c, f->data.data() + f->queued, static_cast<int>(n)) != 0) {
      ADD_FAILURE() << "yxasync_conn_send failed at " << f->queued;
      yxasync_end_conn(c);
      return 0;
    }
    f->queued += n;
    if (c->outbuf.capacity > f->max_capacity) f->max_capacity = c->outbuf.capacity;
  }
  yxasync_flush(c, 0);
  if (f->queued < f->data.size()) T_event_sched(1, feed_cb, f);
  return 0;
}

TEST(Writes, SlowReaderKeepsTheOutputBufferBounded) {
  Peer peer({"sink", "slow"});
  ASSERT_NE(peer.port(), 0);
  Feeder f;
  f.data = pattern(2 * 1024 * 1024, 11);
  Scene s;
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e == Scene::CONNECTED) {
      f.conn = c;
      yxasync_set_flags(c, YXASYNC_VOLATILE);
      SkSetSndBuf(c->sock, 16 * 1024);
      T_event_sched(0, feed_cb, &f);
      return 1;
    }
    if (e == Scene::DRAINED) {
      if (f.queued == f.data.size()) return 0;
      f.partial_drains++;
    }
    return 1;
  };
  s.on_end = [&](Scene&, yxasync_conn*) {
    T_event_desched(feed_cb, &f);
    f.conn = nullptr;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(60, [&] {
    T_event_desched(feed_cb, &f);
    yxasync_end_conn(s.conn);
  }));
  peer.line();  // PEER
  EXPECT_EQ(peer.line(), "COUNT 2097152 SHA1 " + sha1_hex(f.data));
  EXPECT_EQ(f.queued, f.data.size());
  // At most 64 KiB unsent, one more chunk, and the growth step.
  EXPECT_LE(f.max_capacity, 64 * 1024 + 16 * 1024 + 2048) << "after " << f.partial_drains << " complete drains";
}

// ---- Mux mode and a transport's own buffer ------------------------------------

// A transport that answers from bytes it already holds before it reads the
// socket (as TLS does with decrypted bytes).
struct Held {
  T_socket sock = -1;
  std::string buffer;
};
int held_read(void* ctx, char* out, int length) {
  Held* h = static_cast<Held*>(ctx);
  if (h->buffer.empty()) return SkRecv(h->sock, out, length);
  const int n = std::min(length, static_cast<int>(h->buffer.size()));
  std::memcpy(out, h->buffer.data(), static_cast<size_t>(n));
  h->buffer.erase(0, static_cast<size_t>(n));
  return n;
}
int held_pending(void* ctx) { return !static_cast<Held*>(ctx)->buffer.empty(); }

// Whether the connection's event object is signalled within `ms` (a
// watchdog bound: the platform's watcher thread records network events).
bool signalled(const T_event_rec* rec, plat::DWORD ms) {
  return plat::wait_for_single(rec->wsa_event, ms) == plat::WAIT_OBJECT_0;
}

// The read event that brings a mux-mode pass is answered from the
// transport's buffer, without a read of the socket; the bytes that arrived
// on the socket meanwhile must still be announced (a read event comes again
// only after a read of the socket). The mux callback is driven by hand so
// that the order is fixed.
TEST(MuxTransport, BytesWaitingBehindATransportsBufferAreAnnounced) {
  yxtest::winsock();
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Scene s;
  s.done_on_end = true;
  s.on_event = [](Scene& sc, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e == Scene::CONNECTED) {
      T_event_sw_abort(nullptr);  // the test drives the rest
      return yxasync_conn_get(c, 4) == 0 ? 1 : -1;
    }
    if (e != Scene::READ) return 1;
    if (sc.reads == 1) return yxasync_conn_get(c, 4) == 0 ? 1 : -1;
    return 0;
  };
  ASSERT_NE(yxtest::connect_scene(s, ntohs(addr.sin_port)), nullptr);
  yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); });
  ASSERT_EQ(s.connected, 1);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  yxasync_conn* c = s.conn;
  ASSERT_TRUE(c->mux);
  T_event_rec* rec =
      static_cast<T_event_rec*>(hash_lookup(T_env_default()->sockets, T_event_key(c->sock, T_EVENT_IN)));
  ASSERT_NE(rec, nullptr);
  T_event_WSA_object_cb(rec);  // whatever the connect left signalled

  static IOFuncs* table = CreateIOFuncs(held_read, nullptr, nullptr, nullptr, held_pending);
  Held held{c->sock, "bbbb"};
  ASSERT_EQ(yxasync_set_transport(c, table, &held, nullptr), 0);
  ASSERT_EQ(::send(server, "cccc", 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(signalled(rec, 10000)) << "no read event for the socket's bytes";
  T_event_WSA_object_cb(rec);  // answered from the transport's buffer
  ASSERT_EQ(s.data, std::vector<std::string>{"bbbb"});
  EXPECT_TRUE(signalled(rec, 10000)) << "the bytes on the socket are not announced again";
  T_event_WSA_object_cb(rec);
  EXPECT_EQ(s.data, (std::vector<std::string>{"bbbb", "cccc"}));

  if (!c->closing) yxasync_end_conn(c);
  EXPECT_TRUE(yxtest::run_loop(10, [] {}));
  EXPECT_EQ(s.ends, 1);
  ::close(server);
  ::close(listener);
}

// ---- The handler loop ------------------------------------------------------------

// A handler that neither requests input nor queues output, without
// VOLATILE, is called 101 times; then the connection ends.
TEST(HandlerLoop, NeitherRequestNorOutputEndsAfter101Calls) {
  Peer peer({"hold"});
  Scene s;
  s.on_event = [](Scene&, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e == Scene::CONNECTED) return yxasync_conn_send(c, "x", 1) == 0 ? 1 : -1;
    return 1;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  EXPECT_EQ(s.drains, 101);
  EXPECT_EQ(s.ends, 1);
  peer.line();
  EXPECT_EQ(peer.line(), "EOF 1");
}

// ---- Ending ------------------------------------------------------------------------

struct Order {
  std::vector<std::string> events;
};
Order* g_order = nullptr;
void note_free(void* p) { g_order->events.push_back(std::string("free ") + static_cast<const char*>(p)); }
void end_a(yxasync_conn* c) { g_order->events.push_back("end a state " + std::to_string(c->state)); }
void end_b(yxasync_conn* c) { g_order->events.push_back("end b state " + std::to_string(c->state)); }
void end_top(yxasync_conn* c) { g_order->events.push_back("end top state " + std::to_string(c->state)); }
int close_transport(void* ctx) {
  g_order->events.push_back("transport close");
  return SkClose(*static_cast<T_socket*>(ctx));
}
void free_transport_ctx(void*) { g_order->events.push_back("transport free"); }
int noop_handler(yxasync_conn*, void*, int) { return 1; }

// Called twice from one handler, yxasync_end_conn tears the connection down
// once, after the handler returned: the end handler, its opaque, the
// transport's close, then the stacked end handlers newest first with their
// states and opaques, then the transport's context.
TEST(Ending, TwiceFromOneHandlerTearsDownOnce) {
  Peer peer({"hold"});
  Order order;
  g_order = &order;
  static char a[] = "a", b[] = "b", top[] = "top";
  static T_socket sock;
  static IOFuncs* table = CreateIOFuncs(nullptr, nullptr, nullptr, close_transport, nullptr);
  Scene s;
  s.done_on_end = false;
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e != Scene::CONNECTED) return 1;
    sock = c->sock;
    yxasync_set_transport(c, table, &sock, free_transport_ctx);
    // The scene's own entry, then two more levels.
    c->end_handler = end_a;
    yxasync_set_opaque(c, a, note_free);
    EXPECT_EQ(yxasync_push_handler(c, noop_handler, 11), 1);
    c->end_handler = end_b;
    yxasync_set_opaque(c, b, note_free);
    EXPECT_EQ(yxasync_push_handler(c, noop_handler, 22), 1);
    c->end_handler = end_top;
    c->state = 33;
    yxasync_set_opaque(c, top, note_free);
    yxasync_end_conn(c);
    yxasync_end_conn(c);
    order.events.push_back("handler returns");
    return 1;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  // The scene's end handler is replaced: the loop ends by itself.
  T_event_sched(0, [](void*) { yxtest::loop_done(); return 0; }, nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  std::vector<std::string> want{"handler returns", "end top state 33", "free top", "transport close",
                                "end b state 22", "free b", "end a state 11", "free a", "transport free"};
  EXPECT_EQ(order.events, want);
  g_order = nullptr;
  peer.line();
  EXPECT_EQ(peer.line(), "EOF 0");
}

// ---- Time-outs on a fake clock ---------------------------------------------------------

using Timeouts = ClockedTest;

// The inactivity timer is cancelled (nothing to wait for) and armed again
// within the same second; the stalled peer must still time the connection
// out.
struct Stall {
  Scene* scene;
  Advance jump;
  double rearmed_at = 0;
};
int rearm_cb(void* p) {
  Stall* st = static_cast<Stall*>(p);
  st->rearmed_at = T_env_now(nullptr);
  yxasync_conn_get(st->scene->conn, 8);
  yxasync_update_events(st->scene->conn);
  T_event_sched(0, advance_cb, &st->jump);
  return 0;
}

TEST_F(Timeouts, StalledPeerAfterCancelAndRearmStillTimesOut) {
  Peer peer({"hold"});
  Scene s;
  Stall stall{&s, Advance{&clock_, 30001}};
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e == Scene::CONNECTED) {
      c->timeout = 30000;
      c->timeout_handler = [](yxasync_conn*, void* data, int length) {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0);
        return 0;
      };
      yxasync_set_flags(c, YXASYNC_VOLATILE);
      return yxasync_conn_send(c, "x", 1) == 0 ? 1 : -1;  // arms the timer
    }
    // Drained: nothing to wait for, so the timer is cancelled; a moment
    // later (the same second) the connection waits for input again.
    if (e == Scene::DRAINED) T_event_sched(0, rearm_cb, &stall);
    return 1;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(8, [&] { yxasync_end_conn(s.conn); })) << "the connection never timed out";
  EXPECT_EQ(s.ends, 1);
  EXPECT_EQ(s.drains, 1);
  EXPECT_GE(s.ended_at - stall.rearmed_at, 30000);
}

// A time-out handler that keeps the connection gets the next time-out one
// period later.
TEST_F(Timeouts, HandlerThatKeepsTheConnectionIsCalledAgain) {
  Peer peer({"hold"});
  Scene s;
  static std::vector<double>* calls;
  std::vector<double> at;
  calls = &at;
  static Advance* jump;
  Advance j{&clock_, 20001};
  jump = &j;
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e != Scene::CONNECTED) return 1;
    c->timeout = 20000;
    c->timeout_handler = [](yxasync_conn*, void*, int) {
      calls->push_back(T_env_now(nullptr));
      if (calls->size() == 2) return 0;
      T_event_sched(0, advance_cb, jump);
      return 1;
    };
    T_event_sched(0, advance_cb, jump);
    return yxasync_conn_get(c, 8) == 0 ? 1 : -1;
  };
  const double start = clock_.now();
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(8, [&] { yxasync_end_conn(s.conn); }));
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[0] - start, 20000);
  EXPECT_GE(at[1] - at[0], 20000);
  EXPECT_EQ(s.ends, 1);
}

// Traffic moves the inactivity timer of a connection with a long time-out
// at most once a second: input 500 ms after the timer was armed leaves it
// where it was, input 1500 ms after moves it.
struct Busy {
  qtest::FakeClock* clock;
  yxasync_conn* conn = nullptr;
  double activity_ms;  // after the connect
  double expected_ms;  // time-out after the connect
  double connected_at = 0;
  double fired_at = -1;
  int fired_before = -1;
};
Busy* g_busy = nullptr;

int busy_poke(void* p) {  // the activity: the peer is asked for one byte
  Busy* b = static_cast<Busy*>(p);
  b->clock->set(b->connected_at + b->activity_ms);
  yxasync_conn_send(b->conn, "k", 1);
  yxasync_flush(b->conn, 0);
  return 0;
}
int busy_last(void* p) {
  Busy* b = static_cast<Busy*>(p);
  b->fired_before = b->fired_at < 0 ? 0 : 1;
  b->clock->set(b->connected_at + b->expected_ms + 1);
  return 0;
}
int busy_almost(void* p) {
  Busy* b = static_cast<Busy*>(p);
  b->clock->set(b->connected_at + b->expected_ms - 1);
  T_event_sched(0, busy_last, p);
  return 0;
}

struct BusyCase {
  const char* name;
  double activity_ms;
  double expected_ms;
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyTimer : public ClockedTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyTimer, MovesAtMostOnceASecond) {
  const BusyCase& bc = GetParam();
  Peer peer({"script", "wait:1", "send:61"});
  ASSERT_NE(peer.port(), 0);
  Busy busy{&clock_, nullptr, bc.activity_ms, bc.expected_ms};
  g_busy = &busy;
  Scene s;
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int) {
    if (e == Scene::CONNECTED) {
      busy.conn = c;
      busy.connected_at = T_env_now(nullptr);
      c->timeout = 30000;
      c->timeout_handler = [](yxasync_conn*, void*, int) {
        g_busy->fired_at = T_env_now(nullptr);
        return 0;
      };
      yxasync_set_flags(c, YXASYNC_VOLATILE);
      T_event_sched(0, busy_poke, &busy);
      return yxasync_conn_get(c, 1) == 0 ? 1 : -1;
    }
    if (e == Scene::READ) {
      T_event_sched(0, busy_almost, &busy);
      return yxasync_conn_get(c, 1) == 0 ? 1 : -1;
    }
    return 1;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  EXPECT_EQ(busy.fired_before, 0) << "timed out before " << bc.expected_ms << " ms";
  EXPECT_EQ(busy.fired_at - busy.connected_at, bc.expected_ms + 1);
  g_busy = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Activity, BusyTimer,
                         ::testing::Values(BusyCase{"within_a_second", 500, 30000},
                                           BusyCase{"after_a_second", 1500, 31500}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused connect whose time-out is already due when the loop starts: the
// time-out reports the failure, and the failed connect's exception
// readiness, which follows, reports nothing more.
TEST_F(Timeouts, ConnectFailureIsReportedOnce) {
  int closed_port;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    closed_port = ntohs(sa.sin_port);
    ::close(fd);  // nothing listens there now
  }
  Scene s;
  s.done_on_end = false;
  ASSERT_NE(yxtest::connect_scene(s, static_cast<std::uint16_t>(closed_port), YXASYNC_PORT_ANY, 40000), nullptr);
  clock_.advance(40001);
  // The loop runs for half a second of real time, long enough for the
  // select thread to report the failed connect if anything still watched it.
  yxtest::run_loop_for(0.5);
  EXPECT_EQ(s.failures, 1);
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.ends, 1);
}

}  // namespace
