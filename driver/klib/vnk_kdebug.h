// The driver's log call and its kernel debug ring: one topic mask gates
// every log site; the text goes to the ring when it runs, else (also) to the
// system event log. VNK_IOCTL_KDEBUG_CMD starts, sizes, resets and reads
// the ring and changes and lists the topics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum : std::uint32_t {
  VNK_DBG_DRIVER = 0x1,
  VNK_DBG_ERROR = 0x2,
  VNK_DBG_WARN = 0x4,
  VNK_DBG_NDIS = 0x8,
  VNK_DBG_PACKET = 0x10,
  VNK_DBG_MEM = 0x20,
  VNK_DBG_INIT = 0x40,
  VNK_DBG_IOCTL = 0x80,
  VNK_DBG_REDIRECT = 0x100,
  VNK_DBG_ARP = 0x200,
  VNK_DBG_VDHCP = 0x400,
  VNK_DBG_VNIC = 0x800,
  VNK_DBG_RTM = 0x1000,
  VNK_DBG_FILTER = 0x2000,
  VNK_DBG_SOFTIRQ = 0x4000,
  VNK_DBG_PLO = 0x8000,
  VNK_DBG_FORWARD = 0x10000,
};
constexpr std::uint32_t VNK_KDEBUG_DEFAULT_MASK = 6;
constexpr std::size_t VNK_KDEBUG_REQUEST_SIZE = 56;
constexpr std::size_t VNK_KDEBUG_TOPIC_SIZE = 36;
constexpr std::uint32_t VNK_KDEBUG_DEFAULT_SIZE = 0x20000;
// The largest number of topic records opcodes 5 and 6 take (the adapter
// utility sends at most 31).
constexpr int VNK_KDEBUG_MAX_TOPIC_RECORDS = 64;

// The topic mask of module "vnk"; read without a lock by every log site.
extern std::atomic<std::uint32_t> vnk_kdebug_mask;

inline bool vnk_kdebug_on(std::uint32_t topics) {
  return (vnk_kdebug_mask.load(std::memory_order_relaxed) & topics) != 0;
}

int vnk_kdebug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs when any of `topics` is enabled; the arguments are not evaluated
// otherwise.
#define VNK_LOG(topics, ...)                     \
  do {                                           \
    if (vnk_kdebug_on(topics)) vnk_kdebug_printf(__VA_ARGS__); \
  } while (0)

int vnk_kdebug_init();
void vnk_kdebug_fini();
int vnk_kdebug_buf_init(std::uint32_t size, bool start);
void vnk_kdebug_stop(bool free_buffer);
// The command handler of VNK_IOCTL_KDEBUG_CMD over the 56-byte block.
int vnk_kdebug_handle_cmd(std::uint8_t* request);

// For tests: the ring's size (0 without a buffer), whether it runs, and its
// indices.
struct vnk_kdebug_state {
  std::uint32_t size;
  bool running;
  std::uint32_t read;
  std::uint32_t write;
};
vnk_kdebug_state vnk_kdebug_snapshot();
