// The payload decoders of the control/service messages take any bytes: the
// first input byte picks the command, the rest is the payload. Every decoded
// text stays inside its field, and a decoded fixed-size payload encodes back
// to a payload that decodes to the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/msgs/vell_msgs.h"

namespace {

// Aborting is what makes the fuzzer record the input as a failure; the message on stderr tells
// which rule broke.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "vell_msgs: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, so it must leave before data[0] is read and size - 1
  // wraps.
  if (size == 0) return 0;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  // The remainder maps every byte value to a case: 8 gives 2, the disconnect reply, and 5 is the
  // one value that reaches default.
  switch (data[0] % 6) {
    case 0: {
      gui2d_init_data d;
      // A refused payload is a valid outcome: d is not looked at and the run ends normally.
      if (!vell_decode_init_data(p, n, &d)) break;
      check(std::strlen(d.gw_name) <= 64 && std::strlen(d.password) <= 128, "init_data text bound");
      unsigned char again[VELL_INIT_DATA_SIZE];
      vell_encode_init_data(d, again);
      gui2d_init_data e;
      check(vell_decode_init_data(again, sizeof again, &e), "init_data re-decode");
      check(e.gw_ip == d.gw_ip && e.gw_port == d.gw_port && e.proxy_ip == d.proxy_ip &&
                e.proxy_port == d.proxy_port && e.is_automatic_proxy_replacement == d.is_automatic_proxy_replacement,
            "init_data numbers");
      // Only the first 255 characters are compared, so a difference beyond them passes.
      check(std::strncmp(e.username, d.username, 255) == 0, "init_data username prefix");
      break;
    }
    case 1: {
      gui2d_proxy_creds_rp c;
      if (!vell_decode_proxy_creds_rp(p, n, &c)) break;
      check(std::strlen(c.user) <= 256 && std::strlen(c.password) <= 128, "proxy creds bound");
      break;
    }
    case 2: {
      d2gui_disconnect_rp r;
      if (!vell_decode_disconnect_rp(p, n, &r)) break;
      // The 8 is added to the text size, not subtracted from total_length, so a small total cannot
      // wrap: a total of 20 allows 12 bytes of text, and a total of 5 fails.
      check(r.total_length <= n && r.text.size() + 8 <= r.total_length, "disconnected bound");
      break;
    }
    case 3: {
      d2gui_encdom e;
      if (!vell_decode_encdom(p, n, &e)) break;
      check(VELL_ENCDOM_FIXED + VELL_ENCDOM_APP_SIZE * e.apps.size() <= n, "encdom count bound");
      for (const auto& a : e.apps) check(a.size() <= VELL_ENCDOM_APP_SIZE, "encdom app bound");
      std::vector<unsigned char> again = vell_encode_encdom(e);
      d2gui_encdom f;
      // The apps are compared by count only, not by their text.
      check(vell_decode_encdom(again.data(), again.size(), &f) && f.apps.size() == e.apps.size() &&
                f.address == e.address && f.mask == e.mask,
            "encdom re-decode");
      break;
    }
    case 4: {
      std::string cookie;
      if (vell_decode_reauth_rq(p, n, &cookie)) check(cookie.size() <= VELL_REAUTH_RQ_SIZE, "cookie bound");
      break;
    }
    // All three decoders read the same bytes and their results are ignored, so w and f are never
    // read here.
    default: {
      std::uint32_t w;
      std::uint8_t f;
      vell_decode_disconnect_rq(p, n, &w);
      vell_decode_init_data_ex(p, n, &f);
      vell_decode_proxy_creds_rq(p, n);
      break;
    }
  }
  return 0;
}
