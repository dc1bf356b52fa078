// The kernel message reader: one outstanding read of the ring's size on the
// device handle (the event loop's file reader), each block split into its
// records on the loop thread.
#include "service/vnk/yxkmsg.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"

namespace bytes = plat::bytes;

namespace {

constexpr const char* kTopic = "kmsg";

// Every registration made: a reader runs until its handle closes or its
// environment ends, and may hand a block over until then, so registrations
// are kept for the life of the process.
std::vector<yxkmsg_registration*>& registrations() {
  static auto* all = new std::vector<yxkmsg_registration*>;
  return *all;
}

int handle_block(plat::HANDLE, void* argument, void* buffer, unsigned long bytes) {
  kmsg_handle_local(buffer, static_cast<int>(bytes), static_cast<yxkmsg_registration*>(argument));
  return 0;
}

void handle_end(plat::HANDLE file, void* argument) {
  auto* reg = static_cast<yxkmsg_registration*>(argument);
  QX_LOG(kTopic, 0, 0, "yxkmsg: reading the ring on fd %d ended",
         static_cast<int>(reinterpret_cast<std::intptr_t>(file)));
  if (reg->end_callback) reg->end_callback();
}

int handle_number(const zqdev* dev) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(dev ? dev->handle : nullptr));
}

}  // namespace

int kmsg_handle_local(void* block, int length, yxkmsg_registration* registration) {
  if (reinterpret_cast<std::uintptr_t>(block) & 3u) {
    QX_LOG(kTopic, 0, 0, "kmsg_handle_local: mal-aligned record (%x %d)",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(block)), length);
    return -1;
  }
  if (length <= 0 || !block) return length < 0 ? -1 : 0;
  auto* base = static_cast<std::uint8_t*>(block);
  // Every record of the block is checked before any is delivered.
  int records = 0;
  for (int at = 0; at < length; ++records) {
    std::uint32_t header = length - at >= static_cast<int>(KMSG_HEADERSIZE) ? bytes::le32(base + at) : 0;
    std::uint32_t len = header & KMSG_LENGTH_MASK;
    if (length - at < static_cast<int>(KMSG_HEADERSIZE) || (len & 3u) ||
        len > static_cast<std::uint32_t>(length - at) - KMSG_HEADERSIZE) {
      QX_LOG(kTopic, 0, 0, "kmsg_handle_local: problem with record (%d %d/%d)", static_cast<int>(len), at, length);
      return -1;
    }
    at += static_cast<int>(KMSG_HEADERSIZE + len);
  }
  for (int at = 0; at < length;) {
    std::uint32_t header = bytes::le32(base + at);
    int len = static_cast<int>(header & KMSG_LENGTH_MASK);
    if (registration && registration->callback)
      registration->callback(base + at + KMSG_HEADERSIZE, len, static_cast<int>(header >> 24));
    at += static_cast<int>(KMSG_HEADERSIZE) + len;
  }
  if (records > 1) QX_LOG(kTopic, 5, 0, "kmsg_handle_local: %d records handled", records);
  return 0;
}

int yxkmsg_init(T_env* env, zqdev* dev, yxkmsg_record_cb callback) {
  return yxkmsg_init_ex(env, dev, callback, nullptr);
}

int yxkmsg_init_ex(T_env* env, zqdev* dev, yxkmsg_record_cb callback, yxkmsg_end_cb end_callback) {
  if (!dev || dev->count <= 0 || !dev->handle) {
    QX_LOG(kTopic, 0, 0, "yxkmsg_init: invalid file descriptor (%d)", handle_number(dev));
    return -1;
  }
  if (!callback) {
    // The generic dispatcher of trap handlers is not built: a reader needs
    // its record callback.
    QX_LOG(kTopic, 0, 0, "yxkmsg_init: no record callback");
    return -1;
  }
  auto* reg = static_cast<yxkmsg_registration*>(std::calloc(1, sizeof(yxkmsg_registration)));
  if (!reg) {
    QX_LOG(kTopic, 0, 0, "yxkmsg_init: calloc failed");
    return -1;
  }
  std::uint8_t size[4] = {};
  std::uint32_t ring = 0;
  if (zqdev_ioctl(dev, ZQDRV_IOCTL_GET_KMSG_BUFSIZE, size) != 0 || (ring = bytes::le32(size)) == 0 ||
      ring > 0x7FFFFFFFu) {
    QX_LOG(kTopic, 0, 0, "yxkmsg_init: failed to get kmsg buffer size");
    std::free(reg);
    return -1;
  }
  reg->callback = callback;
  reg->buffer_size = static_cast<int>(ring);
  reg->end_callback = end_callback;
  if (!T_event_set_file_ex_end_e(env, dev->handle, handle_block, handle_end, reg, reg->buffer_size)) {
    QX_LOG(kTopic, 0, 0, "yxkmsg_init: failed to start the file reader on fd %d", handle_number(dev));
    std::free(reg);
    return -1;
  }
  registrations().push_back(reg);
  QX_LOG(kTopic, 1, 0, "yxkmsg_init: initialized on fd %d buffer size %d bytes", handle_number(dev),
         reg->buffer_size);
  return 0;
}
