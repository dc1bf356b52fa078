// The kernel debug commands: reset, set (buffer size and topics), start
// (drain the ring into a file or standard error), stat and topics.
//
// The set grammar, as read here: set [-b KB] [-a|-r TOPIC...]. -b comes
// first; -a or -r, once, takes every word after it to the end of the line
// as a topic name. A word that begins with '-' inside the topic list, a
// second -a/-r, a stray word, a missing value or a size that is no decimal
// number from 0 to 16384 is a syntax error (-99).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/file/file.h"
#include "platform/paths/paths.h"
#include "platform/sync/sync.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"
#include "setup/utils/vnk_utils.h"

namespace bytes = plat::bytes;

namespace {

constexpr const char* kLoomwire = "Zorquin Loomwire";
constexpr std::uint32_t kReadCapacity = 0x100000;
constexpr std::uint32_t kIdleBelow = 8192;
constexpr int kMaxTopics = 31;
constexpr int kTopicCapacity = 32;
// The driver's ring is at most 16 MiB.
constexpr long kMaxSizeKB = 16384;

struct kdebug_request {
  std::uint8_t b[VNK_KDEBUG_REQUEST_SIZE] = {};
  explicit kdebug_request(std::uint32_t opcode) { bytes::put_le32(b + VNK_KDR_OPCODE, opcode); }
  void value(std::uint32_t v) { bytes::put_le32(b + VNK_KDR_VALUE, v); }
  std::uint32_t value() const { return bytes::le32(b + VNK_KDR_VALUE); }
  void pointer(std::size_t at, const void* p) { bytes::put_le64(b + at, vnk_user_pointer(p)); }
  int send() { return zqioctl(VNK_IOCTL_KDEBUG_CMD, b); }
};

// A decimal number of KB within the ring's range; false for anything else.
bool parse_kb(const char* text, std::uint32_t* kb) {
  if (!text || !*text || std::strlen(text) > 5) return false;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (v > kMaxSizeKB) return false;
  *kb = static_cast<std::uint32_t>(v);
  return true;
}

// Prints the topics of module 0 (all, or the enabled ones). Returns -1 in
// every case, as its callers ignore it.
int vnk_kdebug_utils_get_topics(const char* module, int index, bool enabled) {
  kdebug_request r(enabled ? VNK_KD_ENABLED_TOPICS : VNK_KD_ALL_TOPICS);
  std::vector<std::uint8_t> records(kTopicCapacity * VNK_KDEBUG_TOPIC_SIZE, 0);
  if (module) std::strncpy(reinterpret_cast<char*>(r.b + VNK_KDR_MODULE), module, VNK_KDR_MODULE_SIZE);
  bytes::put_le32(r.b + VNK_KDR_INDEX, static_cast<std::uint32_t>(module ? -1 : index));
  bytes::put_le32(r.b + VNK_KDR_TOPIC_CAP, kTopicCapacity);
  r.pointer(VNK_KDR_TOPIC_PTR, records.data());
  if (r.send() != 0) {
    vnk_trace(-1, "%s: failed to get the topics of module %s", "vnk_kdebug_utils_get_topics", module ? module : "0");
    if (module) std::fprintf(stderr, "Unknown kernel debugging module %s\n", module);
    return -1;
  }
  char name[VNK_KDR_MODULE_SIZE + 1] = {};
  std::memcpy(name, r.b + VNK_KDR_MODULE, VNK_KDR_MODULE_SIZE);
  std::uint32_t count = bytes::le32(r.b + VNK_KDR_TOPIC_CAP);
  if (count > kTopicCapacity) count = kTopicCapacity;
  std::fprintf(stderr, "Module: %s\n* %sKernel debugging options:\n ", name, enabled ? "Enabled " : "");
  if (count == 0) {
    std::fprintf(stderr, "None\n\n");
    return -1;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    char topic[VNK_KDEBUG_TOPIC_NAME + 1] = {};
    std::memcpy(topic, records.data() + i * VNK_KDEBUG_TOPIC_SIZE, VNK_KDEBUG_TOPIC_NAME);
    std::fprintf(stderr, "%s ", topic);
  }
  std::fprintf(stderr, "\n\n");
  return -1;
}

// Writes the ring records in data to out.
void vnk_kdebug_utils_report(FILE* out, const std::uint8_t* data, std::size_t length) {
  std::size_t at = 0;
  while (at < length) {
    std::size_t left = length - at;
    if (left < 4) {
      vnk_trace(0, "%s: Not enough space for header (%d). Buffer discarded.", "vnk_kdebug_utils_report",
                static_cast<int>(left));
      return;
    }
    std::uint8_t op = data[at], sub = data[at + 1];
    std::size_t len = bytes::be16(data + at + 2);
    if (len > left - 4) {
      vnk_trace(0, "%s: Not enough space in buffer (cur=%d len=%d buflen=%d).Buffer discarded",
                "vnk_kdebug_utils_report", static_cast<int>(at), static_cast<int>(len), static_cast<int>(length));
      return;
    }
    const char* text = reinterpret_cast<const char*>(data + at + 4);
    switch (op) {
      case 'F':
        std::fprintf(out, "------ buffer full. messages lost. -------\n");
        vnk_trace(0, "%s: kernel buffer is full. messages lost.", "vnk_kdebug_utils_report");
        break;
      case 'R':
        if (sub == 'R')
          std::fwrite(text, 1, strnlen(text, len), out);  // the text up to its NUL, never past the record
        else
          vnk_trace(0, "%s: illegal string subcode %d\n", "vnk_kdebug_utils_report", sub);
        break;
      case 'S':
        std::fprintf(out, "----- %s kernel debug - start ------\n", kLoomwire);
        break;
      default:
        vnk_trace(0, "%s: illegal opcode %d\n", "vnk_kdebug_utils_report", op);
        break;
    }
    at += 4 + len;
  }
}

}  // namespace

int vnk_kdebug_utils_reset(int argc, char**) {
  if (argc != 1) return VNK_EXIT_KDEBUG_SYNTAX;
  kdebug_request r(VNK_KD_RESET);
  if (r.send() != 0) {
    std::fprintf(stderr, "Failed to default all kernel debugging options\n");
    return -1;
  }
  std::fprintf(stderr, "Defaulting all kernel debugging options\n");
  return 0;
}

int vnk_kdebug_utils_set(int argc, char** argv) {
  if (argc < 2) return VNK_EXIT_KDEBUG_SYNTAX;
  bool have_size = false;
  std::uint32_t kb = 0;
  int topic_op = -1;
  std::vector<const char*> topics;
  int index = 1;
  for (;;) {
    int before = index;
    char* arg = nullptr;
    int c = zqgetopt(argc, argv, "b:a:r:", 1, &arg, &index);
    if (c == -1) {
      if (index < argc) return VNK_EXIT_KDEBUG_SYNTAX;  // stray words after the options
      break;
    }
    // zqgetopt passes over words that are no option: here they are errors.
    if (c == '?' || index - before != 2) return VNK_EXIT_KDEBUG_SYNTAX;
    if (c == 'b') {
      if (have_size || !parse_kb(arg, &kb)) return VNK_EXIT_KDEBUG_SYNTAX;
      have_size = true;
      continue;
    }
    // -a or -r: its argument and every word after it are topic names.
    topic_op = c == 'a' ? VNK_KD_ADD_TOPICS : VNK_KD_REMOVE_TOPICS;
    topics.push_back(arg);
    for (; index < argc; ++index) topics.push_back(argv[index]);
    for (const char* t : topics)
      if (t[0] == '-') return VNK_EXIT_KDEBUG_SYNTAX;
    if (static_cast<int>(topics.size()) > kMaxTopics) return VNK_EXIT_KDEBUG_SYNTAX;
    break;
  }
  int result = 0;
  if (have_size) {
    kdebug_request r(VNK_KD_START);
    r.value(kb * 1024);
    if (r.send() == 0) {
      std::fprintf(stderr, "Initialized kernel debugging buffer to size %dK\n", static_cast<int>(kb));
    } else {
      if (errno == ENOMEM)
        std::fprintf(stderr, "Failed to allocate kernel debugging buffer\n");
      else
        QxReportError(0, -1, "Failed to allocate kernel debugging buffer");
      result = -1;
    }
  }
  if (topic_op >= 0) {
    std::vector<std::uint8_t> records(topics.size() * VNK_KDEBUG_TOPIC_SIZE, 0);
    for (std::size_t i = 0; i < topics.size(); ++i)
      std::strncpy(reinterpret_cast<char*>(records.data() + i * VNK_KDEBUG_TOPIC_SIZE), topics[i],
                   VNK_KDEBUG_TOPIC_NAME);
    kdebug_request r(static_cast<std::uint32_t>(topic_op));
    r.value(static_cast<std::uint32_t>(topics.size()));
    r.pointer(VNK_KDR_PTR, records.data());
    if (r.send() != 0) {
      std::fprintf(stderr, "Unknown kernel debugging module %s\n", "vnk");
      errno = ENXIO;
      result = -1;
    }
  }
  return result;
}

int vnk_kdebug_utils_start(int argc, char** argv) {
  if (argc != 1 && !(argc == 3 && std::strcmp(argv[1], "-o") == 0)) return VNK_EXIT_KDEBUG_SYNTAX;
  FILE* out = stderr;
  if (argc == 3) {
    std::string host;
    if (plat::map_path(argv[2], &host) == 0) out = std::fopen(host.c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "%s: cannot open %s for writing\n", kLoomwire, argv[2]);
      out = stderr;
    }
  }
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kReadCapacity]);
  if (!buffer) {
    std::fprintf(stderr, "%s failed to allocate memory\n", kLoomwire);
    if (out != stderr) std::fclose(out);
    return -1;
  }
  for (;;) {
    kdebug_request r(VNK_KD_READ);
    r.value(kReadCapacity);
    r.pointer(VNK_KDR_PTR, buffer.get());
    if (r.send() != 0) break;
    std::uint32_t got = r.value();
    if (got > kReadCapacity) got = kReadCapacity;
    vnk_kdebug_utils_report(out, buffer.get(), got);
    if (got < kIdleBelow) {
      std::fflush(out);
      plat::sleep_ms(1000);
    }
  }
  // The ring stopped (reset, or not started): the normal end. Any other
  // failure is the command's failure.
  int result = errno == ENXIO ? 0 : -1;
  if (result == 0)
    std::fprintf(stderr, "%s no kernel debugging buffer\n", kLoomwire);
  else
    std::fprintf(stderr, "%s failed to send kernel debug command\n", kLoomwire);
  if (out != stderr) std::fclose(out);
  return result;
}

int vnk_kdebug_utils_stat(int argc, char**) {
  if (argc != 1) return VNK_EXIT_KDEBUG_SYNTAX;
  kdebug_request r(VNK_KD_SIZE);
  if (r.send() != 0) {
    std::fprintf(stderr, "%s failed to send kernel debug command\n", kLoomwire);
    return -1;
  }
  std::fprintf(stderr, "Kernel debugging buffer size is %d KB\n", static_cast<int>(r.value() / 1024));
  vnk_kdebug_utils_get_topics(nullptr, 0, true);
  return 0;
}

int vnk_kdebug_utils_topics(int argc, char**) {
  if (argc != 1) return VNK_EXIT_KDEBUG_SYNTAX;
  vnk_kdebug_utils_get_topics(nullptr, 0, false);
  return 0;
}
