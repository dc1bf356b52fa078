/*
 * Decodes base64 in layers: _decode turns groups of four characters into bytes,
 * base64_decode_alloc gives it a zeroed buffer, and base64_decode_or_empty swaps a failure or an
 * empty result for an allocated empty text. The caller frees what the two allocating functions
 * hand out.
 */
#include "foundation/os/base64.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/log/qxerror.h"

namespace {

// The 6-bit value of a base64 character; "=" counts as zero bits. -1 for any
// other character.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

char* empty_text() { return (char*)calloc(1, 1); }

}  // namespace

int _decode(const char* text, size_t length, unsigned char* out) {
  unsigned char group[4];
  int have = 0;
  int written = 0;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c == '\r' || c == '\n') continue;
    group[have++] = c;
    if (have < 4) continue;
    have = 0;
    // Padding sets how many bytes the group yields: "TWE=" has count 2, so the sextets 19, 22 and
    // 4 give the two bytes "Ma".
    int count = group[2] == '=' ? 1 : group[3] == '=' ? 2 : 3;
    unsigned long bits = 0;
    for (int k = 0; k < 4; k++) {
      // count bytes need count + 1 sextets; later positions enter as zero bits, unchecked.
      int v = k <= count ? sextet(group[k]) : 0;
      if (v < 0) {
        if (QxLibTraceEnabled()) QxPrintRaw(0, 0, "_decode: input is not base64\n");
        return -1;
      }
      bits = (bits << 6) | (unsigned long)v;
    }
    for (int k = 0; k < count; k++) out[written++] = (unsigned char)(bits >> (16 - 8 * k));
  }
  return written;
}

int base64_decode_alloc(const char* text, size_t length, char** out, size_t* out_len, size_t* out_cap) {
  *out = nullptr;
  *out_len = 0;
  *out_cap = 0;
  if (!text && length) return -1;
  // Eight characters get 10 bytes but decode to at most 6, so zeros always follow the result.
  size_t cap = length * 3 / 4 + 4;
  char* buf = (char*)calloc(cap, 1);
  if (!buf) return -1;
  int n = _decode(text, length, (unsigned char*)buf);
  if (n < 0) {
    free(buf);
    return -1;
  }
  *out = buf;
  *out_len = (size_t)n;
  *out_cap = cap;
  return 0;
}

void base64_decode_or_empty(const char* text, size_t length, char** out, size_t* out_len) {
  size_t cap;
  if (base64_decode_alloc(text, length, out, out_len, &cap) == 0 && *out_len > 0) return;
  // Null after a failed decode, otherwise a buffer that received no bytes.
  free(*out);
  *out = empty_text();
  *out_len = 0;
}
