// MD4, MD5 and SHA-1 with their table and HMAC. Built twice: as the
// foundation's copy (zq_ names, three rows) and, with QUILLAN_BUILD_DRIVER,
// as the adapter driver's copy (zqdrv_ names, no MD4). Plain C-style code:
// no allocation, no logging, no exceptions, no global state.
#include "foundation/data/zq_md.h"

#include <string.h>

#include "platform/base/bytes.h"

#if defined(QUILLAN_BUILD_DRIVER)
#define ZQ_MD_NAME(name) zqdrv_##name
#define ZQ_MD_HAVE_MD4 0
#else
// The prefix is pasted onto the name as written, so ZQ_MD_NAME(md_find) becomes zq_md_find here
// and zqdrv_md_find in the driver build; the two copies therefore never share a symbol.
#define ZQ_MD_NAME(name) zq_##name
#define ZQ_MD_HAVE_MD4 1
#endif

namespace {

// n must stay within 1 to 31, since a shift by 32 is undefined in C; the rounds below use amounts
// from 1 to 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The one part of buffering and padding that differs per algorithm. It reads exactly 64 bytes from
// block and updates state in place.
typedef void (*compress_fn)(uint32_t* state, const unsigned char* block);

// Buffers input into 64-byte blocks and compresses each full one.
void md_update(zq_md_ctx* ctx, const void* data, size_t len, compress_fn compress) {
  // Returning here lets a caller pass a null pointer with length 0, which memcpy must not be
  // given.
  if (len == 0) return;
  const unsigned char* p = (const unsigned char*)data;
  ctx->bits += (uint64_t)len << 3;
  // A partly filled block has to be completed first to keep the bytes in order. With used = 60 and
  // len = 100, 4 bytes finish the block, the next 64 are compressed straight from the input and
  // the last 32 are stored, leaving used = 32.
  if (ctx->used) {
    size_t take = ZQ_MD_BLOCK - ctx->used;
    if (take > len) take = len;
    memcpy(ctx->block + ctx->used, p, take);
    ctx->used += (uint32_t)take;
    p += take;
    len -= take;
    if (ctx->used < ZQ_MD_BLOCK) return;
    compress(ctx->state, ctx->block);
    ctx->used = 0;
  }
  while (len >= ZQ_MD_BLOCK) {
    compress(ctx->state, p);
    p += ZQ_MD_BLOCK;
    len -= ZQ_MD_BLOCK;
  }
  // Between calls used stays within 0 to 63, because a full block is compressed at once; md_pad
  // relies on that free byte.
  if (len) {
    memcpy(ctx->block, p, len);
    ctx->used = (uint32_t)len;
  }
}

// Appends 0x80, zeros up to 56 mod 64 and the 64-bit bit count of the
// message (little-endian for MD4/MD5, big-endian for SHA-1).
void md_pad(zq_md_ctx* ctx, compress_fn compress, bool big_endian) {
  uint64_t bits = ctx->bits;
  ctx->block[ctx->used++] = 0x80;
  // The count needs the last 8 bytes of a block. A 55-byte tail plus 0x80 makes used = 56 and
  // still fits in one block; a 56-byte tail makes 57, so this block is filled with zeros and the
  // count goes into a second one.
  if (ctx->used > ZQ_MD_BLOCK - 8) {
    memset(ctx->block + ctx->used, 0, ZQ_MD_BLOCK - ctx->used);
    compress(ctx->state, ctx->block);
    ctx->used = 0;
  }
  memset(ctx->block + ctx->used, 0, ZQ_MD_BLOCK - 8 - ctx->used);
  if (big_endian)
    plat::bytes::put_be64(ctx->block + ZQ_MD_BLOCK - 8, bits);
  else
    plat::bytes::put_le64(ctx->block + ZQ_MD_BLOCK - 8, bits);
  compress(ctx->state, ctx->block);
  // The state now holds the digest words, but bits keeps its value, so the context needs an init
  // before it takes another message.
  ctx->used = 0;
}

// MD4, MD5 and SHA-1 share the first four starting words and only SHA-1 uses the fifth. With words
// = 4 the fifth state word stays zero.
void md_init(zq_md_ctx* ctx, int words) {
  static const uint32_t iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  memset(ctx, 0, sizeof(*ctx));
  memcpy(ctx->state, iv, words * sizeof(uint32_t));
}

#if ZQ_MD_HAVE_MD4
// RFC 1320, section 3.4.
void md4_compress(uint32_t* state, const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = plat::bytes::le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

// Only the first register named is changed. The calls rotate the register names (a, d, c, b)
// instead of moving values between variables, so their order matters.
#define MD4_STEP(f, a, b, c, d, k, s, t) a = rotl(a + f(b, c, d) + x[k] + (t), s)
#define MD4_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
// Majority: a result bit is set where at least two of the three inputs have it set. MD4_F instead
// picks y where x is 1 and z where x is 0.
#define MD4_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
  for (int i = 0; i < 16; i += 4) {
    MD4_STEP(MD4_F, a, b, c, d, i + 0, 3, 0);
    MD4_STEP(MD4_F, d, a, b, c, i + 1, 7, 0);
    MD4_STEP(MD4_F, c, d, a, b, i + 2, 11, 0);
    MD4_STEP(MD4_F, b, c, d, a, i + 3, 19, 0);
  }
  for (int i = 0; i < 4; i++) {
    MD4_STEP(MD4_G, a, b, c, d, i + 0, 3, 0x5A827999);
    MD4_STEP(MD4_G, d, a, b, c, i + 4, 5, 0x5A827999);
    MD4_STEP(MD4_G, c, d, a, b, i + 8, 9, 0x5A827999);
    MD4_STEP(MD4_G, b, c, d, a, i + 12, 13, 0x5A827999);
  }
  // The third round takes the words in bit-reversed order: i = 0 gives 0, 8, 4, 12, then i = 2
  // gives 2, 10, 6, 14.
  static const int order3[4] = {0, 2, 1, 3};
  for (int j = 0; j < 4; j++) {
    int i = order3[j];
    MD4_STEP(MD4_H, a, b, c, d, i + 0, 3, 0x6ED9EBA1);
    MD4_STEP(MD4_H, d, a, b, c, i + 8, 9, 0x6ED9EBA1);
    MD4_STEP(MD4_H, c, d, a, b, i + 4, 11, 0x6ED9EBA1);
    MD4_STEP(MD4_H, b, c, d, a, i + 12, 15, 0x6ED9EBA1);
  }
#undef MD4_STEP
#undef MD4_F
#undef MD4_G
#undef MD4_H

  // Adding the incoming state chains the blocks together; the sums wrap modulo 2^32.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}
#endif

// RFC 1321, section 3.4: the sine-derived constants and per-round shifts.
void md5_compress(uint32_t* state, const unsigned char* block) {
  static const uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
  };
  static const int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = plat::bytes::le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    // g selects the message word. The multipliers 5, 3 and 7 are odd, so modulo 16 each round uses
    // every word exactly once; i = 16, 17, 18 give g = 1, 6, 11.
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) & 15; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
      default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
    }
    // The registers shift by one place each step. f was computed from the old values, and the old
    // d must be saved before it is overwritten because it becomes the next a.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + k[i] + x[g], shifts[i / 16][i & 3]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// FIPS 180-1, section 7.
void sha1_compress(uint32_t* state, const unsigned char* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) w[i] = plat::bytes::be32(block + 4 * i);
  // Stretches the 16 message words to 80; w[16] comes from w[13], w[8], w[2] and w[0]. Without the
  // rotation, each bit position would depend only on the same position in the message words.
  for (int i = 16; i < 80; i++) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // t needs all five old values, so it is computed before the shift. The assignments then run
    // from e back to a, so that each register is read before it is overwritten.
    uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

// Returns an index into the given table, or -1 for an unknown id. Table and row count are
// parameters so that the same code serves either build's table.
int md_find(const zq_md_row* table, int rows, int id) {
  for (int i = 0; i < rows; i++)
    if (table[i].id == id) return i;
  return -1;
}

// RFC 2104 over one table row: the states after the inner and the outer
// padded key block.
int md_hmac_prepare(const zq_md_row* table, int rows, zq_md_hmac_key* prepared, const void* key, size_t key_len,
                    int id) {
  if (!prepared) return -1;
  // Cleared first and set only at the very end, so after a failed prepare md_hmac_keyed refuses
  // the key.
  prepared->row = nullptr;
  int row_index = md_find(table, rows, id);
  if (!key || key_len == 0 || row_index < 0) return -1;
  const zq_md_row* row = &table[row_index];
  // A longer key is refused with its own code rather than hashed down to size; exactly 64 bytes is
  // still accepted.
  if (key_len > (size_t)row->block_len) return -2;
  const unsigned char* k = (const unsigned char*)key;
  unsigned char pad[ZQ_MD_BLOCK];
  // The key is extended with zeros to a full block before the XOR, so with a 5-byte key pad[5] to
  // pad[63] are all 0x36.
  for (int i = 0; i < row->block_len; i++) pad[i] = (unsigned char)(((size_t)i < key_len ? k[i] : 0) ^ 0x36);
  row->init(&prepared->inner);
  // One whole block is compressed immediately, so the saved context has nothing buffered and a bit
  // count of 512.
  row->update(&prepared->inner, pad, row->block_len);
  for (int i = 0; i < row->block_len; i++) pad[i] = (unsigned char)(((size_t)i < key_len ? k[i] : 0) ^ 0x5C);
  row->init(&prepared->outer);
  row->update(&prepared->outer, pad, row->block_len);
  memset(pad, 0, sizeof(pad));
  prepared->row = row;
  return 0;
}

int md_hmac_keyed(const zq_md_hmac_key* prepared, const void* data, size_t data_len, unsigned char* out,
                  size_t out_size) {
  if (!prepared || !prepared->row || !data || !out) return -1;
  const zq_md_row* row = prepared->row;
  if (out_size < (size_t)row->digest_len) return -1;
  // Working on a copy leaves the prepared key unchanged, so one prepare can serve many messages.
  // The count continues from the key block: a 10-byte message is padded with 512 + 80 = 592 bits.
  zq_md_ctx ctx = prepared->inner;
  row->update(&ctx, data, data_len);
  // out holds the inner digest for a moment and is then the input of the outer hash, so no second
  // buffer is needed. The data has been fully read by now, so it may overlap out.
  row->final(&ctx, out);
  ctx = prepared->outer;
  row->update(&ctx, out, row->digest_len);
  row->final(&ctx, out);
  memset(&ctx, 0, sizeof(ctx));
  return row->digest_len;
}

int md_hmac(const zq_md_row* table, int rows, const void* data, size_t data_len, const void* key,
            size_t key_len, unsigned char* out, size_t out_size, int id) {
  int row_index = md_find(table, rows, id);
  if (!data || !out || !key || key_len == 0 || row_index < 0) return -1;
  // Checked before the key is processed, so a short output buffer gives -1 even when the key is
  // also too long.
  if (out_size < (size_t)table[row_index].digest_len) return -1;
  zq_md_hmac_key prepared;
  int rc = md_hmac_prepare(table, rows, &prepared, key, key_len, id);
  // A prepare failure, including -2, is passed on unchanged; success returns the digest length.
  if (rc == 0) rc = md_hmac_keyed(&prepared, data, data_len, out, out_size);
  memset(&prepared, 0, sizeof(prepared));
  return rc;
}

}  // namespace

#if ZQ_MD_HAVE_MD4
void ZQ_MD_NAME(md4_init)(zq_md_ctx* ctx) { md_init(ctx, 4); }
void ZQ_MD_NAME(md4_update)(zq_md_ctx* ctx, const void* data, size_t len) { md_update(ctx, data, len, md4_compress); }
void ZQ_MD_NAME(md4_pad)(zq_md_ctx* ctx) { md_pad(ctx, md4_compress, false); }
// Writes 16 bytes to out, which has no size parameter here; the caller must provide the room.
void ZQ_MD_NAME(md4_final)(zq_md_ctx* ctx, unsigned char* out) {
  md_pad(ctx, md4_compress, false);
  for (int i = 0; i < 4; i++) plat::bytes::put_le32(out + 4 * i, ctx->state[i]);
}
#endif

void ZQ_MD_NAME(md5_init)(zq_md_ctx* ctx) { md_init(ctx, 4); }
void ZQ_MD_NAME(md5_update)(zq_md_ctx* ctx, const void* data, size_t len) { md_update(ctx, data, len, md5_compress); }
void ZQ_MD_NAME(md5_pad)(zq_md_ctx* ctx) { md_pad(ctx, md5_compress, false); }
void ZQ_MD_NAME(md5_final)(zq_md_ctx* ctx, unsigned char* out) {
  md_pad(ctx, md5_compress, false);
  for (int i = 0; i < 4; i++) plat::bytes::put_le32(out + 4 * i, ctx->state[i]);
}

void ZQ_MD_NAME(sha1_init)(zq_md_ctx* ctx) { md_init(ctx, 5); }
void ZQ_MD_NAME(sha1_update)(zq_md_ctx* ctx, const void* data, size_t len) { md_update(ctx, data, len, sha1_compress); }
void ZQ_MD_NAME(sha1_pad)(zq_md_ctx* ctx) { md_pad(ctx, sha1_compress, true); }
// Writes 20 bytes, most significant byte of each word first, unlike the MD4 and MD5 versions.
void ZQ_MD_NAME(sha1_final)(zq_md_ctx* ctx, unsigned char* out) {
  md_pad(ctx, sha1_compress, true);
  for (int i = 0; i < 5; i++) plat::bytes::put_be32(out + 4 * i, ctx->state[i]);
}

// {name, init, update, final, pad, digest length, block length, id}
#define ZQ_MD_ROW(label, alg, digest_len, id)                                                           \
  {label, ZQ_MD_NAME(alg##_init), ZQ_MD_NAME(alg##_update), ZQ_MD_NAME(alg##_final), ZQ_MD_NAME(alg##_pad), \
   digest_len, ZQ_MD_BLOCK, id}

#if ZQ_MD_HAVE_MD4
// Prepared HMAC keys point at these rows. Row indexes depend on the build: MD5 is row 1 here but
// row 0 in the driver's table, so ids rather than indexes identify an algorithm.
const zq_md_row zq_md_table[3] = {
    ZQ_MD_ROW("MD4", md4, 16, ZQ_MD_ID_MD4),
    ZQ_MD_ROW("MD5", md5, 16, ZQ_MD_ID_MD5),
    ZQ_MD_ROW("SHA1", sha1, 20, ZQ_MD_ID_SHA1),
};
#else
const zq_md_row zqdrv_md_table[2] = {
    ZQ_MD_ROW("MD5", md5, 16, ZQ_MD_ID_MD5),
    ZQ_MD_ROW("SHA1", sha1, 20, ZQ_MD_ID_SHA1),
};
#endif

// Derived from the array itself, so a row added to the table is searched without changing a count.
#define ZQ_MD_ROWS (int)(sizeof(ZQ_MD_NAME(md_table)) / sizeof(ZQ_MD_NAME(md_table)[0]))

int ZQ_MD_NAME(md_find)(int id) { return md_find(ZQ_MD_NAME(md_table), ZQ_MD_ROWS, id); }

int ZQ_MD_NAME(md_hmac)(const void* data, size_t data_len, const void* key, size_t key_len, unsigned char* out,
                        size_t out_size, int id) {
  return md_hmac(ZQ_MD_NAME(md_table), ZQ_MD_ROWS, data, data_len, key, key_len, out, out_size, id);
}

int ZQ_MD_NAME(md_hmac_prepare)(zq_md_hmac_key* prepared, const void* key, size_t key_len, int id) {
  return md_hmac_prepare(ZQ_MD_NAME(md_table), ZQ_MD_ROWS, prepared, key, key_len, id);
}

// Needs no table or id, because the prepared key carries its row.
int ZQ_MD_NAME(md_hmac_keyed)(const zq_md_hmac_key* prepared, const void* data, size_t data_len, unsigned char* out,
                              size_t out_size) {
  return md_hmac_keyed(prepared, data, data_len, out, out_size);
}

// Zeroing also clears row, so md_hmac_keyed returns -1 for this key until it is prepared again.
void ZQ_MD_NAME(md_hmac_key_clear)(zq_md_hmac_key* prepared) {
  if (prepared) memset(prepared, 0, sizeof(*prepared));
}

#if !defined(QUILLAN_BUILD_DRIVER)
// out must hold 20 bytes. With len 0 the result is the digest of the empty message.
void zq_sha1(const void* data, size_t len, unsigned char* out) {
  zq_md_ctx ctx;
  zq_sha1_init(&ctx);
  zq_sha1_update(&ctx, data, len);
  zq_sha1_final(&ctx, out);
}
#endif
