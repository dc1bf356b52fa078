// Message digests (MD4, MD5, SHA-1) behind one table, and HMAC over them.
//
// One source, two builds:
//   fnd_digest         zq_md_table with MD4, MD5 and SHA-1, zq_md_find,
//                      zq_md_hmac (and its prepared-key form), zq_sha1 and
//                      the zq_<alg>_* row functions.
//   fnd_digest_driver  the adapter driver's copy: zqdrv_md_table with MD5 and
//                      SHA-1 only (id 0 is unknown there), zqdrv_md_find,
//                      zqdrv_md_hmac and the zqdrv_<alg>_* row functions.
// Both are plain functions over caller-owned contexts: no allocation, no
// logging, no shared state, so any number of threads may hash at once.
// Digests follow RFC 1320 (MD4), RFC 1321 (MD5) and FIPS 180-1 (SHA-1); the
// HMAC is RFC 2104, except that a key longer than the block is refused
// rather than hashed first.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
  ZQ_MD_ID_MD4 = 0,
  ZQ_MD_ID_MD5 = 1,
  ZQ_MD_ID_SHA1 = 2,
  ZQ_MD_MAX_DIGEST = 20,  // largest digest length of any row
  ZQ_MD_BLOCK = 64,       // block length of every row
};

// Running state of one digest. The message length is kept as a 64-bit bit
// count, so messages up to 2^61 bytes hash correctly.
struct zq_md_ctx {
  uint32_t state[5];
  uint64_t bits;
  uint32_t used;  // bytes waiting in block
  unsigned char block[ZQ_MD_BLOCK];
};

struct zq_md_row {
  const char* name;
  void (*init)(zq_md_ctx* ctx);
  void (*update)(zq_md_ctx* ctx, const void* data, size_t len);
  // Appends the padding and bit length and writes digest_len bytes to out.
  void (*final)(zq_md_ctx* ctx, unsigned char* out);
  // Appends the padding and bit length without writing a digest; the state
  // words then hold the digest.
  void (*pad)(zq_md_ctx* ctx);
  int digest_len;
  int block_len;
  int id;
};

// ---- Foundation build (fnd_digest) ----

// Rows "MD4" (16, 64, id 0), "MD5" (16, 64, id 1), "SHA1" (20, 64, id 2).
extern const zq_md_row zq_md_table[3];

// The row index of the digest with this id, -1 for an unknown id.
int zq_md_find(int id);

// HMAC of data under key with digest id, written to out. Returns the digest
// length; -1 when data, key or out is null, key_len is 0, the id is unknown
// or out_size is below the digest length; -2 when key_len exceeds the block
// length (64). data_len may be 0.
int zq_md_hmac(const void* data, size_t data_len, const void* key, size_t key_len,
               unsigned char* out, size_t out_size, int id);

// An HMAC key prepared once for many messages: the digest's state after
// the inner and after the outer padded key block. Holds key material: wipe
// it (zq_md_hmac_key_clear) when done.
struct zq_md_hmac_key {
  const zq_md_row* row;  // null: not prepared
  zq_md_ctx inner;
  zq_md_ctx outer;
};
// Prepares `key` for digest id → 0; -1 and -2 as zq_md_hmac (the key is
// then left unprepared).
int zq_md_hmac_prepare(zq_md_hmac_key* prepared, const void* key, size_t key_len, int id);
// The HMAC of data under a prepared key, as zq_md_hmac gives it → the
// digest length, or -1 (not prepared, null data or out, out too small).
int zq_md_hmac_keyed(const zq_md_hmac_key* prepared, const void* data, size_t data_len, unsigned char* out,
                     size_t out_size);
void zq_md_hmac_key_clear(zq_md_hmac_key* prepared);

// One-shot SHA-1 of len bytes into out[20].
void zq_sha1(const void* data, size_t len, unsigned char* out);

void zq_md4_init(zq_md_ctx* ctx);
void zq_md4_update(zq_md_ctx* ctx, const void* data, size_t len);
void zq_md4_final(zq_md_ctx* ctx, unsigned char* out);
void zq_md4_pad(zq_md_ctx* ctx);
void zq_md5_init(zq_md_ctx* ctx);
void zq_md5_update(zq_md_ctx* ctx, const void* data, size_t len);
void zq_md5_final(zq_md_ctx* ctx, unsigned char* out);
void zq_md5_pad(zq_md_ctx* ctx);
void zq_sha1_init(zq_md_ctx* ctx);
void zq_sha1_update(zq_md_ctx* ctx, const void* data, size_t len);
void zq_sha1_final(zq_md_ctx* ctx, unsigned char* out);
void zq_sha1_pad(zq_md_ctx* ctx);

// ---- Driver build (fnd_digest_driver) ----

// Rows "MD5" (16, 64, id 1) and "SHA1" (20, 64, id 2).
extern const zq_md_row zqdrv_md_table[2];
int zqdrv_md_find(int id);
int zqdrv_md_hmac(const void* data, size_t data_len, const void* key, size_t key_len,
                  unsigned char* out, size_t out_size, int id);
int zqdrv_md_hmac_prepare(zq_md_hmac_key* prepared, const void* key, size_t key_len, int id);
int zqdrv_md_hmac_keyed(const zq_md_hmac_key* prepared, const void* data, size_t data_len, unsigned char* out,
                        size_t out_size);
void zqdrv_md_hmac_key_clear(zq_md_hmac_key* prepared);
void zqdrv_md5_init(zq_md_ctx* ctx);
void zqdrv_md5_update(zq_md_ctx* ctx, const void* data, size_t len);
void zqdrv_md5_final(zq_md_ctx* ctx, unsigned char* out);
void zqdrv_md5_pad(zq_md_ctx* ctx);
void zqdrv_sha1_init(zq_md_ctx* ctx);
void zqdrv_sha1_update(zq_md_ctx* ctx, const void* data, size_t len);
void zqdrv_sha1_final(zq_md_ctx* ctx, unsigned char* out);
void zqdrv_sha1_pad(zq_md_ctx* ctx);
