// The packet path on the service's side without the driver: splitting ring
// blocks into records, trap parsing, the forward slots, and the injection
// command's limits and block, the last against a stand-in control device.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/sock/sock.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"
#include "service/vnk/vnk_traffic.h"
#include "service/vnk/yxkmsg.h"
#include "tests/service/vnk/fake_vnk_device.h"
#include "tests/support/state_root.h"

namespace {

namespace bytes = plat::bytes;

// Holds a copy of what one callback received. The string is built from pointer and length, so zero
// bytes in a record survive and the copy stays valid after the block it came from is gone.
struct Record {
  std::string data;
  int type;
};
// Global because the callback's signature has no user pointer to carry a destination. SetUp clears
// it, so records from one test do not leak into the next.
std::vector<Record> g_records;
void collect(void* data, int length, int type) { g_records.push_back({std::string(static_cast<char*>(data), length), type}); }

// A block of ring records, 4-byte aligned.
struct Block {
  std::vector<std::uint32_t> words;
  // Takes the header word as given and does not check it against the body, so a test can claim a
  // length the body does not have. The low 24 bits hold the length and the top 8 the type.
  void add(std::uint32_t header, const std::string& body) {
    words.push_back(header);
    std::string b = body;
    // Rounds up to whole words: a 5-byte body gives (5 + 3) & ~3 = 8 bytes, so with its header the
    // record takes 12 bytes. The header still states the caller's length.
    b.resize((b.size() + 3) & ~std::size_t{3}, '\0');
    std::size_t at = words.size();
    words.resize(at + b.size() / 4);
    // The copy comes after the resize, since growing the vector may move its storage and leave an
    // earlier pointer dangling.
    std::memcpy(words.data() + at, b.data(), b.size());
  }
  void* data() { return words.data(); }
  int size() const { return static_cast<int>(words.size() * 4); }
};

class Traffic : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    g_records.clear();
    log_ = root() + "/traffic.log";
    QxSetTopic("vnk", QX_LEVEL_INFO, QX_COMMON);
    QxSetTopic("kmsg", QX_LEVEL_INFO, QX_COMMON);
    QxSetLog(log_.c_str());
    // The 0 leaves forwarding by polling switched off. The slot tests see it again as the third
    // word of the forwarder block and in the stop_polling log line.
    vnk_traffic_fwd_setup(0);
  }
  void TearDown() override {
    vnk_traffic_fwd_shutdown();
    QxSetLog(nullptr);
  }
  std::string log() { return qtest::read_file(log_); }
  // Lines logged since the last call.
  std::string new_log() {
    std::string all = log();
    // The min keeps substr from throwing if the log is shorter than at the last call; the result
    // is then an empty string.
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  std::string log_;
  std::size_t seen_ = 0;
};

// The block is 4 + 8 + 4 + 4 = 20 bytes. The second header is 0x03000004, which must come apart
// into length 4 and type 3.
TEST_F(Traffic, BlockOfTwoRecordsCallsTheCallbackTwiceAndLogsTheCount) {
  Block b;
  b.add(8 | 0u << 24, "abcdefgh");
  b.add(4 | 3u << 24, "wxyz");
  yxkmsg_registration reg{collect, 0};
  EXPECT_EQ(kmsg_handle_local(b.data(), b.size(), &reg), 0);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].data, "abcdefgh");
  EXPECT_EQ(g_records[0].type, 0);
  EXPECT_EQ(g_records[1].data, "wxyz");
  EXPECT_EQ(g_records[1].type, 3);
  EXPECT_NE(log().find("kmsg_handle_local: 2 records handled"), std::string::npos) << log();
}

// The first record is well formed in each case and still must not arrive. The splitter therefore
// has to check the whole block before it makes its first callback.
TEST_F(Traffic, MalformedBlocksDeliverNoRecord) {
  struct Case {
    const char* what;
    // This header sits at offset 12 of a 24-byte block with 8 bytes after it. So 6 fails on
    // alignment, 12 on the space left, and 0xFFFFFC is the largest 24-bit length that is a
    // multiple of 4.
    std::uint32_t second_header;  // header of the second record
    int cut;                      // bytes taken off the block's end
  };
  const Case cases[] = {
      {"length not a multiple of 4", 6, 0},
      {"length past the block", 12, 0},
      {"largest length", 0xFFFFFC, 0},
      {"header cut short", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_records.clear();
    Block b;
    b.add(8, "12345678");
    b.add(c.second_header, c.cut ? "" : "abcdefgh");
    // For the cut case the block is 5 words, 20 bytes, and passing 18 leaves half a header at
    // offset 16. The zero-length record at offset 12 comes before it, so the failure is down to
    // the two stray bytes.
    if (c.cut) b.words.push_back(0);
    yxkmsg_registration reg{collect, 0};
    EXPECT_EQ(kmsg_handle_local(b.data(), b.size() - c.cut, &reg), -1);
    EXPECT_TRUE(g_records.empty());
    // Reading just the new lines matters here: the whole log would still hold the message of an
    // earlier case and hide a missing one.
    EXPECT_NE(new_log().find("kmsg_handle_local: problem with record"), std::string::npos);
  }
  // Not aligned to 4 bytes; an empty block.
  Block b;
  b.add(4, "abcd");
  b.add(4, "efgh");
  yxkmsg_registration reg{collect, 0};
  // The length is 8 and the block has 16 bytes, so the shifted range stays inside the buffer and
  // alignment is what gets refused.
  EXPECT_EQ(kmsg_handle_local(reinterpret_cast<char*>(b.data()) + 1, 8, &reg), -1);
  EXPECT_NE(new_log().find("kmsg_handle_local: mal-aligned record"), std::string::npos);
  // A length of 0 is not an error: the call succeeds without a callback.
  EXPECT_EQ(kmsg_handle_local(b.data(), 0, &reg), 0);
  EXPECT_TRUE(g_records.empty());
}

// What a slot's handler received.
struct Seen {
  std::vector<std::string> packets;  // the bytes after the extra prefix
  std::vector<int> lengths, prefixes;
  bool prefix_writable = true;
};
void handler(void* opaque, const vnk_packet_desc* p) {
  auto* s = static_cast<Seen*>(opaque);
  // The length passed to a handler counts prefix and packet together, so the packet's own size is
  // the difference. With length 42 and prefix 20 the packet is 22 bytes.
  s->packets.emplace_back(p->start + p->extra_prefix, p->length - p->extra_prefix);
  s->lengths.push_back(p->length);
  s->prefixes.push_back(p->extra_prefix);
  // Runs after the packet was copied out and overwrites the prefix bytes in the caller's record. A
  // test that wants a clean record has to build it again.
  std::memset(p->start, 0xEE, p->extra_prefix);  // where the tunnel puts its header
}

// A trap record's body: header, forward context, data (prefix + packet),
// then `pad` bytes.
std::string trap(std::uint32_t id, std::uint32_t cxt_len, std::uint32_t data_len, std::int32_t slot, int prefix,
                 const std::string& packet, int pad) {
  // 16 bytes of header and 12 of forward context are laid down whatever lengths the arguments
  // claim. Tests can thus state a false length while the real bytes stay known.
  std::string r(16 + 12, '\0');
  bytes::put_le32(&r[0], id);
  bytes::put_le32(&r[4], 16);
  bytes::put_le32(&r[8], cxt_len);
  bytes::put_le32(&r[12], data_len);
  // The cast keeps the bit pattern, so slot -1 is stored as 0xFFFFFFFF and has to be read back as
  // a signed number to appear as -1 in the log.
  bytes::put_le32(&r[16], static_cast<std::uint32_t>(slot));
  bytes::put_le32(&r[20], static_cast<std::uint32_t>(prefix));
  // The data length is stored twice, at offset 12 in the trap header and here in the forward
  // context, and both copies come from the same argument.
  bytes::put_le32(&r[24], data_len);
  r += std::string(prefix, '\0') + packet + std::string(pad, '\0');
  return r;
}

// The packet is 22 bytes, so d is 42 and an exact record is 16 + 12 + 42 = 70 bytes. Lengths 70 to
// 73 are forwarded with the padding left out of the packet, and 69 is refused.
TEST_F(Traffic, TrapRecordsOfExactAndRoundedLengthAreForwardedShorterOnesRefused) {
  Seen seen;
  int slot = vnk_traffic_fwd_create_cxt(handler, &seen, 20);
  ASSERT_EQ(slot, 1);
  const std::string packet = "\x45payload-of-the-packet";
  const std::uint32_t d = 20 + static_cast<std::uint32_t>(packet.size());
  for (int pad : {0, 1, 2, 3}) {
    // Built anew in each round because the handler has overwritten the prefix of the previous
    // record.
    std::string r = trap(0, 12, d, slot, 20, packet, pad);
    vnk_trap(r.data(), static_cast<int>(r.size()), 0);
  }
  ASSERT_EQ(seen.packets.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen.packets[i], packet);
    EXPECT_EQ(seen.lengths[i], static_cast<int>(d));
    EXPECT_EQ(seen.prefixes[i], 20);
  }
  std::string r = trap(0, 12, d, slot, 20, packet, 0);
  // The missing byte is still in the buffer; just the stated length is one short. The refusal must
  // come from comparing lengths.
  vnk_trap(r.data(), static_cast<int>(r.size()) - 1, 0);
  EXPECT_EQ(seen.packets.size(), 4u);
  EXPECT_NE(log().find("vnk_trap: length mismatch " + std::to_string(r.size() - 1) + " != 16 + 12 + " +
                       std::to_string(d)),
            std::string::npos)
      << log();
}

TEST_F(Traffic, BadTrapRecordsAreDroppedWithALogLine) {
  Seen seen;
  int slot = vnk_traffic_fwd_create_cxt(handler, &seen, 8);
  ASSERT_GT(slot, 0);
  struct Case {
    const char* what;
    std::string record;
    // With -1 the record's own size is passed, which makes the stated and the real length agree.
    int length;  // -1: the record's size
    const char* line;
  };
  const std::string p = "\x45packet!";
  // Lengths whose 32-bit sum wraps to a small number: 16 + 12 + 0xFFFFFFF8
  // is 20 in 32 bits, which the 36-byte record would "contain".
  std::string wraps = trap(0, 12, 0xFFFFFFF8u, slot, 0, "", 8);
  // Here the context length does the wrapping: 16 + 0xFFFFFFF0 is 0 in 32 bits, and adding 4 gives
  // 4, which would seem to fit the 32-byte record.
  std::string wraps_cxt = trap(0, 0xFFFFFFF0u, 4, slot, 0, "abcd", 0);
  // Each row is meant to pass the checks before the one it names. In the last row the record has
  // 36 bytes and claims 16 + 12 + 4 = 32, so the length check lets it through and the 8-byte
  // prefix is what fails against 4 bytes of data.
  const Case cases[] = {
      {"shorter than the header", std::string(15, '\0'), -1, "vnk_trap: trap buffer to short for header (15 <16)"},
      {"data length sum wraps", wraps, -1, "vnk_trap: length mismatch"},
      {"context length sum wraps", wraps_cxt, -1, "vnk_trap: length mismatch"},
      {"unknown trap", trap(7, 12, 8 + 8, slot, 8, p, 0), -1, "vnk_trap: recevied unknown trap 7"},
      {"context length 8", trap(0, 8, 8 + 8, slot, 8, p, 0), -1, "vnk_trap: - wrong header length 8 != 12"},
      {"free slot", trap(0, 12, 16, 5, 8, p, 0), -1, "vnk_traffic_fwd_do : failed to obtain context for id 5"},
      {"negative slot", trap(0, 12, 16, -1, 8, p, 0), -1, "failed to obtain context for id -1"},
      {"slot 10", trap(0, 12, 16, 10, 8, p, 0), -1, "failed to obtain context for id 10"},
      {"prefix beyond the data", trap(0, 12, 4, slot, 8, "", 0), -1, "extra prefix 8 does not fit the 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A private copy, because vnk_trap gets a writable pointer and a handler may write into the
    // prefix, while the table is const.
    std::string r = c.record;
    vnk_trap(r.data(), c.length < 0 ? static_cast<int>(r.size()) : c.length, 0);
    EXPECT_TRUE(seen.packets.empty());
    std::string fresh = new_log();
    EXPECT_NE(fresh.find(c.line), std::string::npos) << fresh;
  }
  // The reader goes on: a good record after them is forwarded.
  std::string good = trap(0, 12, 16, slot, 8, p, 0);
  vnk_trap(good.data(), static_cast<int>(good.size()), 0);
  EXPECT_EQ(seen.packets, std::vector<std::string>{p});
}

// Slots are handed out from the lowest free number, starting at 1, so nine calls use them up and
// the tenth returns -1. Each call passes a different prefix, 0 to 8, which makes the later prefix
// of 20 in slot 4 recognisable as new.
TEST_F(Traffic, SlotsOneToNineThenNoOpenSlots) {
  Seen seen;
  std::vector<int> got;
  for (int i = 0; i < 9; ++i) got.push_back(vnk_traffic_fwd_create_cxt(handler, &seen, i));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(vnk_traffic_fwd_create_cxt(handler, &seen, 20), -1);
  EXPECT_NE(log().find("vnk_traffic_fwd_create_cxt : no open slots"), std::string::npos);
  // A released slot is handed out again; its forwarder block carries the
  // new extra prefix and the polling switch (0) as backlog flag.
  vnk_traffic_fwd_release_cxt(4);
  EXPECT_NE(log().find("vnk_traffic_fwd_release_cxt : released slot 4"), std::string::npos);
  EXPECT_EQ(vnk_traffic_fwd_create_cxt(handler, &seen, 20), 4);
  std::uint8_t block[12];
  // The fill pattern shows that the third word was written: without it, a block that happened to
  // hold zeros would pass the check for 0.
  std::memset(block, 0xAA, sizeof block);
  ASSERT_EQ(vnk_traffic_fwd_init_data(4, block), 0);
  EXPECT_EQ(bytes::le32(block), 4u);
  EXPECT_EQ(bytes::le32(block + 4), 20u);
  EXPECT_EQ(bytes::le32(block + 8), 0u);
  vnk_traffic_fwd_stop_polling(4);
  EXPECT_NE(log().find("vnk_traffic_fwd_stop_polling : forward via polling is disabled"), std::string::npos);
}

TEST_F(Traffic, SlotNumbersOutsideZeroToNineAreRefusedEverywhere) {
  Seen seen;
  ASSERT_EQ(vnk_traffic_fwd_create_cxt(handler, &seen, 20), 1);
  // Covers both neighbours of the valid range and both ends of int. The smallest int is written as
  // a subtraction because 2147483648 does not fit an int literal.
  for (int bad : {-1, -2147483647 - 1, 10, 2147483647}) {
    SCOPED_TRACE(bad);
    vnk_traffic_fwd_release_cxt(bad);
    EXPECT_NE(new_log().find("vnk_traffic_fwd_release_cxt : invalid handle to cxt (" + std::to_string(bad) + ")"),
              std::string::npos);
    std::uint8_t block[12] = {};
    EXPECT_EQ(vnk_traffic_fwd_init_data(bad, block), -1);
    EXPECT_NE(new_log().find("vnk_traffic_fwd_init_data: invalid handle (" + std::to_string(bad) + ")"),
              std::string::npos);
    std::uint8_t cxt[12] = {};
    // The handle is placed in the context as the driver would send it, so the forward path is
    // tested with the same bad number as the two calls above.
    bytes::put_le32(cxt, static_cast<std::uint32_t>(bad));
    char data[28] = {};
    vnk_traffic_fwd_do(cxt, data, sizeof data);
    EXPECT_NE(new_log().find("failed to obtain context for id " + std::to_string(bad)), std::string::npos);
  }
  EXPECT_TRUE(seen.packets.empty());
  // Slot 1 is untouched by all of it.
  std::uint8_t cxt[12] = {};
  bytes::put_le32(cxt, 1);
  // The context says prefix 20 and the data has 24 bytes, so the handler gets a 4-byte packet that
  // starts with the 0x45 at data[20].
  bytes::put_le32(cxt + 4, 20);
  char data[24] = {};
  data[20] = 0x45;
  vnk_traffic_fwd_do(cxt, data, sizeof data);
  ASSERT_EQ(seen.packets.size(), 1u);
  // A slot whose opaque is null gets nothing (the handler is not called).
  ASSERT_EQ(vnk_traffic_fwd_create_cxt(handler, nullptr, 20), 2);
  bytes::put_le32(cxt, 2);
  vnk_traffic_fwd_do(cxt, data, sizeof data);
  // The count stays at 1, the packet that slot 1 got before.
  EXPECT_EQ(seen.packets.size(), 1u);
}

// The stand-in device answers NIC commands: it records the block (read
// through its address, as the driver copies it in) and writes `reply`.
struct NicRecorder {
  int reply = 0;
  std::uint8_t result = 0;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::uint32_t> codes;
  bool handle(const plat::devwire::Request& r, std::string* out, std::uint32_t*) {
    // Noted before the code is examined, so codes also lists requests that are not NIC commands.
    codes.push_back(r.code);
    *out = std::string(r.input);
    (*out)[0] = static_cast<char>(result);
    // Compares the low 16 bits because the sent code also carries a length in its upper part. The
    // input must hold at least 9 bytes, one leading byte and the 8-byte address of the block.
    if ((r.code & 0xFFFF) == (VNK_IOCTL_NIC_CMD & 0xFFFF) && r.input.size() >= 9) {
      auto* block = reinterpret_cast<std::uint8_t*>(
          static_cast<std::uintptr_t>(bytes::le64(reinterpret_cast<const std::uint8_t*>(r.input.data()) + 1)));
      // The snapshot is taken before the reply is written below, so a test can see what the caller
      // had put in the reply field.
      blocks.emplace_back(block, block + VNK_NIC_CMD_SIZE);
      bytes::put_le32(block + VNK_NIC_REPLY, static_cast<std::uint32_t>(reply));
    }
    return true;
  }
};

TEST_F(Traffic, InjectionSendsOneCommandUpTo65536BytesAndRefusesMoreWithoutARequest) {
  NicRecorder rec;
  qtest::FakeVnkDevice dev(root(), "vnk", [&](const plat::devwire::Request& r, std::string* out, std::uint32_t* st) {
    return rec.handle(r, out, st);
  });
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
  std::uint8_t id[20];
  vnk_adapter_id_by_name("VNK3", id);
  // One byte more than the limit, so the same buffer really covers both the refused length and the
  // largest accepted one.
  std::vector<std::uint8_t> packet(65537, 0x45);
  int before = dev.requests();
  EXPECT_EQ(vnk_traffic_fwd_inject_pkt(id, packet.data(), 65537), -1);
  EXPECT_EQ(vnk_traffic_fwd_inject_pkt(id, packet.data(), -1), -1);
  // An unchanged count shows that the length check comes before any contact with the device.
  EXPECT_EQ(dev.requests(), before);
  EXPECT_NE(log().find("vnk_traffic_fwd_inject_pkt: illegal packet length (len = 65537)"), std::string::npos);
  EXPECT_NE(log().find("vnk_traffic_fwd_inject_pkt: illegal packet length (len = -1)"), std::string::npos);

  EXPECT_EQ(vnk_traffic_fwd_inject_pkt(id, packet.data(), 65536), 0);
  EXPECT_EQ(dev.requests(), before + 1);
  ASSERT_EQ(rec.blocks.size(), 1u);
  const std::vector<std::uint8_t>& b = rec.blocks[0];
  EXPECT_EQ(std::memcmp(b.data(), id, 20), 0);
  EXPECT_EQ(bytes::le32(b.data() + VNK_NIC_CMD), 3u);
  EXPECT_EQ(bytes::le32(b.data() + VNK_NIC_LEN), 65536u);
  // The block carries the packet's address and not its bytes, so the packet must stay in place
  // until the command has been answered.
  EXPECT_EQ(bytes::le64(b.data() + VNK_NIC_PTR), reinterpret_cast<std::uintptr_t>(packet.data()));
  EXPECT_EQ(bytes::le32(b.data() + VNK_NIC_REPLY), 0xFFFFFFFFu);  // reply -1 until the driver answers
  EXPECT_EQ(rec.codes[0], vnk_code_with_length(VNK_IOCTL_NIC_CMD, 8 + 16));  // signed

  // The driver's reply below 0, or a failed request, fails the injection.
  rec.reply = -1;
  EXPECT_EQ(vnk_traffic_fwd_inject_pkt(id, packet.data(), 60), -1);
  EXPECT_NE(log().find("vnk_traffic_fwd_inject_pkt: kernel failed to complete our command"), std::string::npos);
  // Reset first, so that the non-zero result byte is the one cause of the next failure, which has
  // its own log line.
  rec.reply = 0;
  rec.result = 22;
  EXPECT_EQ(vnk_traffic_fwd_inject_pkt(id, packet.data(), 60), -1);
  EXPECT_NE(log().find("vnk_traffic_fwd_inject_pkt: failed to send nic command to kernel"), std::string::npos);
  vnk::priv_zqclose();
}

// The reader on a device handle through the loop: the ring size is asked
// once, every block is split on the loop thread, a malformed block is
// dropped whole and the next one is read as usual.
struct RingFeed {
  std::vector<std::string> blocks;
  std::size_t next = 0;
  std::vector<std::uint32_t> read_lengths;
  std::uint32_t size_asked = 0;
  bool handle(const plat::devwire::Request& r, std::string* out, std::uint32_t*) {
    if (r.operation == plat::devwire::kOpIoctl) {
      size_asked = r.code;
      *out = std::string(5, '\0');
      // The answer is one result byte, 0 for success, followed by the ring size as a little-endian
      // 32-bit number.
      bytes::put_le32(&(*out)[1], 4096);
      return true;
    }
    // Recorded before the check for an empty feed, so a read that is left pending is counted too.
    read_lengths.push_back(r.output_length);
    if (next == blocks.size()) return false;  // pends, as an empty ring does
    *out = blocks[next++];
    return true;
  }
};

// The callback has no user pointer, so it finds the loop to stop and the record count to wait for
// here. Both must be set before the loop runs.
T_env* g_env = nullptr;
std::size_t g_want = 0;
void collect_then_stop(void* data, int length, int type) {
  collect(data, length, type);
  // Stops the loop at the wanted count. If a record went missing, the count would not be reached
  // and the loop would not be stopped from here.
  if (g_records.size() == g_want) T_event_sw_abort(g_env);
}

TEST_F(Traffic, ReaderSplitsBlocksOnTheLoopAndGoesOnAfterAMalformedOne) {
  RingFeed feed;
  Block good1, bad, good2;
  good1.add(4, "rec1");
  good1.add(8, "record-2");
  // A valid record stands in front of the malformed one on purpose: neither may be delivered. The
  // bad header is at offset 8 of 16 bytes with length 5, which is what the log text (5 8/16)
  // reports.
  bad.add(4, "lost");
  bad.add(5, "lost");
  good2.add(4, "rec3");
  for (Block* b : {&good1, &bad, &good2})
    feed.blocks.emplace_back(reinterpret_cast<const char*>(b->words.data()), b->size());
  qtest::FakeVnkDevice dev(root(), "vnk", [&](const plat::devwire::Request& r, std::string* out, std::uint32_t* st) {
    return feed.handle(r, out, st);
  });
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
  zqdev* d = vnk_dev_kmsg();
  // Not open: refused.
  EXPECT_EQ(yxkmsg_init(nullptr, d, collect), -1);
  EXPECT_NE(log().find("yxkmsg_init: invalid file descriptor (0)"), std::string::npos);
  ASSERT_EQ(zqdev_open(d), 0);
  plat::sock::WSADATA wsa;
  ASSERT_EQ(plat::sock::sockets_startup(0x0101, &wsa), 0);
  // The event environment is created after the sockets are started and destroyed before they are
  // cleaned up; the device is closed last.
  g_env = yxd_env_new();
  ASSERT_NE(g_env, nullptr);
  g_want = 3;
  ASSERT_EQ(yxkmsg_init(g_env, d, collect_then_stop), 0);
  // Checked before the loop runs, so the size must have been asked for within yxkmsg_init.
  EXPECT_EQ(feed.size_asked, ZQDRV_IOCTL_GET_KMSG_BUFSIZE);
  EXPECT_EQ(T_event_env_mainloop(g_env), 0);
  yxd_env_destroy(g_env);
  g_env = nullptr;
  plat::sock::sockets_cleanup();
  ASSERT_EQ(g_records.size(), 3u);
  EXPECT_EQ(g_records[0].data, "rec1");
  EXPECT_EQ(g_records[1].data, "record-2");
  EXPECT_EQ(g_records[2].data, "rec3");
  // At least three and not exactly three, since one more read may already be waiting when the
  // third record stops the loop.
  EXPECT_GE(feed.read_lengths.size(), 3u);
  for (std::uint32_t n : feed.read_lengths) EXPECT_EQ(n, 4096u);  // each read asks for the ring's size
  EXPECT_NE(log().find("yxkmsg_init: initialized on fd"), std::string::npos);
  EXPECT_NE(log().find("buffer size 4096 bytes"), std::string::npos);
  EXPECT_NE(log().find("kmsg_handle_local: problem with record (5 8/16)"), std::string::npos) << log();
  zqdev_close(d);
}

}  // namespace
