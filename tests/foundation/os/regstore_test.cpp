/*
 * Checks a settings store kept in the registry through its result codes, its log lines and the raw
 * registry data. Values planted with put are read through the store, and values written through
 * the store are read back with raw, so a mistake shared by the store's setter and getter still
 * shows. The result is 0 on success, 401 for a refused place or type, 403 for a value that cannot
 * be delivered as asked and 404 for a missing key. Several failures share 403, so the tests also
 * search the log, which SetUp must open before the first store call.
 */
#include "foundation/os/regstore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/log/qxerror.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
using namespace plat::reg;

// The key under which place 1 resolves its subkeys; kGui is the same for place 0.
const char kService[] = "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan";
const char kGui[] = "Software\\AppDataLow\\Software\\Zorquin\\Quillan";

class RegStore : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    // Topics are reset first, so levels set elsewhere cannot add or hide lines. Both topics are
    // then set to the info level, because the tests also look for messages about success.
    QxResetTopics();
    QxSetTopic("vell_utils", QX_LEVEL_INFO, 5);
    QxSetTopic("debug_API", QX_LEVEL_INFO, 5);
    // The log lies under the test's own root, so its text comes from this test alone.
    log_ = root() + "/store.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
  }
  void TearDown() override { QxShutdown(); }
  std::string log_text() { return qtest::read_file(log_); }

  // Any failure to open counts as absent, not only a missing key.
  bool key_exists(HKEY root, const std::string& path) {
    HKEY k = nullptr;
    if (open_key(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    close_key(k);
    return true;
  }
  // Writes a value directly, bypassing the store.
  void put(HKEY root, const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(create_key(root, path.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(set_value(k, name, type, data, size), ERROR_SUCCESS);
    close_key(k);
  }
  // Returns the stored bytes at their exact length, terminator included, so that comparisons cover
  // the size too. Failures come back as "(no key)" or "(no value)"; a value above 512 bytes would
  // also give "(no value)", as it does not fit the buffer.
  std::string raw(HKEY root, const std::string& path, const char* name, DWORD* type) {
    HKEY k = nullptr;
    if (open_key(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "(no key)";
    char buf[512];
    // Goes in as the room in buf and comes back as the number of bytes stored.
    DWORD size = sizeof buf;
    DWORD e = query_value(k, name, type, buf, &size);
    close_key(k);
    return e ? "(no value)" : std::string(buf, size);
  }

  std::string log_;
};

// Place x value type x state -> result.
TEST_F(RegStore, ResultsByPlaceTypeAndState) {
  const DWORD seven = 7;
  put(HKEY_LOCAL_MACHINE, std::string(kService) + "\\Parameters", "dword", REG_DWORD, &seven, 4);
  // Four bytes with the terminator, which is why the read with room for 3 in the table gives 403.
  put(HKEY_LOCAL_MACHINE, std::string(kService) + "\\Parameters", "text", REG_SZ, "abc", 4);
  put(HKEY_CLASSES_ROOT, "CLSID\\{X}", "text", REG_SZ, "cls", 4);

  struct Case {
    const char* what;
    bool write;
    int place;
    const char* subkey;
    const char* name;
    DWORD type;
    DWORD size;  // buffer size for reads
    int result;
  };
  // Place 4 can be read but not written, and 5 and -1 are not places at all, which gives 401.
  // Writing creates a missing key, while reading from one gives 404. Once the key is open, a
  // missing value, a wrong type and a small buffer all give 403.
  const Case cases[] = {
      {"write to the read-only place", true, 4, "CLSID\\{Y}", "v", REG_SZ, 0, 401},
      {"write to an unknown place", true, 5, "X", "v", REG_DWORD, 0, 401},
      {"write of another type", true, 1, "Other", "v", REG_BINARY, 0, 401},
      {"write creates a missing key", true, 1, "Created", "v", REG_DWORD, 0, 0},
      {"write into an existing key", true, 1, "Parameters", "new", REG_SZ, 0, 0},
      {"read from an unknown place", false, -1, "X", "v", REG_DWORD, 4, 401},
      {"read a DWORD", false, 1, "Parameters", "dword", REG_DWORD, 4, 0},
      {"read a DWORD as a string", false, 1, "Parameters", "dword", REG_SZ, 64, 403},
      {"read a string as a DWORD", false, 1, "Parameters", "text", REG_DWORD, 4, 403},
      {"read from a missing key", false, 1, "Missing", "dword", REG_DWORD, 4, 404},
      {"read a missing value", false, 1, "Parameters", "missing", REG_DWORD, 4, 403},
      {"read into a small buffer", false, 1, "Parameters", "text", REG_SZ, 3, 403},
      {"read from the read-only place", false, 4, "CLSID\\{X}", "text", REG_SZ, 64, 0},
      {"read from the machine place", false, 2, "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan\\Parameters",
       "text", REG_SZ, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.write) {
      DWORD v = 5;
      // The store takes a bare pointer and no size, so the type alone says what it points to: text
      // for REG_SZ, a DWORD otherwise.
      const void* data = c.type == REG_SZ ? static_cast<const void*>("text") : &v;
      EXPECT_EQ(VoskDbSetValue(c.place, c.subkey, c.name, c.type, data), c.result);
    } else {
      char buf[64];
      // A known fill lets the check below prove that a failed read wrote nothing into the buffer,
      // not even a part of the value.
      std::memset(buf, 'x', sizeof buf);
      DWORD size = c.size;
      EXPECT_EQ(VoskDbGetValue(c.place, c.subkey, c.name, c.type, &size, buf), c.result);
      if (c.result != 0) {
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));  // left as it was
      }
    }
  }
  // Refused writes changed nothing.
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, "CLSID\\{Y}"));
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, std::string(kService) + "\\Other"));
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, std::string(kService) + "\\Created"));

  std::string log = log_text();
  // These lines tell apart refusals that look the same by code, such as a wrong type and a failed
  // query, both 403.
  EXPECT_NE(log.find("VoskDbSetValue: BAD type passed"), std::string::npos) << log;
  EXPECT_NE(log.find("VoskDbGetValue: Key dword is wrong type"), std::string::npos) << log;
  EXPECT_NE(log.find("VoskDbGetValue: Failed to open key SYSTEM\\CurrentControlSet\\Services\\ZQQuillan\\Missing"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("VoskDbGetValue: Failed to query value for key missing"), std::string::npos) << log;
  EXPECT_NE(log.find("VoskDbSetValue: Successfully created key SYSTEM\\CurrentControlSet\\Services\\ZQQuillan\\Created"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("VoskDbSetValue: Successfully opened key SYSTEM\\CurrentControlSet\\Services\\ZQQuillan\\Parameters"),
            std::string::npos)
      << log;
}

TEST_F(RegStore, PlacesNameTheirKeys) {
  struct Case {
    int place;
    HKEY root;
    std::string path;
  };
  // Places 0 and 1 put a fixed path before the subkey, while 2 and 3 take it directly under the
  // root. Place 4 is not here because it refuses writes.
  const Case cases[] = {
      {0, HKEY_CURRENT_USER, std::string(kGui) + "\\sub"},
      {1, HKEY_LOCAL_MACHINE, std::string(kService) + "\\sub"},
      {2, HKEY_LOCAL_MACHINE, "sub"},
      {3, HKEY_CURRENT_USER, "sub"},
  };
  DWORD n = 0;
  for (const Case& c : cases) {
    // The number grows with each place, 1 to 4, so a value read from another place's key would not
    // match.
    ASSERT_EQ(VoskDbSetDword(c.place, "sub", "n", ++n), 0) << c.place;
    DWORD type = 0;
    std::string data = raw(c.root, c.path, "n", &type);
    EXPECT_EQ(type, REG_DWORD) << c.place;
    EXPECT_EQ(data, std::string(reinterpret_cast<const char*>(&n), 4)) << c.place;
    DWORD back = 0;
    EXPECT_EQ(VoskDbGetDword(c.place, "sub", "n", &back), 0);
    EXPECT_EQ(back, n);
  }
  // The service's Parameters key is made when missing; the subkey text is
  // matched without regard to case.
  ASSERT_EQ(VoskDbSetDword(1, "Parameters", "dbg_level", 4), 0);
  DWORD level = 0;
  // Written as "Parameters" and read as "parameters": both must reach the same key.
  EXPECT_EQ(VoskDbGetDword(1, "parameters", "dbg_level", &level), 0);
  EXPECT_EQ(level, 4u);
}

TEST_F(RegStore, StringsKeepTheirTerminatorAndSize) {
  // An array and not a pointer, so sizeof gives 19: 18 characters and the terminator. The text is
  // stored and returned with %TEMP% unexpanded.
  const char text[] = "%TEMP%\\vellsvc.log";
  ASSERT_EQ(VoskDbSetString(1, "Parameters", "dbg_file", text), 0);
  DWORD type = 0;
  EXPECT_EQ(raw(HKEY_LOCAL_MACHINE, std::string(kService) + "\\Parameters", "dbg_file", &type),
            std::string(text, sizeof text));
  EXPECT_EQ(type, REG_SZ);

  char buf[64];
  DWORD size = sizeof buf;
  ASSERT_EQ(VoskDbGetString(1, "Parameters", "dbg_file", &size, buf), 0);
  // The size comes back as the bytes delivered, with the terminator, and not as the room offered.
  EXPECT_EQ(size, sizeof text);
  EXPECT_STREQ(buf, text);
  // Exactly the size with the terminator fits; one less does not.
  size = sizeof text;
  EXPECT_EQ(VoskDbGetString(1, "Parameters", "dbg_file", &size, buf), 0);
  size = sizeof text - 1;
  EXPECT_EQ(VoskDbGetString(1, "Parameters", "dbg_file", &size, buf), 403);
  EXPECT_EQ(size, sizeof text);  // what it needs

  // A text stored without its terminator comes back terminated, when the
  // buffer has room for one.
  put(HKEY_LOCAL_MACHINE, std::string(kService) + "\\Parameters", "bare", REG_SZ, "abc", 3);
  std::memset(buf, 'x', sizeof buf);
  size = sizeof buf;
  ASSERT_EQ(VoskDbGetString(1, "Parameters", "bare", &size, buf), 0);
  EXPECT_STREQ(buf, "abc");
  // The three stored bytes would fit, but no room is left for the terminator, so the read is
  // refused and no unterminated text is handed out.
  size = 3;
  EXPECT_EQ(VoskDbGetString(1, "Parameters", "bare", &size, buf), 403);

  std::string log = log_text();
  EXPECT_NE(log.find("VoskDbSetValue: Successfully set (REG_SZ) key dbg_file with value %TEMP%\\vellsvc.log"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("VoskDbGetValue: Successfully read (REG_SZ) key dbg_file with value %TEMP%\\vellsvc.log"),
            std::string::npos)
      << log;
}

// The query decides before the type: a value of another type that does not
// fit the buffer is a failed query with the size needed; one that fits is
// of the wrong type, with its size. The buffer is left as it was.
TEST_F(RegStore, QueryFailsBeforeTheTypeIsCompared) {
  const std::string params = std::string(kService) + "\\Parameters";
  // Twelve characters and the terminator make the 13 bytes that the table below expects.
  put(HKEY_LOCAL_MACHINE, params, "long", REG_SZ, "twelve chars", 13);
  put(HKEY_LOCAL_MACHINE, params, "bin", REG_BINARY, "\x01\x02", 2);
  struct Case {
    const char* name;
    DWORD type;
    DWORD room;
    DWORD size_after;
    const char* line;
  };
  // "long" into 4 bytes fails as a query, although its type is wrong as well; with 13 bytes it
  // fits, and only then is the type reported. "bin" does the same with room for 1 and 64. In all
  // four cases the size comes back as the stored size.
  const Case cases[] = {
      {"long", REG_DWORD, 4, 13, "VoskDbGetValue: Failed to query value for key long"},
      {"long", REG_DWORD, 13, 13, "VoskDbGetValue: Key long is wrong type"},
      {"bin", REG_SZ, 1, 2, "VoskDbGetValue: Failed to query value for key bin"},
      {"bin", REG_SZ, 64, 2, "VoskDbGetValue: Key bin is wrong type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.room));
    // Empties the log before each case; otherwise the line of an earlier case would break the
    // check that the other message is absent.
    ASSERT_EQ(truncate(log_.c_str(), 0), 0);
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    DWORD size = c.room;
    EXPECT_EQ(VoskDbGetValue(1, "Parameters", c.name, c.type, &size, buf), 403);
    EXPECT_EQ(size, c.size_after);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
    std::string log = log_text();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Picks the message that must not appear, so each case proves which check refused the read and
    // not merely that one did.
    const char* other = std::strstr(c.line, "wrong type") ? "Failed to query" : "is wrong type";
    EXPECT_EQ(log.find(other), std::string::npos) << log;
  }
}

// A number stored with another size than 4 bytes is refused (403) and the
// caller's value stays as it was; 4 bytes read back.
TEST_F(RegStore, DwordOfAnotherSizeIsRefused) {
  const std::string params = std::string(kService) + "\\Parameters";
  // Only the four-byte value is accepted, and its bytes 01 02 03 04 are read as little-endian
  // 0x04030201. The refused rows expect the caller's starting value back.
  const struct {
    const char* name;
    const char* bytes;
    DWORD size;
    int rc;
    DWORD value;
  } cases[] = {
      {"empty", "", 0, 403, 0xA5A5A5A5},
      {"one", "\x07", 1, 403, 0xA5A5A5A5},
      {"three", "\x01\x02\x03", 3, 403, 0xA5A5A5A5},
      {"four", "\x01\x02\x03\x04", 4, 0, 0x04030201},
      {"eight", "\x01\x02\x03\x04\x05\x06\x07\x08", 8, 403, 0xA5A5A5A5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(HKEY_LOCAL_MACHINE, params, c.name, REG_DWORD, c.bytes, c.size);
    // A start value that none of the stored bytes could produce, so even a partial write would be
    // seen.
    DWORD v = 0xA5A5A5A5;
    EXPECT_EQ(VoskDbGetDword(1, "Parameters", c.name, &v), c.rc);
    EXPECT_EQ(v, c.value);
    // Through the general call with room for the whole value.
    unsigned char buf[16];
    // Sixteen bytes hold even the eight-byte value, so a refusal here is due to the stored size
    // and not to lack of room.
    std::memset(buf, 0xA5, sizeof buf);
    DWORD size = sizeof buf;
    EXPECT_EQ(VoskDbGetValue(1, "Parameters", c.name, REG_DWORD, &size, buf), c.rc);
    if (c.rc != 0) EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof buf), std::string(sizeof buf, '\xA5'));
  }
  EXPECT_NE(log_text().find("VoskDbGetValue: Key three has a bad size 3"), std::string::npos) << log_text();
}

TEST_F(RegStore, RecursiveDeleteRemovesEveryLevel) {
  const DWORD one = 1;
  // Builds a tree with branches at two levels: Top holds A and D, A holds B and B2, and B holds C.
  // The missing parent keys are created along the way.
  for (const char* p : {"Top\\A\\B\\C", "Top\\A\\B2", "Top\\D"})
    put(HKEY_LOCAL_MACHINE, std::string(kService) + "\\" + p, "v", REG_DWORD, &one, 4);
  HKEY service = nullptr;
  ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, kService, 0, KEY_ALL_ACCESS, &service), ERROR_SUCCESS);
  EXPECT_EQ(Vosk_recursive_reg_delete_key(service, "Top"), 0);
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, std::string(kService) + "\\Top"));
  // The delete takes a name relative to the open handle and must leave the handle's own key in
  // place.
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, kService));
  EXPECT_NE(log_text().find("Vosk_recursive_reg_delete_key: Found B, erasing"), std::string::npos) << log_text();

  // More subkeys than a bounded walk would reach.
  for (int i = 0; i < 130; ++i)
    put(HKEY_LOCAL_MACHINE, std::string(kService) + "\\accepted_cn\\cn" + std::to_string(i), "v", REG_DWORD, &one, 4);
  EXPECT_EQ(Vosk_recursive_reg_delete_key(service, "accepted_cn"), 0);
  EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, std::string(kService) + "\\accepted_cn"));

  // A name that is not there gives -1 and a log line, and is not counted as already deleted.
  EXPECT_EQ(Vosk_recursive_reg_delete_key(service, "Missing"), -1);
  EXPECT_NE(log_text().find("Vosk_recursive_reg_delete_key: Failed to open key Missing"), std::string::npos);
  close_key(service);
}

// The answer is 1 or 0. Dots do not count as wildcards, and an empty name has none.
TEST(RegStoreWildcard, FindsStarAndQuestionMark) {
  EXPECT_EQ(has_wildcard("*.example.com"), 1);
  EXPECT_EQ(has_wildcard("host?"), 1);
  EXPECT_EQ(has_wildcard("gw.example.com"), 0);
  EXPECT_EQ(has_wildcard(""), 0);
}

}  // namespace
