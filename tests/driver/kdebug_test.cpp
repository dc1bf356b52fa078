// The kernel debug facility and the support library, called as the command
// handler and the driver's modules call them; and the driver's life as a
// loaded driver with its control device.

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <string>

#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_ioctl.h"
#include "tests/driver/driver_fixture.h"

namespace {

namespace bytes = plat::bytes;
namespace k = plat::kernel;

// Builds a zero-filled request with the opcode as a little-endian word in its first four bytes.
// Callers add the arguments from offset 4 on, and whatever they leave alone reaches the handler as
// zero.
std::vector<std::uint8_t> request(int opcode) {
  std::vector<std::uint8_t> r(VNK_KDEBUG_REQUEST_SIZE, 0);
  bytes::put_le32(r.data(), static_cast<std::uint32_t>(opcode));
  return r;
}

// Packs the names back to back, one fixed-size record each. The zero fill terminates a name, so it
// must be shorter than VNK_KDEBUG_TOPIC_SIZE; the copy does not check its length.
std::vector<std::uint8_t> topics(std::initializer_list<const char*> names) {
  std::vector<std::uint8_t> t;
  for (const char* n : names) {
    std::uint8_t rec[VNK_KDEBUG_TOPIC_SIZE] = {};
    std::memcpy(rec, n, std::strlen(n));
    t.insert(t.end(), rec, rec + sizeof rec);
  }
  return t;
}

class KDebug : public qtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // A skip in the base SetUp leaves just that function, so it has to be asked for here before
    // the driver is loaded.
    if (IsSkipped()) return;
    load();
  }
  // Runs a request in "dispatch" context: the driver's copies reach this
  // process through a handle of its own.
  int run(std::vector<std::uint8_t>& r) { return vnk_kdebug_handle_cmd(r.data()); }
};

TEST_F(KDebug, StartSizesAreClamped) {
  // Zero selects the default of 0x20000, 100 is raised to the minimum of 1024, 0x2000000 is cut to
  // the maximum of 0x1000000, and 4096 passes unchanged.
  struct {
    std::uint32_t asked, got;
  } cases[] = {{0, 0x20000}, {100, 1024}, {0x2000000, 0x1000000}, {4096, 4096}};
  for (auto c : cases) {
    // From the second round on, the start meets a ring that is already running; it succeeds and
    // the new size takes effect.
    auto r = request(0);
    bytes::put_le32(r.data() + 4, c.asked);
    EXPECT_EQ(run(r), 0);
    // Opcode 1 writes the size into the request itself, at the offset where a start takes it.
    auto size = request(1);
    EXPECT_EQ(run(size), 0);
    EXPECT_EQ(bytes::le32(size.data() + 4), c.got) << c.asked;
    EXPECT_TRUE(vnk_kdebug_snapshot().running);
  }
  // Opcode 2 stops the ring and also puts size and mask back to their defaults; the last round had
  // left the size at 4096.
  auto reset = request(2);
  EXPECT_EQ(run(reset), 0);
  EXPECT_FALSE(vnk_kdebug_snapshot().running);
  EXPECT_EQ(vnk_kdebug_snapshot().size, 0x20000u);
  EXPECT_EQ(vnk_kdebug_mask.load(), VNK_KDEBUG_DEFAULT_MASK);
  auto seven = request(7);
  EXPECT_EQ(run(seven), 22);
}

TEST_F(KDebug, TopicChangesAreAllOrNothing) {
  vnk_kdebug_mask.store(VNK_KDEBUG_DEFAULT_MASK);
  // The topic records lie in "user" memory: this process's, reached
  // through a dispatch on the device.
  add_adapter(1);
  plat::HANDLE h = open();
  // The reply holds a result byte and, from byte 1, the request as the driver left it, so offsets
  // in the returned vector match those of the request. The result is read as signed to keep
  // negative values. The request is taken by value, so a caller can send the same one again.
  auto send = [h](std::vector<std::uint8_t> r) {
    std::vector<std::uint8_t> b = signed_buffer(r);
    plat::DWORD n;
    EXPECT_TRUE(plat::device_io_control(h, signed_code(VNK_IOCTL_KDEBUG_CMD), b.data(), b.size(), b.data(), b.size(),
                                        &n, nullptr));
    return std::pair<int, std::vector<std::uint8_t>>(static_cast<std::int8_t>(b[0]),
                                                     std::vector<std::uint8_t>(b.begin() + 1, b.begin() + 57));
  };
  // The request carries the address of the records, not the records, so the vector must stay alive
  // and unmoved during the call. The count is passed apart from the vector's size, which lets it
  // be wrong on purpose.
  auto set = [&](int opcode, std::vector<std::uint8_t>& recs, int count) {
    auto r = request(opcode);
    bytes::put_le32(r.data() + 4, static_cast<std::uint32_t>(count));
    bytes::put_le64(r.data() + 8, reinterpret_cast<std::uintptr_t>(recs.data()));
    return send(r).first;
  };
  // The valid name comes first: a handler that applied records one by one would have set the ARP
  // bit before it met the unknown one.
  auto mixed = topics({"arp", "nosuch"});
  EXPECT_EQ(set(5, mixed, 2), 22);
  EXPECT_EQ(vnk_kdebug_mask.load(), VNK_KDEBUG_DEFAULT_MASK);
  auto arp = topics({"arp", "rtm"});
  EXPECT_EQ(set(5, arp, 2), 0);
  // Opcode 5 adds bits to the mask and keeps those already set.
  EXPECT_EQ(vnk_kdebug_mask.load(), VNK_KDEBUG_DEFAULT_MASK | VNK_DBG_ARP | VNK_DBG_RTM);
  // Counts that would overflow the copy, or are negative, are refused.
  EXPECT_EQ(set(5, arp, -1), 22);
  EXPECT_EQ(set(5, arp, 0x7FFFFFFF), 22);
  EXPECT_EQ(set(5, arp, 65), 22);
  // A bad address gives 14 and changes nothing.
  std::vector<std::uint8_t> none;
  // Built by hand because set() takes the address from a vector, and here one record is claimed at
  // address 16.
  auto r = request(5);
  bytes::put_le32(r.data() + 4, 1);
  bytes::put_le64(r.data() + 8, 16);
  EXPECT_EQ(send(r).first, 14);

  // Listing: all topics, then the enabled ones.
  std::vector<std::uint8_t> out(17 * 36, 0xEE);
  // A listing request has a name at offset 4, an index at 36, the room in records at 44 and the
  // output address at 48. The reply puts the name found and the number of records in the same
  // places.
  auto list = request(3);
  bytes::put_le32(list.data() + 36, 0);
  bytes::put_le32(list.data() + 44, 17);
  bytes::put_le64(list.data() + 48, reinterpret_cast<std::uintptr_t>(out.data()));
  auto [res, back] = send(list);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(bytes::le32(back.data() + 44), 17u);
  EXPECT_STREQ(reinterpret_cast<const char*>(back.data() + 4), "vnk");
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data()), "driver");
  // Records are 36 bytes, so the last of the 17 starts at 16 * 36 = 576.
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 16 * 36), "forward");
  EXPECT_EQ(bytes::le32(out.data() + 32), 0u);
  auto enabled = list;
  bytes::put_le32(enabled.data(), 4);
  auto [res4, back4] = send(enabled);
  EXPECT_EQ(res4, 0);
  // The count depends on the steps above: error and warn come from the default mask, arp and rtm
  // from the successful change.
  EXPECT_EQ(bytes::le32(back4.data() + 44), 4u);  // error, warn, arp, rtm
  auto small = list;
  // Room for 16 records when 17 are needed gives 7.
  bytes::put_le32(small.data() + 44, 16);
  EXPECT_EQ(send(small).first, 7);
  auto by_name = list;
  // An index of 0xFFFFFFFF means that the name at offset 4 is looked up. The three bytes copied
  // there need no terminator, as the rest of the field is still zero.
  bytes::put_le32(by_name.data() + 36, 0xFFFFFFFF);
  std::memcpy(by_name.data() + 4, "vnk", 3);
  EXPECT_EQ(send(by_name).first, 0);
  std::memcpy(by_name.data() + 4, "xyz", 3);
  EXPECT_EQ(send(by_name).first, 6);
  // Any other index is used as a position; 1 is past the end and gives 6 just like an unknown
  // name.
  bytes::put_le32(by_name.data() + 36, 1);
  EXPECT_EQ(send(by_name).first, 6);

  // Removing "all" silences every topic.
  auto all = topics({"all"});
  EXPECT_EQ(set(6, all, 1), 0);
  EXPECT_EQ(vnk_kdebug_mask.load(), 0u);
  EXPECT_EQ(k::irql_violations(), 0u);
}

TEST_F(KDebug, FullRingDropsTheOldestBehindALostMarkerAndReadsWholeRecords) {
  add_adapter(1);
  plat::HANDLE h = open();
  auto r = request(0);
  // With 1024 bytes the lines cannot all fit: each takes a 4-byte header, 33 characters and a
  // terminator, 38 bytes, and 40 of them need 1520.
  bytes::put_le32(r.data() + 4, 1024);
  ASSERT_EQ(run(r), 0);
  // Leaves on just the topic of the forty lines, so that messages of other topics do not mix with
  // them in the ring.
  vnk_kdebug_mask.store(VNK_DBG_ERROR);
  k::event_log_clear();
  for (int i = 0; i < 40; ++i) VNK_LOG(VNK_DBG_ERROR, "line %02d of the kernel debug ring\n", i);
  int full_messages = 0;
  for (const auto& e : k::event_log_entries())
    if (e.text == u"Zorquin Loomwire: vnk_kdebug_put: buffer is full") ++full_messages;
  EXPECT_EQ(full_messages, 1);  // once until the next read

  auto read = [h](std::vector<std::uint8_t>& out, int capacity) {
    auto rq = request(8);
    bytes::put_le32(rq.data() + 4, static_cast<std::uint32_t>(capacity));
    bytes::put_le64(rq.data() + 8, reinterpret_cast<std::uintptr_t>(out.data()));
    std::vector<std::uint8_t> b = signed_buffer(rq);
    plat::DWORD n;
    EXPECT_TRUE(plat::device_io_control(h, signed_code(VNK_IOCTL_KDEBUG_CMD), b.data(), b.size(), b.data(), b.size(),
                                        &n, nullptr));
    // The length comes back at offset 4 of the request, which is byte 5 of the buffer behind the
    // result byte.
    return std::pair<int, std::uint32_t>(static_cast<std::int8_t>(b[0]), bytes::le32(b.data() + 5));
  };
  std::vector<std::uint8_t> out(2048, 0);
  // Too little room is no error: the result is 0 with length 0, and nothing is consumed, since the
  // next read still begins with the marker.
  auto [tiny_res, tiny_len] = read(out, 3);
  EXPECT_EQ(tiny_res, 0);
  EXPECT_EQ(tiny_len, 0u);  // smaller than the first record
  auto [res, len] = read(out, 2048);
  ASSERT_EQ(res, 0);
  ASSERT_GT(len, 8u);
  // The lost marker is a bare 4-byte header, "FF" and a big-endian length of 0, with no text
  // behind it.
  EXPECT_EQ(out[0], 'F');
  EXPECT_EQ(out[1], 'F');
  EXPECT_EQ(bytes::be16(out.data() + 2), 0u);
  // Then 'R' records with their texts, the newest last.
  std::uint32_t at = 4;
  std::string last;
  while (at < len) {
    EXPECT_EQ(out[at], 'R');
    // The length counts the text's terminator, 34 for these lines, so the next header is 4 + 34 =
    // 38 bytes further on.
    std::uint16_t l = bytes::be16(out.data() + at + 2);
    last = reinterpret_cast<const char*>(out.data() + at + 4);
    EXPECT_EQ(last.size() + 1, l);
    at += 4 + l;
  }
  // Ending exactly at the returned length shows that no record was cut short.
  EXPECT_EQ(at, len);
  EXPECT_EQ(last, "line 39 of the kernel debug ring\n");
  // Without a running ring: 6.
  auto stop = request(2);
  ASSERT_EQ(run(stop), 0);
  EXPECT_EQ(read(out, 2048).first, 6);
  EXPECT_EQ(k::irql_violations(), 0u);
}

// ---- the support library

class KLib : public qtest::DriverTest {};

// Wraps the variable arguments in a va_list for zqdrv_vformat. The attribute lets the compiler
// check callers' arguments against the format.
__attribute__((format(printf, 3, 4))) int format_into(char* buf, std::size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = zqdrv_vformat(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

TEST_F(KLib, AllocatorListsAndChecksums) {
  vnk_kdebug_mask.store(VNK_DBG_ERROR | VNK_DBG_MEM);
  k::event_log_clear();
  void* p = vnk_kalloc(40, "test");
  ASSERT_NE(p, nullptr);
  // The wrong size is deliberate: the block was allocated with 40 bytes. The free reports the
  // mismatch but still releases the block, so nothing stays outstanding.
  vnk_kfree(p, 41, "test");
  EXPECT_EQ(k::pool_outstanding(VNK_POOL_TAG).blocks, 0u);
  bool mismatch = false;
  for (const auto& e : k::event_log_entries())
    if (e.text.find(u"mismatch in size 40 != 41") != std::u16string::npos) mismatch = true;
  EXPECT_TRUE(mismatch);

  vnk_list* l = vnk_list_create(nullptr);
  // A recognisable value shows that taking from an empty list returns 0 and leaves the output
  // pointer untouched.
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(vnk_list_take_first(l, &out), 0);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
  int a = 1, b = 2, c = 3;
  // The inserts give the order a, b, c. Unlinking the second node drops b, so after a is taken c
  // is first.
  vnk_list_insert_tail(l, &b);
  vnk_list_insert_head(l, &a);
  vnk_list_insert_tail(l, &c);
  EXPECT_EQ(vnk_list_count(l), 3);
  EXPECT_EQ(vnk_list_data(vnk_list_first(l)), &a);
  EXPECT_EQ(vnk_list_unlink(l, vnk_list_next(vnk_list_first(l))), 0);
  EXPECT_EQ(vnk_list_take_first(l, &out), 1);
  EXPECT_EQ(out, &a);
  EXPECT_EQ(vnk_list_data(vnk_list_first(l)), &c);
  vnk_list_destroy(l);
  EXPECT_EQ(vnk_list_unlink(nullptr, nullptr), -1);
  EXPECT_EQ(k::pool_outstanding(VNK_POOL_TAG).blocks, 0u);

  // A valid IPv4 header's checksum equals the one stored in it.
  const std::uint8_t ip[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                               0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The function must leave the stored field, bytes 10 and 11, out of the sum; with it included, a
  // valid header would give 0.
  EXPECT_EQ(vnk_ip_header_checksum(ip), 0xb861);
  const std::uint8_t odd[1] = {0x12};
  // A trailing odd byte counts as the high half of a 16-bit word, so 0x12 adds 0x1200.
  EXPECT_EQ(vnk_ip_checksum_sum(odd, 1), 0x1200u);
  EXPECT_EQ(vnk_ip_checksum_sum(odd, 0), 0u);
  EXPECT_EQ(vnk_ntohs(0x1234), 0x3412);
  EXPECT_EQ(vnk_ntohl(0x12345678), 0x78563412u);
}

TEST_F(KLib, EventLogSplitsLongTextsAndMapsLevels) {
  k::event_log_clear();
  // One character more than the 51 that fit in an entry. The first entry keeps 48 and an arrow,
  // and the other four, "xxxy", follow behind an arrow in the second.
  std::string text(52, 'x');
  text[51] = 'y';
  zqdrv_log_text(text.c_str(), 7);
  auto e = k::event_log_entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].text, std::u16string(48, u'x') + u"-->");
  EXPECT_EQ(e[1].text, u"-->xxxy");
  EXPECT_EQ(e[0].error_code, 7u);
  k::event_log_clear();
  std::string longer;
  for (int i = 0; i < 200; ++i) longer.push_back(static_cast<char>('a' + i % 26));
  zqdrv_log_text(longer.c_str(), 7);
  e = k::event_log_entries();
  ASSERT_EQ(e.size(), 5u);  // 48, then 45, 45, 45 between arrows, then the last 17
  std::u16string joined;
  for (std::size_t i = 0; i < e.size(); ++i) {
    std::u16string t = e[i].text;
    EXPECT_LE(t.size(), 51u);
    if (i > 0) {
      EXPECT_EQ(t.substr(0, 3), u"-->");
      t = t.substr(3);
    }
    if (i + 1 < e.size()) {
      EXPECT_EQ(t.substr(t.size() - 3), u"-->");
      t.resize(t.size() - 3);
    }
    // With the arrows stripped the pieces must give the input again, so no character is lost or
    // repeated at a split.
    joined += t;
  }
  EXPECT_EQ(joined, std::u16string(longer.begin(), longer.end()));
  k::event_log_clear();
  // The entry's text ends at the newline. Level 1 is stored with code 0x80000002 and level 3 with
  // code 4.
  EXPECT_EQ(vnk_klog("t", 0, 1, 0, "%s", "level one\nsecond line"), 0);
  EXPECT_EQ(vnk_klog("t", 0, 3, 0, "%s", "level three"), 0);
  EXPECT_EQ(vnk_klog("t", 1, 1, 0, "%s", "file"), -1);
  EXPECT_EQ(vnk_klog("t", 5, 1, 0, "%s", "nowhere"), -1);
  e = k::event_log_entries();
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[0].text, u"level one");
  EXPECT_EQ(e[0].error_code, 0x80000002u);
  EXPECT_EQ(e[1].error_code, 4u);
  EXPECT_STREQ(vnk_log_format(2), "Unexpected system event:OS removed %s while in use");
  EXPECT_STREQ(vnk_log_format(9), "Error: Bad log format id");
  // Outside a request there is no user memory: 14, nothing thrown.
  std::uint32_t v = 0;
  EXPECT_EQ(zqdrv_copyin(16, &v, 4, "test"), 14);
  // A format that fails leaves an empty, terminated text.
  char buf[8] = "garbage";
  // 0xD800 is a lone surrogate with no multibyte form, so the conversion fails. The buffer starts
  // full so that leftover text would show.
  EXPECT_EQ(format_into(buf, sizeof buf, "%lc", static_cast<wint_t>(0xD800)), 0);
  EXPECT_EQ(buf[0], '\0');
  // A cut text returns the 7 characters stored, not the 17 that the full text needs, as vsnprintf
  // would.
  EXPECT_EQ(format_into(buf, sizeof buf, "%s", "longer than eight"), 7);
  EXPECT_STREQ(buf, "longer ");
}

// ---- life of the loaded driver

class Life : public qtest::DriverTest {};

TEST_F(Life, TheFirstAdapterMakesTheDeviceAndRemovalNeedsPermission) {
  load();
  bool installed = false;
  for (const auto& e : k::event_log_entries())
    if (e.text == u"vnk: driver installed" && e.error_code == 0x40000003) installed = true;
  EXPECT_TRUE(installed);
  EXPECT_EQ(zqdrv_registered()->DeviceName, "\\Device\\vnk");
  EXPECT_EQ(zqdrv_registered()->DeviceLink, "\\??\\vnk");
  // Loading registers the names, but the device does not exist until an adapter is added.
  EXPECT_EQ(zqdrv_control_device(), nullptr);
  add_adapter(1);
  ASSERT_NE(zqdrv_control_device(), nullptr);
  EXPECT_TRUE(zqdrv_control_device()->Flags & k::DO_DIRECT_IO);
  // Many opens at once keep the count right.
  std::vector<std::thread> t;
  for (int i = 0; i < 8; ++i)
    t.emplace_back([] {
      for (int j = 0; j < 10; ++j) {
        plat::HANDLE h = plat::create_device_file("\\\\.\\vnk", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
        if (h != plat::INVALID_HANDLE_VALUE) plat::close_handle(h);
      }
    });
  for (auto& th : t) th.join();
  wait_until([] { return GetRefCount() == 0; });

  EXPECT_EQ(vnk_mp_deregister_device(), -1);  // not permitted yet
  ASSERT_NE(zqdrv_control_device(), nullptr);
  vnk_driver_set_ok_to_remove_device();
  // Permission has to be given again after this, or the deregistration below would be refused like
  // the first.
  add_adapter(2);  // a further adapter withdraws the permission
  EXPECT_FALSE(vnk_ok_to_remove());
  vnk_driver_set_ok_to_remove_device();
  EXPECT_EQ(vnk_mp_deregister_device(), 0);
  EXPECT_EQ(zqdrv_control_device(), nullptr);
  EXPECT_EQ(plat::create_device_file("\\\\.\\vnk", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr),
            plat::INVALID_HANDLE_VALUE);

  k::event_log_clear();
  driver_.DriverUnload(&driver_);
  // The test has unloaded the driver itself, so the fixture's record of it must be cleared.
  loaded_ = false;
  bool removed = false;
  for (const auto& e : k::event_log_entries())
    if (e.text == u"Zorquin Loomwire: driver removed") removed = true;
  EXPECT_TRUE(removed);
  EXPECT_EQ(k::pool_outstanding(VNK_POOL_TAG).blocks, 0u);
}

TEST_F(Life, AServiceNameLongerThanFifteenIsRefused) {
  // The name is the last part of the registry path. These 16 letters are refused, and the 15 below
  // are accepted on the same driver object, so the refusal does not block a later entry.
  EXPECT_EQ(DriverEntry(&driver_, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\abcdefghijklmnop"),
            k::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(DriverEntry(&driver_, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\abcdefghijklmno"),
            k::STATUS_SUCCESS);
  // DriverEntry was called directly and not through load(), so the fixture is told by hand that
  // the driver is loaded.
  loaded_ = true;
  EXPECT_STREQ(zqdrv_name(), "abcdefghijklmno");
}

// The ring is allocated at an open; one that failed is tried again at the
// next open.
TEST_F(Life, AFailedRingAllocationIsRetriedAtTheNextOpen) {
  load();
  add_adapter(1);
  // Set after the driver and adapter are up, so that the failure strikes the ring's allocation at
  // the open and not theirs.
  k::pool_fail_after(0);
  plat::HANDLE h = open();
  EXPECT_FALSE(LogAllocated());
  std::vector<std::uint8_t> buf(64);
  plat::DWORD n;
  // The open itself got through; the missing ring shows up at the read, as an out-of-memory error.
  EXPECT_FALSE(plat::read_file(h, buf.data(), buf.size(), &n, nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_ENOUGH_MEMORY);
  // The first handle is still open here, so the retry does not wait for it to be closed.
  plat::HANDLE again = open();
  EXPECT_TRUE(LogAllocated());
  close(again);
  close(h);
}

}  // namespace
