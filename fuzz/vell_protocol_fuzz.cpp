// The gateway's control messages: any payload goes through the tunnel's
// receive path, and an accepted hello_reply's lease data must be sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "service/protocol/vell_protocol.h"

namespace {

int on_send(void*, const char*, int) { return 0; }
void on_connected(void*, const vell_lease_data* lease) {
  if (lease->block_count < 0 || (lease->block_count > 0 && !lease->blocks)) abort();
  if (lease->app_count < 0 || lease->app_count > VELL_MAX_APPS) abort();
  if (lease->keepalive_s < 1 || lease->keepalive_s > VELL_MAX_KEEPALIVE) abort();
  if (strnlen(lease->dns_suffix, VELL_NAME_SIZE) == VELL_NAME_SIZE) abort();
  for (int i = 0; i < lease->block_count; i++) {
    if (lease->blocks[i].address & ~lease->blocks[i].mask) abort();  // unaligned
  }
}
void on_reconnected(void*) {}
void on_disconnected(void*, int, const char* text) {
  if (!text) abort();
}
void on_abort(void*, int, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vell_protocol proto(nullptr, on_send, on_connected, on_reconnected, on_disconnected, on_abort);
  proto.handle_vell_protocol_packet(reinterpret_cast<const char*>(data), static_cast<int>(size));
  return 0;
}
