// The kernel message ring: records written by the driver, read through the
// control device with pending reads, cancellation, wrap-around, and a storm
// of writers against two readers.

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tests/driver/driver_fixture.h"

namespace {

namespace bytes = plat::bytes;
namespace k = plat::kernel;
using plat::DWORD;

// Writes one trap-shaped record from "the send path" (DISPATCH_LEVEL).
void* write_record(std::uint32_t tag, std::size_t data_len = 20) {
  std::uint8_t header[16] = {};
  bytes::put_le32(header + 4, 16);
  bytes::put_le32(header + 8, 12);
  bytes::put_le32(header + 12, static_cast<std::uint32_t>(data_len));
  std::uint8_t context[12] = {};
  bytes::put_le32(context, tag);
  std::vector<std::uint8_t> data(data_len, static_cast<std::uint8_t>(tag));
  k::KIRQL old;
  k::raise_irql(k::DISPATCH_LEVEL, &old);
  void* t = zqdrv_send_kmsg(KMSG_TYPE_TRAP, header, 16, context, 12, data.data(), data.size(), 1);
  k::lower_irql(old);
  return t;
}

// The records of a read: (type, body) in order.
std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> parse(const std::uint8_t* p, DWORD n) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> out;
  DWORD at = 0;
  while (at + 4 <= n) {
    std::uint32_t h = bytes::le32(p + at);
    std::uint32_t len = h & 0xFFFFFF;
    out.push_back({h >> 24, std::vector<std::uint8_t>(p + at + 4, p + at + 4 + len)});
    at += 4 + len;
  }
  EXPECT_EQ(at, n);
  return out;
}

std::uint32_t tag_of(const std::vector<std::uint8_t>& body) { return bytes::le32(body.data() + 16); }

class Ring : public qtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (IsSkipped()) return;
    load();
    add_adapter(1);
  }
};

TEST_F(Ring, NothingIsWrittenWhileTheDeviceIsClosed) {
  EXPECT_EQ(write_record(1), nullptr);
  plat::HANDLE h = open();
  EXPECT_NE(write_record(1), nullptr);
  close(h);
  wait_until([] { return GetRefCount() == 0; });
  EXPECT_EQ(write_record(1), nullptr);
}

TEST_F(Ring, PendedReadCompletesWithTheRecordThatArrives) {
  plat::HANDLE h = open();
  std::vector<std::uint8_t> buf(4096);
  plat::OVERLAPPED ov{};
  ov.hEvent = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr);
  EXPECT_FALSE(plat::read_file(h, buf.data(), buf.size(), nullptr, &ov));
  EXPECT_EQ(plat::last_error(), plat::ERROR_IO_PENDING);
  wait_until([] { return zqdrv_log_snapshot().pending; });
  // A second read while one waits is refused.
  std::vector<std::uint8_t> other(64);
  DWORD n = 0;
  EXPECT_FALSE(plat::read_file(h, other.data(), other.size(), &n, nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_ENOUGH_MEMORY);

  ASSERT_NE(write_record(7, 21), nullptr);
  EXPECT_EQ(plat::wait_for_single(ov.hEvent, plat::INFINITE), plat::WAIT_OBJECT_0);
  ASSERT_TRUE(plat::get_overlapped_result(h, &ov, &n, plat::FALSE));
  // 16 + 12 + 21 bytes, rounded up to 52.
  ASSERT_EQ(n, 4u + 52u);
  EXPECT_EQ(bytes::le32(buf.data()), 52u | KMSG_TYPE_TRAP << 24);
  auto records = parse(buf.data(), n);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(tag_of(records[0].second), 7u);
  EXPECT_EQ(records[0].second[28], 7);
  EXPECT_EQ(records[0].second[28 + 20], 7);
  EXPECT_EQ(records[0].second[28 + 21], 0);  // the rounding bytes are zero
  plat::close_handle(ov.hEvent);
}

TEST_F(Ring, AReadKeepsOneSpareByteAndTakesWholeRecords) {
  plat::HANDLE h = open();
  ASSERT_NE(write_record(1, 4), nullptr);  // body 32: 36 bytes in all
  ASSERT_NE(write_record(2, 4), nullptr);
  std::vector<std::uint8_t> buf(200);
  DWORD n = 0;
  ASSERT_TRUE(plat::read_file(h, buf.data(), 36, &n, nullptr));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(plat::read_file(h, buf.data(), 72, &n, nullptr));
  EXPECT_EQ(n, 36u);
  EXPECT_EQ(tag_of(parse(buf.data(), n).at(0).second), 1u);
  ASSERT_TRUE(plat::read_file(h, buf.data(), 200, &n, nullptr));
  EXPECT_EQ(n, 36u);
  EXPECT_EQ(tag_of(parse(buf.data(), n).at(0).second), 2u);
  // Zero-length reads and writes.
  EXPECT_FALSE(plat::read_file(h, buf.data(), 0, &n, nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(plat::write_file(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 0u);
}

TEST_F(Ring, CancelIoAndClosingEndThePendingRead) {
  plat::HANDLE h = open();
  std::vector<std::uint8_t> buf(256);
  plat::OVERLAPPED ov{};
  EXPECT_FALSE(plat::read_file(h, buf.data(), buf.size(), nullptr, &ov));
  wait_until([] { return zqdrv_log_snapshot().pending; });
  ASSERT_TRUE(plat::cancel_io(h));
  DWORD n = 0;
  EXPECT_FALSE(plat::get_overlapped_result(h, &ov, &n, plat::FALSE));
  EXPECT_EQ(plat::last_error(), plat::ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(zqdrv_log_snapshot().pending);

  // A new read is taken, and served by the next record.
  EXPECT_FALSE(plat::read_file(h, buf.data(), buf.size(), nullptr, &ov));
  wait_until([] { return zqdrv_log_snapshot().pending; });
  ASSERT_NE(write_record(3), nullptr);
  ASSERT_TRUE(plat::get_overlapped_result(h, &ov, &n, plat::TRUE));
  EXPECT_EQ(tag_of(parse(buf.data(), n).at(0).second), 3u);

  // A handle closed with a read pending: the driver cancels it before its
  // cleanup and close.
  plat::HANDLE other = open();
  EXPECT_EQ(GetRefCount(), 2);
  plat::OVERLAPPED ov2{};
  EXPECT_FALSE(plat::read_file(other, buf.data(), buf.size(), nullptr, &ov2));
  wait_until([] { return zqdrv_log_snapshot().pending; });
  close(other);
  EXPECT_EQ(ov2.Internal, plat::ERROR_OPERATION_ABORTED);
  wait_until([] { return GetRefCount() == 1; });
  EXPECT_FALSE(zqdrv_log_snapshot().pending);
}

// A small ring: a record that does not fit at the end goes to offset 0
// behind a zero header, which no read returns.
TEST_F(Ring, WrapsAroundBehindAZeroHeaderAndDropsWhenFull) {
  plat::HANDLE first_open = open();
  close(first_open);  // the ring exists from the first open on
  wait_until([] { return GetRefCount() == 0; });
  LogFree();
  zqdrv_log_bufsize = 256;
  plat::HANDLE h = open();
  std::vector<std::uint8_t> buf(1024);
  DWORD n = 0;
  // Records of 64 bytes (body 60): three fill 0..192; a fourth would pass
  // the end, and the reader still stands at 0: full.
  for (std::uint32_t t = 1; t <= 3; ++t) ASSERT_NE(write_record(t, 32), nullptr);
  EXPECT_EQ(write_record(4, 32), nullptr);
  ASSERT_TRUE(plat::read_file(h, buf.data(), buf.size(), &n, nullptr));
  EXPECT_EQ(n, 192u);
  // Now the fourth wraps to 0 behind a zero header at 192.
  ASSERT_NE(write_record(4, 32), nullptr);
  EXPECT_EQ(zqdrv_log_snapshot().last, 64u);
  ASSERT_NE(write_record(5, 32), nullptr);
  EXPECT_EQ(write_record(6, 32), nullptr);  // would reach the reader at 192
  ASSERT_TRUE(plat::read_file(h, buf.data(), buf.size(), &n, nullptr));
  auto records = parse(buf.data(), n);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(tag_of(records[0].second), 4u);
  EXPECT_EQ(tag_of(records[1].second), 5u);
  ASSERT_NE(write_record(6, 32), nullptr);  // accepted again after the read
  // Records that can never fit are refused.
  EXPECT_EQ(write_record(9, 300), nullptr);
}

TEST_F(Ring, ForkedReaderGetsTheRecordsItWaitsFor) {
  // A fresh driver after the fork (see run_child): unload the fixture's.
  driver_.DriverUnload(&driver_);
  zqdrv_reset();
  loaded_ = false;
  int rc = run_child(
      [this] {
        load();
        add_adapter(1);
      },
      [] {
        plat::HANDLE h = plat::create_device_file("\\\\.\\vnk", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
        if (h == plat::INVALID_HANDLE_VALUE) return 10;
        std::vector<std::uint8_t> buf(0x100000);
        DWORD n = 0;
        std::vector<std::uint32_t> tags;
        while (tags.size() < 3) {
          if (!plat::read_file(h, buf.data(), buf.size(), &n, nullptr)) return 11;
          for (DWORD at = 0; at < n;) {
            std::uint32_t len = bytes::le32(buf.data() + at) & 0xFFFFFF;
            tags.push_back(bytes::le32(buf.data() + at + 4 + 16));
            at += 4 + len;
          }
        }
        return tags == std::vector<std::uint32_t>{11, 12, 13} ? 0 : 12;
      },
      [] {
        wait_until([] { return zqdrv_log_snapshot().pending; });
        for (std::uint32_t t = 11; t <= 13; ++t)
          while (!write_record(t)) std::this_thread::yield();
      });
  EXPECT_EQ(rc, 0);
}

// Four writers (as four adapters on their send paths) against two readers
// on two handles: every record arrives exactly once, and each read hands
// out a writer's records in the order written.
TEST_F(Ring, StormOfWritersAgainstTwoReaders) {
  constexpr int kWriters = 4;
  constexpr std::uint32_t kPerWriter = 3000;
  constexpr std::uint32_t kStop = 0xFFFFFFFF;
  plat::HANDLE readers[2] = {open(), open()};
  std::mutex mu;
  std::vector<std::vector<bool>> seen(kWriters, std::vector<bool>(kPerWriter, false));
  std::atomic<std::uint32_t> received{0};
  std::atomic<bool> ordered{true};
  std::atomic<int> alive{2};
  std::vector<std::thread> threads;
  for (plat::HANDLE h : readers)
    threads.emplace_back([&, h] {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        DWORD n = 0;
        if (!plat::read_file(h, buf.data(), buf.size(), &n, nullptr)) {
          if (plat::last_error() == plat::ERROR_NOT_ENOUGH_MEMORY) continue;  // the other reader waits
          break;
        }
        bool stop = false;
        std::map<std::uint32_t, std::uint32_t> last;  // writer -> last sequence in this read
        std::lock_guard<std::mutex> lock(mu);
        for (DWORD at = 0; at < n;) {
          std::uint32_t len = bytes::le32(buf.data() + at) & 0xFFFFFF;
          std::uint32_t tag = bytes::le32(buf.data() + at + 4 + 16);
          at += 4 + len;
          if (tag == kStop) {
            stop = true;
            continue;
          }
          std::uint32_t w = tag >> 24, seq = tag & 0xFFFFFF;
          if (w >= kWriters || seq >= kPerWriter || seen[w][seq]) {
            ordered = false;
            continue;
          }
          if (last.count(w) && seq <= last[w]) ordered = false;
          last[w] = seq;
          seen[w][seq] = true;
          ++received;
        }
        if (stop) break;
      }
      --alive;
    });
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([w] {
      for (std::uint32_t seq = 0; seq < kPerWriter; ++seq)
        while (!write_record(std::uint32_t(w) << 24 | seq, 40)) std::this_thread::yield();
    });
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  wait_until([&] { return received.load() == kWriters * kPerWriter; });
  while (alive.load() > 0) {
    write_record(kStop);
    std::this_thread::yield();
  }
  threads[0].join();
  threads[1].join();
  EXPECT_TRUE(ordered.load());
  EXPECT_EQ(received.load(), kWriters * kPerWriter);
}

}  // namespace
