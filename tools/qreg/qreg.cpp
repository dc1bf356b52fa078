// qreg: queries, sets, deletes and exports registry keys and values of the
// state root ($QUILLAN_ROOT) from the command line.
//
//   qreg query  <key> [<value>]
//   qreg set    <key> <value> <type> <data>
//   qreg delete <key> [<value>]
//   qreg export <key>
//
// Keys are written HKLM\SOFTWARE\X (HKCU, HKU, HKCR and the HKEY_ names
// too). An empty value name ("") is the key's default value. Exit status:
// 0 done, 1 the registry refused or lacks what was asked, 2 bad usage.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/text.h"
#include "platform/reg/reg.h"

namespace {

using namespace plat;
using namespace plat::reg;

// Returned through fail() when a registry call reports an error.
constexpr int kFailed = 1;
// Also returned for data that does not fit its type and for an attempt to delete a whole hive.
constexpr int kUsage = 2;

int usage() {
  std::fputs(
      "usage: qreg query  <key> [<value>]\n"
      "       qreg set    <key> <value> <type> <data>\n"
      "       qreg delete <key> [<value>]\n"
      "       qreg export <key>\n"
      "keys: HKLM\\SOFTWARE\\X (HKLM, HKCU, HKU, HKCR or HKEY_LOCAL_MACHINE ...)\n"
      "types: REG_SZ REG_EXPAND_SZ REG_MULTI_SZ (items separated by \\0) REG_DWORD REG_QWORD\n"
      "       (decimal or 0x hex) REG_BINARY REG_NONE (hex bytes)\n"
      "an empty value name (\"\") is the key's default value\n",
      stderr);
  return kUsage;
}

// Gives the system's message followed by the code in parentheses. Line ends are trimmed so that
// the code stays on the same line; a code without a message reads like "Error (1234)".
std::string error_text(DWORD code) {
  std::string text = plat::format_message(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "Error";
  return text + " (" + std::to_string(code) + ")";
}

// Prints the error and returns the exit status, so commands can write "return fail(...)". A
// command that holds an open key must close it itself.
int fail(const std::string& what, DWORD code) {
  std::fprintf(stderr, "qreg: %s: %s\n", what.c_str(), error_text(code).c_str());
  return kFailed;
}

// A key argument split into the parts the registry calls take. Its members are meaningful only
// after parse_key() has returned true.
struct KeyArg {
  HKEY root;
  std::string subkey;
  std::string display;  // the long form, for messages and output
};

// Splits off the root and drops trailing backslashes, so a key typed with or without one names the
// same subkey. For HKLM\SOFTWARE\X the subkey is SOFTWARE\X; for HKLM alone it is empty, which
// cmd_delete() and export_key() treat specially.
bool parse_key(const char* text, KeyArg* out) {
  if (!split_root(text, &out->root, &out->subkey)) {
    std::fprintf(stderr, "qreg: %s: not a registry key (it must start with HKLM, HKCU, HKU or HKCR)\n", text);
    return false;
  }
  while (!out->subkey.empty() && out->subkey.back() == '\\') out->subkey.pop_back();
  out->display = root_name(out->root);
  if (!out->subkey.empty()) out->display += "\\" + out->subkey;
  return true;
}

// A row of the table that is read both ways: encode() goes from name to number, type_name() from
// number to name.
struct TypeName {
  DWORD type;
  const char* name;
};
// encode() accepts each row it does not exclude by name, and a type without a case of its own
// there is read as hex bytes. Keep that in mind when adding a row.
constexpr TypeName kTypes[] = {
    {REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},     {REG_DWORD, "REG_DWORD"}, {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},         {REG_MULTI_SZ, "REG_MULTI_SZ"}, {REG_QWORD, "REG_QWORD"},
};

std::string type_name(DWORD type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  return "REG_0x" + std::to_string(type);
}

// Two lower-case digits for each byte with sep between them: the bytes 1 and 171 give "01,ab" with
// a comma and "01ab" with an empty separator. No data gives an empty string.
std::string hex_bytes(const std::vector<unsigned char>& data, const char* sep) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += sep;
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}

// The value's data as the query output shows it.
std::string show(DWORD type, const std::vector<unsigned char>& data) {
  std::string bytes(data.begin(), data.end());
  switch (type) {
    case REG_SZ:
    // The text ends at the first NUL. If the stored data has none, find returns npos and all of it
    // is shown.
    case REG_EXPAND_SZ: return bytes.substr(0, bytes.find('\0'));
    case REG_MULTI_SZ: {
      std::string out;
      size_t pos = 0;
      bool first = true;
      // An empty item marks the end of the list. The bytes a NUL b NUL NUL give "a" from position
      // 0 and "b" from position 2, then stop at the NUL in position 4; the output is a\0b, the
      // form that "qreg set" takes.
      while (pos < bytes.size() && bytes[pos] != '\0') {
        size_t end = bytes.find('\0', pos);
        // The last item may lack its NUL. It then runs to the end of the data, and pos ends up
        // past the end, which stops the loop.
        if (end == std::string::npos) end = bytes.size();
        if (!first) out += "\\0";
        out += bytes.substr(pos, end - pos);
        first = false;
        pos = end + 1;
      }
      return out;
    }
    case REG_DWORD:
    case REG_QWORD:
      // Stored data can have any length whatever its type says, so the size is checked before 4 or
      // 8 bytes are read. Other sizes are shown as plain hex.
      if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%" PRIx64,
                      type == REG_DWORD ? plat::bytes::le32(data.data()) : plat::bytes::le64(data.data()));
        return buf;
      }
      return hex_bytes(data, "");
    default: return hex_bytes(data, "");
  }
}

bool parse_number(const char* text, std::uint64_t max, std::uint64_t* out) {
  // strtoull would skip a leading space and accept a sign, turning "-1" into the largest 64-bit
  // number, so these are refused first.
  if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 0);
  // errno catches numbers beyond 64 bits, *end catches trailing text such as "12x", and max holds
  // a REG_DWORD to 32 bits.
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

// Commas and spaces are skipped, so the comma-separated bytes of an export can be pasted back. The
// digits are all checked before the first byte is appended, which leaves *out unchanged on
// failure. Empty text is valid and gives no bytes.
bool parse_hex(const char* text, std::vector<unsigned char>* out) {
  std::string digits;
  for (const char* p = text; *p; ++p) {
    if (*p == ',' || *p == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    digits += *p;
  }
  // Two digits make a byte, so an odd count such as "abc" cannot be split.
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

// Turns the command line's type and data into the value's bytes.
bool encode(const char* type_text, const char* data, DWORD* type, std::vector<unsigned char>* bytes) {
  bool known = false;
  for (const TypeName& t : kTypes) {
    // Letter case does not matter. REG_LINK and REG_DWORD_BIG_ENDIAN are in the table so that they
    // can be shown, but they cannot be set from here.
    if (plat::text::iequals(type_text, t.name) && t.type != REG_LINK && t.type != REG_DWORD_BIG_ENDIAN) {
      *type = t.type;
      known = true;
    }
  }
  if (!known) {
    std::fprintf(stderr, "qreg: unknown type %s\n", type_text);
    return false;
  }
  std::string text(data);
  switch (*type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      bytes->assign(text.begin(), text.end());
      // The terminating NUL is part of the stored data: "abc" is stored as 4 bytes.
      bytes->push_back(0);
      return true;
    case REG_MULTI_SZ: {
      size_t pos = 0;
      // The condition only keeps empty data from adding an item; with text present, the loop ends
      // at the break after the last item.
      while (!text.empty()) {
        // This looks for two characters, a backslash and a zero, because a command line argument
        // cannot hold a real NUL. a\0b becomes a NUL b NUL, and the NUL added after the loop
        // closes the list.
        size_t sep = text.find("\\0", pos);
        std::string item = text.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
        bytes->insert(bytes->end(), item.begin(), item.end());
        bytes->push_back(0);
        if (sep == std::string::npos) break;
        pos = sep + 2;
      }
      bytes->push_back(0);
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      std::uint64_t v = 0;
      bool dword = *type == REG_DWORD;
      if (!parse_number(data, dword ? 0xFFFFFFFFULL : ~0ULL, &v)) {
        std::fprintf(stderr, "qreg: %s is not a %s (a decimal or 0x hex number%s)\n", data, type_name(*type).c_str(),
                     dword ? " below 2^32" : "");
        return false;
      }
      unsigned char word[8];
      // Little-endian order puts the low half first, so a REG_DWORD can take the first 4 of the 8
      // bytes: 1 is stored as 01 00 00 00. The limit given to parse_number() ensures that the
      // other half is zero.
      plat::bytes::put_le64(word, v);
      bytes->insert(bytes->end(), word, word + (dword ? 4 : 8));
      return true;
    }
    default:
      // REG_BINARY and REG_NONE arrive here, the accepted types without a case above.
      if (!parse_hex(data, bytes)) {
        std::fprintf(stderr, "qreg: %s is not hex bytes (pairs of hex digits)\n", data);
        return false;
      }
      return true;
  }
}

// One registry value with its raw bytes. The listing loops reuse a single object, and read_value()
// replaces its contents on success.
struct Value {
  std::string name;
  DWORD type = 0;
  std::vector<unsigned char> data;
};

// Reads value number `index` of an open key, growing the buffers as needed.
DWORD read_value(HKEY key, DWORD index, Value* v) {
  key_info info;
  if (DWORD e = query_info_key(key, &info)) return e;
  // The reported maximum does not count the terminating NUL, hence the extra character.
  std::vector<char> name(info.max_value_name_len + 1);
  v->data.assign(info.max_value_len, 0);
  for (;;) {
    // Both sizes go in as capacities and come back as lengths, so they must be set again from the
    // buffers before each try.
    DWORD name_chars = static_cast<DWORD>(name.size());
    DWORD size = static_cast<DWORD>(v->data.size());
    DWORD e = enum_value(key, index, name.data(), &name_chars, &v->type, v->data.data(), &size);
    if (e == ERROR_MORE_DATA) {  // changed meanwhile
      name.resize(name.size() * 2 + 256);
      // Uses the size the call reported if that is larger. Otherwise the buffer at least doubles,
      // so each retry has more room: 100 bytes become 456.
      v->data.resize(size > v->data.size() ? size : v->data.size() * 2 + 256);
      continue;
    }
    // ERROR_NO_MORE_ITEMS leaves here too; callers take it as the normal end of the list.
    if (e) return e;
    v->name.assign(name.data(), name_chars);
    // The buffer was sized for the largest value of the key, so it is cut to what this one holds.
    v->data.resize(size);
    return ERROR_SUCCESS;
  }
}

DWORD read_subkey_name(HKEY key, DWORD index, std::string* out) {
  // Registry key names have at most 255 characters, so 256 leaves room for the NUL and no growing
  // loop is needed.
  std::vector<char> name(256);
  DWORD chars = static_cast<DWORD>(name.size());
  if (DWORD e = enum_key(key, index, name.data(), &chars, nullptr)) return e;
  out->assign(name.data(), chars);
  return ERROR_SUCCESS;
}

void print_value(const Value& v) {
  std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), type_name(v.type).c_str(),
              show(v.type, v.data).c_str());
}

// A null value_name lists all values and then the names of the direct subkeys. An empty one is not
// null and asks for the default value alone.
int cmd_query(const KeyArg& k, const char* value_name) {
  HKEY key;
  if (DWORD e = open_key(k.root, k.subkey.c_str(), 0, KEY_READ, &key)) return fail("cannot open " + k.display, e);
  int rc = 0;
  std::printf("%s\n", k.display.c_str());
  if (value_name) {
    Value v;
    v.name = value_name;
    DWORD size = 0;
    // Called without a buffer, this only fetches the type and the size needed.
    DWORD e = query_value(key, value_name, &v.type, nullptr, &size);
    while (!e) {
      v.data.resize(size);
      e = query_value(key, value_name, &v.type, v.data.data(), &size);
      // The value may grow between the two calls. If it goes from 10 to 20 bytes, the read fails
      // with ERROR_MORE_DATA and sets size to 20; clearing e then lets the loop resize and try
      // again. Success or another error ends it.
      if (e != ERROR_MORE_DATA) break;
      e = ERROR_SUCCESS;
    }
    if (e) {
      rc = fail("cannot read value \"" + v.name + "\" of " + k.display, e);
    } else {
      v.data.resize(size);
      print_value(v);
    }
  } else {
    Value v;
    DWORD e;
    for (DWORD i = 0; (e = read_value(key, i, &v)) == ERROR_SUCCESS; ++i) print_value(v);
    // The loop stops at any error, and only ERROR_NO_MORE_ITEMS means that the list was complete.
    if (e != ERROR_NO_MORE_ITEMS) rc = fail("cannot list the values of " + k.display, e);
    std::string name;
    bool first = true;
    // If listing the values failed, rc is already set and the subkeys are skipped. e then still
    // holds the earlier error, so the check after the loop tests rc first.
    for (DWORD i = 0; rc == 0 && (e = read_subkey_name(key, i, &name)) == ERROR_SUCCESS; ++i) {
      if (first) std::printf("\n");
      first = false;
      std::printf("%s\\%s\n", k.display.c_str(), name.c_str());
    }
    if (rc == 0 && e != ERROR_NO_MORE_ITEMS) rc = fail("cannot list the subkeys of " + k.display, e);
  }
  // Each path after a successful open comes through here, so the key is closed after a failed read
  // as well.
  close_key(key);
  return rc;
}

int cmd_set(const KeyArg& k, const char* value_name, const char* type_text, const char* data) {
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  // The data is encoded before the registry is touched, so a bad type or number does not leave a
  // newly created key behind.
  if (!encode(type_text, data, &type, &bytes)) return kUsage;
  HKEY key;
  if (DWORD e = create_key(k.root, k.subkey.c_str(), 0, KEY_SET_VALUE, &key, nullptr))
    return fail("cannot create " + k.display, e);
  DWORD e = set_value(key, value_name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
  // Closed before e is tested, so that the error return does not skip it.
  close_key(key);
  if (e) return fail(std::string("cannot set value \"") + value_name + "\" of " + k.display, e);
  return 0;
}

int cmd_delete(const KeyArg& k, const char* value_name) {
  // A given but empty name is not null, so it removes the default value and leaves the key in
  // place.
  if (value_name) {
    HKEY key;
    if (DWORD e = open_key(k.root, k.subkey.c_str(), 0, KEY_SET_VALUE, &key))
      return fail("cannot open " + k.display, e);
    DWORD e = delete_value(key, value_name);
    close_key(key);
    if (e) return fail(std::string("cannot delete value \"") + value_name + "\" of " + k.display, e);
    return 0;
  }
  // An empty subkey would hand the root itself to delete_tree(). parse_key() strips trailing
  // backslashes, so the root written with one is caught here too.
  if (k.subkey.empty()) {
    std::fprintf(stderr, "qreg: %s: a whole hive cannot be deleted\n", k.display.c_str());
    return kUsage;
  }
  // The key and everything below it go in one transaction.
  if (DWORD e = delete_tree(k.root, k.subkey.c_str())) return fail("cannot delete " + k.display, e);
  return 0;
}

// Puts a backslash before each backslash and quote, as the export format requires: C:\dir becomes
// "C:\\dir".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One value in the text form of registry export files. Strings are the
// stored narrow bytes; a string that is not exactly one NUL-terminated
// text is written as hex(1) or hex(2) so that nothing is lost.
std::string export_value(const Value& v) {
  // The export format writes the default value as an unquoted @.
  std::string line = v.name.empty() ? "@" : quoted(v.name);
  line += "=";
  const std::string bytes(v.data.begin(), v.data.end());
  // The test for empty data is needed: find would return npos, and size() - 1 would wrap round to
  // the same number, so the two would compare equal.
  if (v.type == REG_SZ && !bytes.empty() && bytes.find('\0') == bytes.size() - 1)
    return line + quoted(bytes.substr(0, bytes.size() - 1));
  // A REG_DWORD of any other length falls through to hex(4), which keeps its bytes as they are.
  if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08" PRIx64, std::uint64_t{plat::bytes::le32(v.data.data())});
    return line + buf;
  }
  if (v.type == REG_BINARY) return line + "hex:" + hex_bytes(v.data, ",");
  char prefix[24];
  // The type number is in hex: REG_MULTI_SZ (7) gives hex(7) and REG_QWORD (11) gives hex(b). The
  // longest prefix, with 8 digits, takes 14 characters and fits.
  std::snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
  return line + prefix + hex_bytes(v.data, ",");
}

// Prints a key's section and then calls itself for each subkey, so a parent comes before its
// children. The key stays open during those calls, one handle for each level. An error stops the
// whole walk and is returned, but sections already printed remain in the output.
DWORD export_key(HKEY root, const std::string& subkey, const std::string& display) {
  HKEY key;
  if (DWORD e = open_key(root, subkey.c_str(), 0, KEY_READ, &key)) return e;
  std::printf("[%s]\n", display.c_str());
  Value v;
  DWORD e;
  for (DWORD i = 0; (e = read_value(key, i, &v)) == ERROR_SUCCESS; ++i) std::printf("%s\n", export_value(v).c_str());
  std::printf("\n");
  std::string name;
  // Subkeys follow only if the values were listed to the end; otherwise e keeps the error and is
  // returned below.
  if (e == ERROR_NO_MORE_ITEMS) {
    for (DWORD i = 0; (e = read_subkey_name(key, i, &name)) == ERROR_SUCCESS; ++i) {
      // Directly below a root there is no parent path, and joining would give the name a leading
      // backslash.
      std::string child = subkey.empty() ? name : subkey + "\\" + name;
      // The assignment is intended: an error from below ends the loop with e set, while success
      // leaves 0 and the loop goes on to the next subkey.
      if ((e = export_key(root, child, display + "\\" + name))) break;
    }
  }
  close_key(key);
  // Running out of subkeys is the normal end, so that code is turned into success for the caller
  // one level up.
  return e == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : e;
}

// Opens the key once just to test it, so that a missing key gives an error without a file header
// on standard output.
int cmd_export(const KeyArg& k) {
  HKEY key;
  if (DWORD e = open_key(k.root, k.subkey.c_str(), 0, KEY_READ, &key)) return fail("cannot open " + k.display, e);
  close_key(key);
  std::printf("Windows Registry Editor Version 5.00\n\n");
  if (DWORD e = export_key(k.root, k.subkey, k.display)) return fail("cannot export " + k.display, e);
  return 0;
}

}  // namespace

// Picks the command by its name and exact argument count; a known command with the wrong count
// ends at usage() like an unknown one. An absent value name is passed on as null, which differs
// from an empty one: "delete KEY" removes the tree, while an added "" removes only the default
// value.
int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  KeyArg key;
  if (cmd == "query" && (argc == 3 || argc == 4)) {
    if (!parse_key(argv[2], &key)) return kUsage;
    return cmd_query(key, argc == 4 ? argv[3] : nullptr);
  }
  if (cmd == "set" && argc == 6) {
    if (!parse_key(argv[2], &key)) return kUsage;
    return cmd_set(key, argv[3], argv[4], argv[5]);
  }
  if (cmd == "delete" && (argc == 3 || argc == 4)) {
    if (!parse_key(argv[2], &key)) return kUsage;
    return cmd_delete(key, argc == 4 ? argv[3] : nullptr);
  }
  if (cmd == "export" && argc == 3) {
    if (!parse_key(argv[2], &key)) return kUsage;
    return cmd_export(key);
  }
  return usage();
}
