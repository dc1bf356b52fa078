/*
 * Turns a binary hash into readable words. yxhash2english walks it in 8-byte groups;
 * hash_group_to_words adds a 2-bit checksum to each and uses extract to cut the 66 bits into six
 * 11-bit indexes into kHashWords.
 */
#include "service/trust/hash_words.h"

#include <cstring>

#include "foundation/log/qxerror.h"

namespace {

const char kTopic[] = "verify_CN";
const int kGroupBits = 66;  // 64 bits and the 2-bit checksum

}  // namespace

// Bits count from the top of byte 0: start 11 with length 11 reads the low five bits of byte 1 and
// the top six of byte 2.
int extract(const unsigned char* bytes, int start, int length) {
  if (!bytes || length < 0 || length > 11 || start < 0 || start + length > kGroupBits) {
    QX_LOG(kTopic, 0, 0, "%s: bad input. start=%d length=%d ", "extract", start, length);
    return -1;
  }
  int field = 0;
  for (int bit = start; bit < start + length; ++bit)
    field = field << 1 | (bytes[bit / 8] >> (7 - bit % 8) & 1);
  return field;
}

void hash_group_to_words(char* out, const unsigned char* group) {
  unsigned char bits[HASH_GROUP_BYTES + 1];
  std::memcpy(bits, group, HASH_GROUP_BYTES);
  bits[HASH_GROUP_BYTES] = 0;
  // The 32 bit pairs are summed modulo 4 into bits 64 and 65, so the sixth word carries nine hash
  // bits and the checksum.
  int sum = 0;
  for (int i = 0; i < 64; i += 2) sum += extract(bits, i, 2);
  bits[HASH_GROUP_BYTES] = static_cast<unsigned char>((sum & 3) << 6);
  size_t len = 0;
  for (int w = 0; w < 6; ++w) {
    const char* word = kHashWords[extract(bits, w * 11, 11)];
    if (w) out[len++] = ' ';
    size_t n = std::strlen(word);
    std::memcpy(out + len, word, n);
    len += n;
  }
  out[len] = '\0';
}

int yxhash2english(const unsigned char* hash, size_t hash_len, char* out, size_t out_size) {
  static const char fn[] = "yxhash2english";
  if (!hash || !out) {
    QX_LOG(kTopic, 0, 0, "%s: no hash or str", fn);
    return -1;
  }
  // Rounded up: 20 bytes need room for three groups, though only the two full ones become words.
  size_t started = (hash_len + HASH_GROUP_BYTES - 1) / HASH_GROUP_BYTES;
  if (out_size < HASH_TEXT_PER_GROUP * started) {
    QX_LOG(kTopic, 0, 0, "%s: eng_len too short", fn);
    return -1;
  }
  if (hash_len < HASH_GROUP_BYTES) {
    QX_LOG(kTopic, 0, 0, "%s: hash_len < 8", fn);
    return -1;
  }
  size_t len = 0;
  for (size_t g = 0; g + HASH_GROUP_BYTES <= hash_len; g += HASH_GROUP_BYTES) {
    if (g) out[len++] = ' ';
    hash_group_to_words(out + len, hash + g);
    len += std::strlen(out + len);
  }
  out[len] = '\0';
  return 0;
}
