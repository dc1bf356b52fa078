/*
 * Exercises the registry functions: typed values, creating, opening, listing and deleting keys,
 * access rights, and change notification. The Reg tests call them from one thread, from several
 * threads, and beside child processes started with spawn that write to the same registry. Notify
 * adds a sentinel watch to this: after a change, a test calls settle() before it concludes that an
 * event was not signalled. Tests close the key and event handles they open, and some keep a handle
 * past its key's deletion on purpose to see what it then reports.
 */
#include "platform/reg/reg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/sync.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

extern char** environ;

namespace {

using namespace plat;
using namespace plat::reg;

// Takes the bytes as they lie in memory, with an explicit length so that zero bytes inside a
// number are kept.
std::string bytes_of(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class Reg : public qtest::StateRootTest {
 protected:
  HKEY create(const std::string& path, DWORD access = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure
    // the caller gets the null handle and the test goes on.
    EXPECT_EQ(create_key(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &k, nullptr), ERROR_SUCCESS) << path;
    return k;
  }
  // The value's type and bytes, read with a large enough buffer.
  DWORD read(HKEY k, const char* name, DWORD* type, std::string* data) {
    // A value above 1024 bytes would come back as an error, and data then keeps its earlier
    // content; type may still have been written.
    char buf[1024];
    DWORD size = sizeof buf;
    DWORD e = query_value(k, name, type, buf, &size);
    if (!e) data->assign(buf, size);
    return e;
  }
  void set_dword(HKEY k, const char* name, std::uint32_t v) {
    ASSERT_EQ(set_value(k, name, REG_DWORD, &v, 4), ERROR_SUCCESS);
  }
};

TEST_F(Reg, ValuesKeepTypeAndBytes) {
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  };
  // The four bytes all differ, so a swapped byte order would show in the layout check further
  // down.
  const std::uint32_t dword = 0x01020304;
  const std::uint64_t qword = 0x0102030405060708ULL;
  // Strings with a NUL inside are built with a length, since a plain literal would stop at the
  // first NUL. The multi entry is 6 bytes: a, NUL, b, c, NUL and the closing NUL.
  const Case cases[] = {
      {"text", REG_SZ, std::string("abc\0", 4)},
      {"unterminated", REG_SZ, "abc"},  // comes back as stored, as on Windows
      {"expand", REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9)},
      {"multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"dword", REG_DWORD, bytes_of(&dword, 4)},
      {"qword", REG_QWORD, bytes_of(&qword, 8)},
      {"binary", REG_BINARY, std::string("\x00\xff\x10", 3)},
      {"empty", REG_BINARY, ""},
      {"", REG_SZ, std::string("default\0", 8)},
      {"odd type", 0x1234, "x"},
  };
  HKEY k = create("SOFTWARE\\Values");
  // Everything is written before anything is read back, so a write that disturbs another value of
  // the same key is caught too.
  for (const Case& c : cases)
    ASSERT_EQ(set_value(k, c.name, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS) << c.name;
  for (const Case& c : cases) {
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(read(k, c.name, &type, &data), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
  // Windows' layout: a DWORD is four little-endian bytes.
  DWORD type;
  std::string data;
  ASSERT_EQ(read(k, "dword", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("\x04\x03\x02\x01", 4));
  // A null name is the default value.
  ASSERT_EQ(read(k, nullptr, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("default\0", 8));
  // Setting again replaces type and data.
  ASSERT_EQ(set_value(k, "text", REG_DWORD, &dword, 4), ERROR_SUCCESS);
  // Value names match in any letter case, so this finds the value stored as "text" and sees its
  // new type and size.
  ASSERT_EQ(read(k, "TEXT", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data.size(), 4u);
  // A null data pointer with a size above zero is refused; the call must not try to read three
  // bytes from it.
  EXPECT_EQ(set_value(k, "null", REG_BINARY, nullptr, 3), ERROR_NOACCESS);
  close_key(k);
}

TEST_F(Reg, QueryReportsSizesAndSmallBuffers) {
  HKEY k = create("SOFTWARE\\Sizes");
  const char text[] = "hello";  // 6 bytes with the NUL
  ASSERT_EQ(set_value(k, "s", REG_SZ, text, sizeof text), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // A null buffer asks for the size alone and succeeds, although size came in as 0.
  EXPECT_EQ(query_value(k, "s", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);

  char buf[6];
  std::memset(buf, 'x', sizeof buf);
  // One byte short of the 6 needed. The call must still report the type and the full size, so that
  // the caller can retry with a larger buffer, and must not copy a partial value.
  size = 5;
  type = 0;
  EXPECT_EQ(query_value(k, "s", &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::string(buf, 6), "xxxxxx");  // untouched

  size = 6;
  EXPECT_EQ(query_value(k, "s", nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(buf, 6), std::string("hello\0", 6));

  // A buffer without a size is refused because its capacity is unknown. With both null the call
  // just tells whether the value exists.
  EXPECT_EQ(query_value(k, "s", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(query_value(k, "s", nullptr, nullptr, nullptr), ERROR_SUCCESS);
  size = sizeof buf;
  EXPECT_EQ(query_value(k, "missing", &type, buf, &size), ERROR_FILE_NOT_FOUND);
  close_key(k);
}

TEST_F(Reg, CreateMakesEveryLevelAndReportsDisposition) {
  HKEY k = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\Quillan\\Deep", 0, KEY_ALL_ACCESS, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  set_dword(k, "v", 7);
  close_key(k);
  // Other letter case and a trailing backslash find the same key.
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, "software\\ZORQUIN\\quillan\\deep\\", REG_OPTION_VOLATILE, KEY_READ, &k,
                       &disp),
            ERROR_SUCCESS);
  // The volatile option passed to this second call does not matter for a key that exists: it is
  // opened as it is, and the value set earlier is still there.
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  DWORD type;
  std::string data;
  EXPECT_EQ(read(k, "V", &type, &data), ERROR_SUCCESS);
  close_key(k);
  ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\zorquin\\QUILLAN", 0, KEY_READ, &k), ERROR_SUCCESS);
  // The case of creation is kept.
  char name[64];
  // In and out parameter: the room in the buffer going in, the name's length without its NUL
  // coming out, here 4 for "Deep".
  DWORD chars = sizeof name;
  ASSERT_EQ(enum_key(k, 0, name, &chars, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(name, chars), "Deep");
  // A relative open from an opened key; an empty subkey opens it again.
  HKEY sub = nullptr, again = nullptr;
  EXPECT_EQ(open_key(k, "DEEP", 0, KEY_READ, &sub), ERROR_SUCCESS);
  EXPECT_EQ(open_key(k, "", 0, KEY_READ, &again), ERROR_SUCCESS);
  EXPECT_EQ(close_key(sub), ERROR_SUCCESS);
  EXPECT_EQ(close_key(again), ERROR_SUCCESS);
  close_key(k);
}

TEST_F(Reg, OpenAndPathErrors) {
  struct Case {
    const char* path;
    DWORD open_result;
    DWORD create_result;
  };
  // One character more than the 255 that Windows allows in a key name.
  const std::string long_name(256, 'n');
  const std::string long_path = "SOFTWARE\\" + long_name;
  const Case cases[] = {
      {"SOFTWARE\\Missing", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {"SOFTWARE\\NoSuch\\Level\\Below", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS},
      {"\\SOFTWARE\\X", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {"SOFTWARE\\\\X", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {long_path.c_str(), ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
  };
  // The open must come before the create, since a create that succeeds makes the missing levels
  // and the open would then find them. Malformed paths give the same error from both calls.
  for (const Case& c : cases) {
    HKEY k = nullptr;
    EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &k), c.open_result) << c.path;
    if (!c.open_result) close_key(k);
    EXPECT_EQ(create_key(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &k, nullptr), c.create_result) << c.path;
    if (!c.create_result) close_key(k);
  }
  HKEY k = nullptr;
  EXPECT_EQ(create_key(HKEY_LOCAL_MACHINE, "X", 0x4, KEY_READ, &k, nullptr), ERROR_INVALID_PARAMETER);
  // A handle value that no open or create call returned; it must be recognised as foreign, not
  // followed as a pointer.
  EXPECT_EQ(open_key(reinterpret_cast<HKEY>(std::uintptr_t{0x1234}), "X", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
}

TEST_F(Reg, EnumeratesByIndexUntilNoMoreItems) {
  HKEY k = create("SOFTWARE\\Enum");
  // Made out of order and in mixed case to show how subkeys are listed: alphabetically without
  // regard to case. Plain byte order would put "Delta" before "beta".
  for (const char* sub : {"beta", "Alpha", "gamma", "Delta"}) close_key(create(std::string("SOFTWARE\\Enum\\") + sub));
  set_dword(k, "z", 1);
  set_dword(k, "a", 2);
  set_dword(k, "m", 3);
  set_dword(k, "Z", 4);  // replaces "z", which keeps its place and name

  std::vector<std::string> keys;
  char name[32];
  DWORD e;
  for (DWORD i = 0;; ++i) {
    // Set anew in each round because the call overwrites it with the name's length. After "beta"
    // it would hold 4, too little for "Delta".
    DWORD chars = sizeof name;
    e = enum_key(k, i, name, &chars, nullptr);
    if (e) break;
    keys.emplace_back(name, chars);
  }
  EXPECT_EQ(e, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));

  std::vector<std::string> values;
  std::vector<std::uint32_t> data;
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name, type = 0, size = 4;
    std::uint32_t v = 0;
    e = enum_value(k, i, name, &chars, &type, &v, &size);
    if (e) break;
    EXPECT_EQ(type, REG_DWORD);
    values.emplace_back(name, chars);
    data.push_back(v);
  }
  EXPECT_EQ(e, ERROR_NO_MORE_ITEMS);
  // Unlike subkeys, values are listed in the order they were first set, so "z" comes before "a".
  // Setting "Z" changed the data at index 0 to 4 and added no entry.
  EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(data, (std::vector<std::uint32_t>{4, 2, 3}));

  // A name buffer without room for the NUL; a data buffer too small.
  DWORD chars = 5;
  // The first name is "Alpha": 5 characters need room for 6 with the NUL, yet the length reported
  // on success is 5.
  EXPECT_EQ(enum_key(k, 0, name, &chars, nullptr), ERROR_MORE_DATA);
  chars = 6;
  EXPECT_EQ(enum_key(k, 0, name, &chars, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(chars, 5u);
  DWORD size = 2;
  chars = sizeof name;
  std::uint32_t v;
  EXPECT_EQ(enum_value(k, 0, name, &chars, nullptr, &v, &size), ERROR_MORE_DATA);
  // As with query_value, the size needed is reported when the buffer is too small, here 4 bytes
  // against the 2 offered.
  EXPECT_EQ(size, 4u);

  key_info info;
  ASSERT_EQ(query_info_key(k, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 4u);
  // Lengths count characters without the NUL: "Alpha", "Delta" and "gamma" have 5.
  EXPECT_EQ(info.max_subkey_len, 5u);
  EXPECT_EQ(info.values, 3u);
  EXPECT_EQ(info.max_value_name_len, 1u);
  EXPECT_EQ(info.max_value_len, 4u);
  EXPECT_GT(info.last_write, 130000000000000000ULL);  // after 2012 as a FILETIME
  close_key(k);
}

TEST_F(Reg, DeleteTreeRemovesEverythingBelowInOneCall) {
  HKEY deep = create("SOFTWARE\\Tree\\A\\B");
  set_dword(deep, "v", 1);
  HKEY side = create("SOFTWARE\\Tree\\C");
  set_dword(side, "w", 2);
  // Its path begins with the text "SOFTWARE\Tree" but it is not below that key. A delete that
  // compared bare prefixes, without the backslash, would take it too.
  HKEY keep = create("SOFTWARE\\TreeKept");
  HKEY watched = create("SOFTWARE\\Tree\\A");
  HANDLE ev = create_event(nullptr, TRUE, FALSE, nullptr);
  // Registered before the delete, on a key that will itself go. The filter names value changes
  // alone, yet the deletion of the watched key has to signal.
  ASSERT_EQ(notify_change(watched, true, REG_NOTIFY_CHANGE_LAST_SET, ev, true), ERROR_SUCCESS);

  EXPECT_EQ(delete_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), ERROR_SUCCESS);
  HKEY k = nullptr;
  EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  DWORD size = 4;
  std::uint32_t v;
  // A handle opened before the delete stays a valid handle, so the answer is that its key is
  // deleted, not that the handle is bad or the value missing.
  EXPECT_EQ(query_value(deep, "v", nullptr, &v, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\TreeKept", 0, KEY_READ, &k), ERROR_SUCCESS);
  close_key(k);
  // A watcher below the deleted key is told.
  EXPECT_EQ(wait_for_single(ev, 10000), WAIT_OBJECT_0);

  EXPECT_EQ(delete_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree"), ERROR_FILE_NOT_FOUND);
  // An empty subkey means the key of the handle itself, and neither a predefined root nor the
  // user's hive may be removed that way.
  EXPECT_EQ(delete_tree(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(delete_tree(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);
  close_handle(ev);
  for (HKEY h : {deep, side, keep, watched}) close_key(h);
}

TEST_F(Reg, DeleteKeyRefusedWhileSubkeysExist) {
  HKEY k = create("SOFTWARE\\Del\\Child");
  set_dword(k, "v", 1);
  HKEY parent = nullptr;
  ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del", 0, KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
  // delete_key takes a single key without subkeys, unlike delete_tree. The refusal must leave
  // Child in place, which the successful delete below relies on.
  EXPECT_EQ(delete_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(delete_key(parent, "missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(delete_key(parent, "CHILD"), ERROR_SUCCESS);
  // The open handle of a deleted key is told so.
  DWORD size = 4;
  std::uint32_t v;
  EXPECT_EQ(query_value(k, "v", nullptr, &v, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(set_value(k, "v", REG_DWORD, &v, 4), ERROR_KEY_DELETED);
  EXPECT_EQ(close_key(k), ERROR_SUCCESS);
  // The key itself through an empty subkey; a new key of the same name is new.
  EXPECT_EQ(delete_key(parent, ""), ERROR_SUCCESS);
  HKEY again = create("SOFTWARE\\Del");
  // The old handle belongs to the deleted key and not to its name, so making the name again does
  // not bring the handle back to life.
  EXPECT_EQ(query_value(parent, "v", nullptr, &v, &size), ERROR_KEY_DELETED);
  close_key(again);
  close_key(parent);

  EXPECT_EQ(delete_key(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
  HKEY user = nullptr;
  // Makes sure the user's hive exists, so that the refusals below are about deleting a hive and
  // not about a missing key. It is tried by its path under HKEY_USERS and through
  // HKEY_CURRENT_USER.
  ASSERT_EQ(create_key(HKEY_CURRENT_USER, "", 0, KEY_READ, &user, nullptr), ERROR_SUCCESS);
  close_key(user);
  EXPECT_EQ(delete_key(HKEY_USERS, user_sid(effective_uid()).c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(delete_key(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);

  HKEY vk = create("SOFTWARE\\DelValue");
  set_dword(vk, "v", 1);
  EXPECT_EQ(delete_value(vk, "V"), ERROR_SUCCESS);
  EXPECT_EQ(delete_value(vk, "v"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(query_value(vk, "v", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  close_key(vk);
}

TEST_F(Reg, HandlesAllowWhatTheirAccessAllows) {
  close_key(create("SOFTWARE\\Acc\\Sub"));
  HKEY w = create("SOFTWARE\\Acc");
  set_dword(w, "v", 1);
  close_key(w);
  // One row per access mask, with the result expected from each kind of call on a handle opened
  // with that mask.
  struct Case {
    DWORD access;
    DWORD query, set, enumerate, notify;
  };
  const Case cases[] = {
      {KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
      {KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    HKEY k = nullptr;
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Acc", 0, c.access, &k), ERROR_SUCCESS);
    std::uint32_t v = 2;
    DWORD size = 4;
    char name[16];
    DWORD chars = sizeof name;
    HANDLE ev = create_event(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(query_value(k, "v", nullptr, &v, &size), c.query) << std::hex << c.access;
    EXPECT_EQ(set_value(k, "v", REG_DWORD, &v, 4), c.set) << std::hex << c.access;
    // The right is checked before the value is looked up: without the right to set, the answer is
    // access denied even though "nothing" does not exist. The missing name also keeps "v" in place
    // for the next rows.
    EXPECT_EQ(delete_value(k, "nothing"), c.set == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : c.set);
    EXPECT_EQ(enum_key(k, 0, name, &chars, nullptr), c.enumerate) << std::hex << c.access;
    EXPECT_EQ(notify_change(k, true, REG_NOTIFY_CHANGE_LAST_SET, ev, true), c.notify) << std::hex << c.access;
    EXPECT_EQ(close_key(k), ERROR_SUCCESS);
    // A closed handle must be recognised as such, so a second close is an error and not a second
    // release.
    EXPECT_EQ(close_key(k), ERROR_INVALID_HANDLE);
    close_handle(ev);
  }
  // A predefined root may be passed to close_key like any opened key, while null is refused.
  EXPECT_EQ(close_key(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(close_key(nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(Reg, CurrentUserIsTheUsersHiveOfTheEffectiveUser) {
  // User id 0 gets the well-known SID of the local system account; the other id tested, 1000,
  // becomes the last part of a longer SID.
  EXPECT_EQ(user_sid(0), "S-1-5-18");
  EXPECT_EQ(user_sid(1000), "S-1-5-21-1170981226-2833514742-1932104839-1000");
  HKEY k = nullptr;
  // Nothing there yet: opening a subkey fails, the hive itself is made.
  EXPECT_EQ(open_key(HKEY_CURRENT_USER, "Software\\Zorquin", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(create_key(HKEY_CURRENT_USER, "Software\\Zorquin", 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  set_dword(k, "v", 5);
  close_key(k);
  // The same key by its full path: HKEY_CURRENT_USER stands for the subkey of HKEY_USERS that is
  // named by the effective user's SID. The case differs from the one used at creation.
  std::string path = user_sid(effective_uid()) + "\\SOFTWARE\\zorquin";
  ASSERT_EQ(open_key(HKEY_USERS, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD type;
  std::string data;
  EXPECT_EQ(read(k, "v", &type, &data), ERROR_SUCCESS);
  close_key(k);
  // Values of the hive key itself.
  std::uint32_t v = 9;
  // A predefined root works as a key handle directly, with no open call first.
  ASSERT_EQ(set_value(HKEY_CURRENT_USER, "top", REG_DWORD, &v, 4), ERROR_SUCCESS);
  ASSERT_EQ(open_key(HKEY_USERS, user_sid(effective_uid()).c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(read(k, "top", &type, &data), ERROR_SUCCESS);
  close_key(k);
}

TEST_F(Reg, SplitsOperatorKeyNames) {
  struct Case {
    const char* text;
    bool ok;
    HKEY root;
    const char* rest;
  };
  // Short and long root names are taken, and the long one also in lower case. A root alone leaves
  // an empty rest, and a root name that is not the first part of the text is not accepted.
  const Case cases[] = {
      {"HKLM\\SOFTWARE\\X", true, HKEY_LOCAL_MACHINE, "SOFTWARE\\X"},
      {"hkey_local_machine\\A", true, HKEY_LOCAL_MACHINE, "A"},
      {"HKCU", true, HKEY_CURRENT_USER, ""},
      {"HKEY_USERS\\S-1-5-18", true, HKEY_USERS, "S-1-5-18"},
      {"HKCR\\CLSID", true, HKEY_CLASSES_ROOT, "CLSID"},
      {"HKXX\\A", false, nullptr, ""},
      {"SOFTWARE\\HKLM", false, nullptr, ""},
  };
  for (const Case& c : cases) {
    HKEY root = nullptr;
    std::string rest;
    EXPECT_EQ(split_root(c.text, &root, &rest), c.ok) << c.text;
    // The outputs are compared just for accepted names; what they hold after a refusal is not
    // tested.
    if (c.ok) {
      EXPECT_EQ(root, c.root) << c.text;
      EXPECT_EQ(rest, c.rest) << c.text;
    }
  }
}

TEST_F(Reg, ThreadsShareTheRegistry) {
  constexpr int kThreads = 8, kValues = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. The counter is
    // shared by reference and therefore atomic.
    threads.emplace_back([t, &failures] {
      std::string path = "SOFTWARE\\Threads\\T" + std::to_string(t);
      HKEY k = nullptr;
      if (create_key(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr)) {
        ++failures;
        return;
      }
      for (std::uint32_t i = 0; i < kValues; ++i) {
        std::string name = "v" + std::to_string(i);
        if (set_value(k, name.c_str(), REG_DWORD, &i, 4)) ++failures;
        std::uint32_t back = 0;
        DWORD size = 4;
        // Each thread has its own key, so a value that differs from the one just written would
        // mean that threads disturb each other's calls.
        if (query_value(k, name.c_str(), nullptr, &back, &size) || back != i) ++failures;
      }
      close_key(k);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  HKEY k = nullptr;
  ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Threads", 0, KEY_READ, &k), ERROR_SUCCESS);
  key_info info;
  ASSERT_EQ(query_info_key(k, &info), ERROR_SUCCESS);
  // The threads also race to create the common parent key. Had it been made twice, or a subkey
  // been lost, the count would not be 8.
  EXPECT_EQ(info.subkeys, static_cast<DWORD>(kThreads));
  close_key(k);
}

// ---------------------------------------------------------------- processes

struct Child {
  // Stays -1 when the child could not be started, which the tests check before they wait for it or
  // signal it.
  pid_t pid = -1;
  int out = -1;  // its standard output, when captured
};

// Starts args[0], which must be a path since PATH is not searched, with this process's
// environment. With capture, the child's standard output arrives on out. The caller has to wait
// for the pid and close out.
Child spawn(const std::vector<std::string>& args, bool capture) {
  Child c;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (capture) {
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on descriptor
    // 1 does not carry the flag, so that one stays open there.
    if (pipe2(fds, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  }
  if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (capture) {
    // The parent must give up its copy of the write end; otherwise a read after the child's end
    // would block instead of returning 0.
    close(fds[1]);
    c.out = fds[0];
  }
  return c;
}

// Blocks until the child ends and folds both ways of ending into one number: its exit code, or 128
// plus the signal, so SIGKILL (9) gives 137. A failed wait gives -1.
int wait_exit(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

const std::string kChild = std::string(QTEST_BINARY_DIR) + "/tests/platform/reg/reg_child";
const std::string kQreg = std::string(QTEST_BINARY_DIR) + "/tools/qreg/qreg";

TEST_F(Reg, WriterAndReaderInTwoProcesses) {
  constexpr int kValues = 150;
  Child writer = spawn({kChild, "writer", "SOFTWARE\\Shared", std::to_string(kValues)}, false);
  ASSERT_GT(writer.pid, 0);
  // While the other process writes, every value that "count" promises is
  // there, and this process writes too.
  HKEY mine = create("SOFTWARE\\Mine");
  std::uint32_t seen = 0;
  bool last_round = false;
  for (int round = 0; !last_round; ++round) {
    // After the writer has ended, one more round sees its last value.
    int st = 0;
    // With WNOHANG this returns 0 while the writer runs and its pid once it has ended. That reaps
    // the child, and the loop then stops after this round, so the pid is not waited for again.
    if (waitpid(writer.pid, &st, WNOHANG) == writer.pid) {
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer failed";
      last_round = true;
    }
    HKEY k = nullptr;
    // The writer may not have made its key or the first count yet. Such rounds pass without a
    // check and do just this process's own write.
    if (open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k) == ERROR_SUCCESS) {
      std::uint32_t count = 0;
      DWORD size = 4;
      if (query_value(k, "count", nullptr, &count, &size) == ERROR_SUCCESS) {
        EXPECT_GE(count, seen);
        seen = count;
        // The writer stores v<i> first and then count = i + 1, so a count of 3 means that v0, v1
        // and v2 must be readable. A missing one would mean that commits were seen out of order.
        for (std::uint32_t i = 0; i < count; ++i) {
          std::uint32_t v = 0xffffffff;
          size = 4;
          std::string name = "v" + std::to_string(i);
          ASSERT_EQ(query_value(k, name.c_str(), nullptr, &v, &size), ERROR_SUCCESS) << name;
          ASSERT_EQ(v, i);
        }
      }
      close_key(k);
    }
    std::uint32_t r = static_cast<std::uint32_t>(round);
    // Twenty names are used in turn, so most of these writes replace a value instead of adding
    // one.
    std::string name = "r" + std::to_string(round % 20);
    ASSERT_EQ(set_value(mine, name.c_str(), REG_DWORD, &r, 4), ERROR_SUCCESS);
  }
  EXPECT_EQ(seen, static_cast<std::uint32_t>(kValues));
  close_key(mine);
}

TEST_F(Reg, KilledWriterLeavesWholeTransactions) {
  Child churn = spawn({kChild, "churn", "SOFTWARE\\Churn"}, true);
  ASSERT_GT(churn.pid, 0);
  // Let it commit a few dozen values, then kill it in the middle of its work.
  int dots = 0;
  char buf[64];
  // The child prints one dot per finished write and uses 50 names in turn, so 60 dots mean that
  // big0 to big49 have been written at least once. The check for 50 values below depends on this.
  while (dots < 60) {
    // The global read is named explicitly because the fixture has a member called read. A result
    // of 0 means that the child ended and closed the pipe.
    ssize_t n = ::read(churn.out, buf, sizeof buf);
    ASSERT_GT(n, 0) << "churn ended early";
    dots += static_cast<int>(n);
  }
  kill(churn.pid, SIGKILL);
  // Confirms that the child died from the signal and did not stop by itself on a failed write.
  // Once it is reaped, it no longer writes to the database.
  EXPECT_EQ(wait_exit(churn.pid), 128 + SIGKILL);
  close(churn.out);

  std::string out;
  ASSERT_EQ(qtest::shell("sqlite3 '" + root() + "/registry.db' 'PRAGMA integrity_check'", &out), 0) << out;
  EXPECT_EQ(out, "ok\n");
  // Every value is one whole write: its bytes all carry the number of the
  // write that made it.
  HKEY k = nullptr;
  ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Churn", 0, KEY_READ, &k), ERROR_SUCCESS);
  std::vector<unsigned char> data(64 * 1024);
  int values = 0;
  for (DWORD i = 0;; ++i) {
    char name[16];
    DWORD chars = sizeof name, size = static_cast<DWORD>(data.size()), type = 0;
    DWORD e = enum_value(k, i, name, &chars, &type, data.data(), &size);
    if (e == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(e, ERROR_SUCCESS);
    ASSERT_EQ(size, data.size());
    std::uint32_t n;
    std::memcpy(&n, data.data(), 4);
    // The first four bytes hold the write's number. Write 73, for instance, belongs in "big23" and
    // has 0x49 in its remaining bytes; a mix of two writes would break one of these checks.
    EXPECT_EQ(std::string(name, chars), "big" + std::to_string(n % 50));
    const std::vector<unsigned char> want(data.size() - 4, static_cast<unsigned char>(n & 0xff));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), data.begin() + 4)) << name;
    ++values;
  }
  EXPECT_GE(values, 50);
  close_key(k);
  // And the registry takes writes again.
  HKEY w = create("SOFTWARE\\Churn\\After");
  close_key(w);
}

// ---------------------------------------------------------------- notification

bool signalled(HANDLE event, DWORD timeout_ms) { return wait_for_single(event, timeout_ms) == WAIT_OBJECT_0; }

// Manual reset and not signalled at first: checking the event does not clear it, so a test calls
// reset_event before it looks for another signal.
HANDLE new_event() { return create_event(nullptr, TRUE, FALSE, nullptr); }

// Each watch's event is checked only after a sentinel watch, registered
// before the change, has fired for a later change, twice: the watcher thread
// has by then finished the pass that looked at every change before the
// sentinel's, so "not signalled" is certain.
class Notify : public Reg {
 protected:
  void SetUp() override {
    // A key of its own, watched without its subtree, so that the changes the tests make elsewhere
    // do not fire the sentinel.
    sentinel_key_ = create("SOFTWARE\\Sentinel");
    sentinel_ = new_event();
    ASSERT_EQ(notify_change(sentinel_key_, false, REG_NOTIFY_CHANGE_LAST_SET, sentinel_, true), ERROR_SUCCESS);
  }
  void TearDown() override {
    close_key(sentinel_key_);
    close_handle(sentinel_);
  }
  // Changes the sentinel and waits (at most 20 s, a guard against a hang)
  // for its event, twice; the sentinel is armed again afterwards.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      std::uint32_t v = 1;
      // The same value is written again and again, so settle() relies on a write of equal data
      // counting as a change.
      ASSERT_EQ(set_value(sentinel_key_, "tick", REG_DWORD, &v, 4), ERROR_SUCCESS);
      ASSERT_TRUE(signalled(sentinel_, 20000)) << "the sentinel was never signalled";
      // A request fires once, so it has to be made again. The event is cleared first: clearing it
      // after the new request could wipe out a signal that request had already given.
      reset_event(sentinel_);
      ASSERT_EQ(notify_change(sentinel_key_, false, REG_NOTIFY_CHANGE_LAST_SET, sentinel_, true), ERROR_SUCCESS);
    }
  }
  HKEY sentinel_key_ = nullptr;
  HANDLE sentinel_ = nullptr;
};

TEST_F(Notify, SignalsChangesTheFilterAndSubtreeSelect) {
  struct Case {
    const char* what;
    bool subtree;
    DWORD filter;
    const char* change;  // "set K\x", "del K\x", "key K\x" (create), "delkey K\x", "delval K"
    bool fires;
  };
  const Case cases[] = {
      {"value of the key", false, REG_NOTIFY_CHANGE_LAST_SET, "set W", true},
      {"value in other case", false, REG_NOTIFY_CHANGE_LAST_SET, "set w", true},
      {"value below, no subtree", false, REG_NOTIFY_CHANGE_LAST_SET, "set W\\A", false},
      {"value below, subtree", true, REG_NOTIFY_CHANGE_LAST_SET, "set W\\A", true},
      {"value deep below, subtree", true, REG_NOTIFY_CHANGE_LAST_SET, "set W\\A\\B", true},
      {"value of a sibling with a longer name", true, REG_NOTIFY_CHANGE_LAST_SET, "set W2", false},
      {"value deleted", false, REG_NOTIFY_CHANGE_LAST_SET, "delval W", true},
      {"subkey added, names", false, REG_NOTIFY_CHANGE_NAME, "key W\\New", true},
      {"subkey added, values only", false, REG_NOTIFY_CHANGE_LAST_SET, "key W\\New", false},
      {"value set, names only", true, REG_NOTIFY_CHANGE_NAME, "set W\\A", false},
      {"subkey added deep, subtree", true, REG_NOTIFY_CHANGE_NAME, "key W\\A\\New", true},
      {"subkey added deep, no subtree", false, REG_NOTIFY_CHANGE_NAME, "key W\\A\\New", false},
      {"subkey deleted", false, REG_NOTIFY_CHANGE_NAME, "delkey W\\A\\B", false},
      {"subkey deleted, subtree", true, REG_NOTIFY_CHANGE_NAME, "delkey W\\A\\B", true},
      {"a key below deleted, values only", true, REG_NOTIFY_CHANGE_LAST_SET, "delkey W\\A\\B", false},
      {"attributes never change", true, REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY, "set W", false},
  };
  // Each case needs the same tree at its start. The deletes that end the round go from the deepest
  // key upwards, since delete_key refuses a key with subkeys, and they ignore keys the case did
  // not make.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    close_key(create("SOFTWARE\\N\\W\\A\\B"));
    close_key(create("SOFTWARE\\N\\W2"));
    // Splits the change at its first space: "delkey W\A\B" gives the operation "delkey" and the
    // path "SOFTWARE\N\W\A\B".
    std::string op(c.change, std::strchr(c.change, ' '));
    std::string path = std::string("SOFTWARE\\N\\") + (std::strchr(c.change, ' ') + 1);
    std::uint32_t v = 1;
    if (op == "delval") {  // a value to delete, there before the request
      HKEY k = create(path);
      ASSERT_EQ(set_value(k, "x", REG_DWORD, &v, 4), ERROR_SUCCESS);
      close_key(k);
    }
    HKEY w = nullptr;
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\N\\W", 0, KEY_NOTIFY | KEY_READ, &w), ERROR_SUCCESS);
    HANDLE ev = new_event();
    // Requested after the tree and any value to delete are in place, so that building them cannot
    // count as the change under test.
    ASSERT_EQ(notify_change(w, c.subtree, c.filter, ev, true), ERROR_SUCCESS);
    if (op == "set") {
      // The keys named by the set cases exist already, so create just opens them and the value is
      // the one change made.
      HKEY k = create(path);
      ASSERT_EQ(set_value(k, "x", REG_DWORD, &v, 4), ERROR_SUCCESS);
      close_key(k);
    } else if (op == "delval") {
      HKEY k = create(path);
      ASSERT_EQ(delete_value(k, "x"), ERROR_SUCCESS);
      close_key(k);
    } else if (op == "key") {
      close_key(create(path));
    } else if (op == "delkey") {
      ASSERT_EQ(delete_key(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_SUCCESS);
    }
    // Must come before the check, which does not wait: for the cases that expect no signal, an
    // early look would prove nothing.
    settle();
    EXPECT_EQ(signalled(ev, 0), c.fires);
    close_key(w);
    close_handle(ev);
    // A fresh tree for the next case.
    for (const char* p : {"SOFTWARE\\N\\W\\A\\New", "SOFTWARE\\N\\W\\A\\B", "SOFTWARE\\N\\W\\A", "SOFTWARE\\N\\W\\New",
                          "SOFTWARE\\N\\W", "SOFTWARE\\N\\W2"})
      delete_key(HKEY_LOCAL_MACHINE, p);
  }
}

TEST_F(Notify, DeletingTheWatchedKeySignals) {
  HKEY w = create("SOFTWARE\\Gone\\Below");
  HANDLE ev = new_event();
  // The filter asks for value changes and no subtree, but losing the watched key itself signals
  // all the same. The table above shows that deleting a key below it does not.
  ASSERT_EQ(notify_change(w, false, REG_NOTIFY_CHANGE_LAST_SET, ev, true), ERROR_SUCCESS);
  ASSERT_EQ(delete_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone\\Below"), ERROR_SUCCESS);
  settle();
  EXPECT_TRUE(signalled(ev, 0));
  close_key(w);
  close_handle(ev);
}

TEST_F(Notify, FiresOnceAndOnClose) {
  HKEY w = create("SOFTWARE\\Once");
  HANDLE ev = new_event();
  ASSERT_EQ(notify_change(w, true, REG_NOTIFY_CHANGE_LAST_SET, ev, true), ERROR_SUCCESS);
  set_dword(w, "a", 1);
  settle();
  ASSERT_TRUE(signalled(ev, 0));
  // Not requested again: a further change does not signal.
  reset_event(ev);
  set_dword(w, "b", 2);
  settle();
  EXPECT_FALSE(signalled(ev, 0));
  // A pending request ends, signalled, when its handle is closed; the
  // caller may close its own handle of the event first.
  HANDLE ev2 = new_event();
  // Two requests with different filters are pending on one handle at the same time, and closing
  // the key has to end both.
  ASSERT_EQ(notify_change(w, true, REG_NOTIFY_CHANGE_LAST_SET, ev, true), ERROR_SUCCESS);
  ASSERT_EQ(notify_change(w, true, REG_NOTIFY_CHANGE_NAME, ev2, true), ERROR_SUCCESS);
  // The request must therefore keep the event usable by itself; the caller's handle is gone by the
  // time close_key signals it.
  close_handle(ev2);
  ASSERT_EQ(close_key(w), ERROR_SUCCESS);
  // Checked with no wait and no settle(), so close_key has to signal before it returns.
  EXPECT_TRUE(signalled(ev, 0));
  close_handle(ev);
}

TEST_F(Notify, RefusesBadRequests) {
  HKEY w = create("SOFTWARE\\Bad");
  HANDLE ev = new_event();
  // The last argument false asks for a call that would block until a change; that form is refused
  // even with a usable event.
  EXPECT_EQ(notify_change(w, true, REG_NOTIFY_CHANGE_LAST_SET, ev, false), ERROR_INVALID_PARAMETER);
  // The filter must name at least one kind of change and hold no bit outside the accepted ones: 0
  // and 0x40 both fail, while 0xF is taken in the next test.
  EXPECT_EQ(notify_change(w, true, 0, ev, true), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(notify_change(w, true, 0x40, ev, true), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(notify_change(w, true, REG_NOTIFY_CHANGE_LAST_SET, nullptr, true), ERROR_INVALID_PARAMETER);
  // A mutex can be waited on like an event but cannot be signalled like one, so the kind of handle
  // has to be checked as well.
  HANDLE mutex = create_mutex(nullptr, FALSE, nullptr);
  EXPECT_EQ(notify_change(w, true, REG_NOTIFY_CHANGE_LAST_SET, mutex, true), ERROR_INVALID_HANDLE);
  close_handle(mutex);
  HKEY deleted = create("SOFTWARE\\Bad\\Gone");
  ASSERT_EQ(delete_key(w, "Gone"), ERROR_SUCCESS);
  EXPECT_EQ(notify_change(deleted, true, REG_NOTIFY_CHANGE_LAST_SET, ev, true), ERROR_KEY_DELETED);
  close_key(deleted);
  close_key(w);
  close_handle(ev);
}

TEST_F(Notify, ChangeByAnotherProcessSignals) {
  HKEY w = create("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage");
  HANDLE ev = new_event();
  ASSERT_EQ(notify_change(w, true, 0xF, ev, true), ERROR_SUCCESS);
  Child c = spawn({kQreg, "set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", "Bind", "REG_MULTI_SZ",
                   "\\Device\\{A}\\0\\Device\\{B}"},
                  false);
  ASSERT_GT(c.pid, 0);
  // The tool has exited with 0, so its write is finished before the value is read below. The
  // signal may still be on its way, which is why the wait that follows has a timeout.
  ASSERT_EQ(wait_exit(c.pid), 0);
  // Waited on together with another handle, as an event loop does; at
  // most 20 s, a guard against a hang.
  HANDLE other = new_event();
  HANDLE both[2] = {other, ev};
  // FALSE waits for either handle. The result is WAIT_OBJECT_0 plus the index of the one that is
  // signalled, so 1 means ev, since other is not set by anything here.
  EXPECT_EQ(wait_for_multiple(2, both, FALSE, 20000), WAIT_OBJECT_0 + 1);
  close_handle(other);
  DWORD type = 0;
  std::string data;
  EXPECT_EQ(read(w, "Bind", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  // The tool turns the two typed characters \0 into a NUL between the strings and ends the list
  // with two: 11 + 1 + 11 + 2 = 25 bytes.
  EXPECT_EQ(data, std::string("\\Device\\{A}\0\\Device\\{B}\0\0", 25));
  close_key(w);
  close_handle(ev);
}

}  // namespace
