// The generator: pool, estimates, reseeding and the triple-DES output stage.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>

#include "dormant/yxrand/yxrand.h"
#include "foundation/log/qxerror.h"

static_assert(sizeof(DES_key_schedule) <= YXYARROW_SCHEDULE_SIZE, "DES key schedule does not fit");

namespace {

constexpr uint32_t kMaxCreditPerByte = 4000;
constexpr uint32_t kSamplesPerCheck = 1023;  // the check runs above this count
constexpr uint32_t kBlocksPerCheck = 256;
constexpr uint32_t kBlocksPerKey = 256;
constexpr uint32_t kBlocksPerReseed = 65535;
constexpr uint32_t kCheckThreshold = 159999;  // thousandths of a bit
constexpr int kReseedIterations = 8192;

// Views the raw bytes of one schedule slot as OpenSSL's type. The size assertion above and the
// alignas(8) on the field are what let this cast fit.
DES_key_schedule* schedule(yxyarrow* g, int i) { return reinterpret_cast<DES_key_schedule*>(g->schedules[i]); }
const DES_key_schedule* schedule(const yxyarrow* g, int i) {
  return reinterpret_cast<const DES_key_schedule*>(g->schedules[i]);
}

// Adds one with the carry running up from byte 0: FF 00 becomes 00 01, and eight FF bytes wrap to
// zero.
void increment(unsigned char counter[8]) {
  for (int i = 0; i < 8; ++i)
    if (++counter[i] != 0) break;
}

// Stops at UINT32_MAX, so a source that keeps delivering cannot wrap its estimate back to a small
// value.
void add_saturating(uint32_t* value, uint32_t add) {
  *value = *value > UINT32_MAX - add ? UINT32_MAX : *value + add;
}

}  // namespace

// Key and schedules change together: yxyarrow_encrypt works from the schedules, while the next
// reseed hashes g->key.
void yxyarrow_set_key(yxyarrow* g, const unsigned char key[24]) {
  std::memcpy(g->key, key, 24);
  for (int i = 0; i < 3; ++i) {
    DES_cblock part;
    std::memcpy(part, key + 8 * i, 8);
    DES_set_key_unchecked(&part, schedule(g, i));
    OPENSSL_cleanse(part, sizeof(part));
  }
}

// 300 (0x012C) gives 02 2C 01 and length 3; zero gives the single byte 00. The count is tested
// before the shift because shifting by 64 bits would be undefined.
int yxyarrow_length_prefixed(uint64_t value, unsigned char out[9]) {
  int count = 0;
  while (count < 8 && (value >> (8 * count)) != 0) ++count;
  out[0] = static_cast<unsigned char>(count);
  for (int i = 0; i < count; ++i) out[1 + i] = static_cast<unsigned char>(value >> (8 * i));
  return count + 1;
}

// 48 bytes are handled as pieces of 20, 20 and 8, each hashed on its own.
void yxrand_hash_chain(unsigned char* bytes, size_t n) {
  unsigned char digest[20];
  for (size_t at = 0; at < n; at += 20) {
    size_t piece = n - at < 20 ? n - at : 20;
    zq_sha1(bytes + at, piece, digest);
    std::memcpy(bytes + at, digest, piece);
  }
  OPENSSL_cleanse(digest, sizeof(digest));
}

void yxyarrow_init(yxyarrow* g, yxyarrow_save_fn save_seed) {
  // The wipe must come first, since it also clears the pool context that zq_sha1_init then sets
  // up.
  yxyarrow_wipe(g);
  zq_sha1_init(&g->pool);
  g->save_seed = save_seed;
}

void yxyarrow_wipe(yxyarrow* g) { OPENSSL_cleanse(g, sizeof(*g)); }

void yxyarrow_encrypt(const yxyarrow* g, const unsigned char in[8], unsigned char out[8]) {
  // One block alone in CBC mode with a zero IV: the block cipher itself.
  DES_cblock iv = {0};
  // OpenSSL takes the schedules without const, hence the casts. The IV is a local because the call
  // writes the last cipher block back into it.
  DES_ede3_cbc_encrypt(in, out, 8, const_cast<DES_key_schedule*>(schedule(g, 0)),
                       const_cast<DES_key_schedule*>(schedule(g, 1)), const_cast<DES_key_schedule*>(schedule(g, 2)),
                       &iv, DES_ENCRYPT);
}

int yxyarrow_add_sample(yxyarrow* g, int source, const void* bytes, int n, uint32_t credit) {
  if (source < 0 || source >= YXYARROW_SOURCES) {
    QxReportError(0, 0, "%s: unknown source %d", "yxyarrow_add_sample", source);
    return -1;
  }
  if (n < 0 || (n > 0 && !bytes)) return -1;
  // The product is taken in 64 bits so that it cannot overflow. 20 bytes claimed at 100000 count
  // as 80000, and an empty sample counts as 0.
  uint64_t cap = static_cast<uint64_t>(kMaxCreditPerByte) * static_cast<uint64_t>(n);
  add_saturating(&g->estimates[source], static_cast<uint32_t>(credit < cap ? credit : cap));
  unsigned char prefix[9];
  // Source and length are hashed ahead of the bytes, so the same bytes split differently or coming
  // from another source leave a different pool.
  zq_sha1_update(&g->pool, prefix, yxyarrow_length_prefixed(static_cast<uint64_t>(source), prefix));
  zq_sha1_update(&g->pool, prefix, yxyarrow_length_prefixed(static_cast<uint64_t>(n), prefix));
  if (n > 0) zq_sha1_update(&g->pool, bytes, static_cast<size_t>(n));
  // The 1024th sample triggers the check; the count restarts whether or not the check passes.
  if (++g->samples > kSamplesPerCheck) {
    g->samples = 0;
    yxyarrow_reseed_check(g);
  }
  return 0;
}

// Judges the mean of the nonzero estimates without the largest, so one generous source cannot
// carry the check alone. 4000000, 200000 and 100000 give 300000 / 2 = 150000 and fail; with 120000
// as the last one the mean is 160000 and passes.
int yxyarrow_reseed_check(yxyarrow* g) {
  int nonzero = 0, largest = -1;
  for (int i = 0; i < YXYARROW_SOURCES; ++i) {
    if (g->estimates[i] == 0) continue;
    ++nonzero;
    if (largest < 0 || g->estimates[i] > g->estimates[largest]) largest = i;
  }
  // With fewer than two contributing sources nothing is left beside the largest, and the division
  // below would be by zero.
  if (nonzero < 2) return 0;
  uint64_t sum = 0;
  for (int i = 0; i < YXYARROW_SOURCES; ++i)
    if (i != largest) sum += g->estimates[i];
  if (sum / static_cast<uint64_t>(nonzero - 1) <= kCheckThreshold) return 0;
  if (g->reseed_kind == YXYARROW_RESEED_INITIAL || g->output_overflow != 0 || g->output_count > kBlocksPerReseed)
    yxyarrow_reseed(g, YXYARROW_RESEED_ORDINARY);
  return 1;
}

void yxyarrow_reseed(yxyarrow* g, int kind) {
  unsigned char h[20], v[20], prefix[9], key[24];
  zq_md_ctx ctx;
  zq_sha1_final(&g->pool, h);
  std::memcpy(v, h, sizeof(v));
  // Each round hashes the previous result, the pool digest and the round number, so the rounds
  // have to be run one after another.
  for (int i = 0; i < kReseedIterations; ++i) {
    zq_sha1_init(&ctx);
    zq_sha1_update(&ctx, v, sizeof(v));
    zq_sha1_update(&ctx, h, sizeof(h));
    zq_sha1_update(&ctx, prefix, yxyarrow_length_prefixed(static_cast<uint64_t>(i), prefix));
    zq_sha1_final(&ctx, v);
  }
  zq_sha1_init(&ctx);
  zq_sha1_update(&ctx, v, sizeof(v));
  // The old key is mixed in, so the new key depends on the earlier state as well as on the pool.
  zq_sha1_update(&ctx, g->key, sizeof(g->key));
  zq_sha1_final(&ctx, v);
  // SHA-1 gives 20 bytes and the key needs 24; the last 4 come from hashing the result once more.
  std::memcpy(key, v, 20);
  zq_sha1(v, sizeof(v), h);
  std::memcpy(key + 20, h, 4);
  yxyarrow_set_key(g, key);

  const unsigned char zero[8] = {0};
  // The counter restarts from the encryption of zero, which needs the new schedules to be in
  // place.
  yxyarrow_encrypt(g, zero, g->counter);

  zq_sha1_init(&g->pool);
  std::memset(g->estimates, 0, sizeof(g->estimates));
  g->output_count = g->output_overflow = 0;
  // These must be zero before seed bytes are drawn below, or generate_block could start another
  // check or key change inside this reseed.
  g->samples = g->key_blocks = g->check_blocks = 0;
  std::memset(g->block, 0, sizeof(g->block));
  g->index = 0;
  if (++g->reseed_count == 0) ++g->reseed_overflow;
  g->reseed_kind = kind;
  OPENSSL_cleanse(h, sizeof(h));
  OPENSSL_cleanse(v, sizeof(v));
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(&ctx, sizeof(ctx));

  unsigned char seed[YXYARROW_SEED_BYTES];
  // 48 bytes are six whole blocks, so index is back at 0 and the next caller starts on a new
  // block.
  yxyarrow_bytes(g, seed, sizeof(seed));
  // The previous block becomes the encryption of the next counter value; the
  // counter moves on to it, so the next output block is never that block.
  increment(g->counter);
  yxyarrow_encrypt(g, g->counter, g->prev);
  // The seed is wiped right after the call, so the callback has to use or copy it before it
  // returns.
  if (g->save_seed) g->save_seed(seed, sizeof(seed));
  OPENSSL_cleanse(seed, sizeof(seed));
}

int generate_block(yxyarrow* g) {
  if (g->check_blocks >= kBlocksPerCheck) {
    g->check_blocks = 0;
    yxyarrow_reseed_check(g);
  }
  if (g->key_blocks >= kBlocksPerKey) {
    unsigned char key[24];
    // All three parts are encrypted under the old key; the schedules are replaced once the last
    // part is made.
    for (int i = 0; i < 3; ++i) {
      increment(g->counter);
      yxyarrow_encrypt(g, g->counter, key + 8 * i);
    }
    yxyarrow_set_key(g, key);
    OPENSSL_cleanse(key, sizeof(key));
    g->key_blocks = 0;
  }
  if (++g->output_count == 0) ++g->output_overflow;
  ++g->key_blocks;
  ++g->check_blocks;
  increment(g->counter);
  yxyarrow_encrypt(g, g->counter, g->block);
  int repeated = 0;
  if (std::memcmp(g->block, g->prev, sizeof(g->block)) == 0) {
    ++g->repeats;
    repeated = 1;
    QxReportError(0, 0, "RNG failure. Previous buffer is identical to new one!");
    reboot_if_fips();
  }
  std::memcpy(g->prev, g->block, sizeof(g->prev));
  return repeated;
}

void yxyarrow_bytes(yxyarrow* g, unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Bytes left over from one call serve the next. A reseed in between sets index to 0 and so
    // discards them.
    if (g->index == 0) generate_block(g);
    out[i] = g->block[g->index];
    g->index = (g->index + 1) % 8;
  }
}
