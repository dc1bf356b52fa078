// A block read from the adapter's message ring, as the service splits it
// into records and parses each as a trap: every packet handed to a slot's
// handler lies inside the block, with its prefix inside the packet's data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/vnk/vnk_traffic.h"
#include "service/vnk/yxkmsg.h"

namespace {

const std::uint8_t* g_begin = nullptr;
const std::uint8_t* g_end = nullptr;

void check(void*, const vnk_packet_desc* p) {
  auto* start = reinterpret_cast<std::uint8_t*>(p->start);
  if (p->length < 0 || p->extra_prefix < 0 || p->extra_prefix > p->length || start < g_begin ||
      static_cast<std::size_t>(g_end - start) < static_cast<std::size_t>(p->length))
    std::abort();
  std::memset(start, 0xA5, static_cast<std::size_t>(p->extra_prefix));  // the tunnel's header goes here
  volatile std::uint8_t sum = 0;
  for (int i = p->extra_prefix; i < p->length; ++i) sum = static_cast<std::uint8_t>(sum + start[i]);
}

int g_opaque;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    vnk_traffic_fwd_setup(0);
    for (int i = 0; i < 3; ++i) vnk_traffic_fwd_create_cxt(check, &g_opaque, 20);  // slots 1 to 3
    return true;
  }();
  (void)ready;
  // The reader's buffer is aligned and exactly as long as the read.
  std::vector<std::uint32_t> words((size + 3) / 4 + 1);
  auto* block = reinterpret_cast<std::uint8_t*>(words.data());
  if (size) std::memcpy(block, data, size);
  g_begin = block;
  g_end = block + size;
  yxkmsg_registration reg{vnk_trap, static_cast<int>(size)};
  kmsg_handle_local(block, static_cast<int>(size), &reg);
  return 0;
}
