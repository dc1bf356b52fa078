// yxrand: the cryptographic random generator of the service. A generator
// with an entropy pool hashed by SHA-1, eight entropy sources, slow
// reseeding by 8192 SHA-1 iterations, and an output stage that encrypts a
// little-endian counter with triple DES (each 8-byte block on its own). It
// keeps a seed in the registry between runs (HKLM\SOFTWARE\Zorquin\PRNG,
// "entropy" and "entropy_time") under the named mutex "zorquin_rand_mutex",
// and its continuous self-test reboots the machine in FIPS mode
// (HKLM\SOFTWARE\Zorquin\Lathe "FIPS_140") when a block repeats.
//
// Each thread that uses the generator has its own, made on first use from
// the registry seed and fresh entropy of the system's random source, and
// wiped when the thread ends. Initialisation that finds no entropy at all
// ends the process with status 1.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "foundation/data/zq_md.h"

enum {
  YXYARROW_SOURCES = 8,
  YXRAND_SRC_SEEDFILE = 0,  // the seed stored in the registry
  YXRAND_SRC_COMMAND = 1,   // output of the configured commands
  YXRAND_SRC_TIME = 2,      // a time sample after each command
  YXRAND_SRC_CALLER = 6,    // yxrand_seed and the external-source callback
  YXRAND_SRC_WIN = 7,       // the CryptoAPI random source
};

// Kinds of reseed.
enum {
  YXYARROW_RESEED_ORDINARY = 0,
  YXYARROW_RESEED_INITIAL = 1,
};

// Room for one DES key schedule (OpenSSL's DES_key_schedule).
constexpr size_t YXYARROW_SCHEDULE_SIZE = 128;
// Bytes handed to the seed-save callback after each reseed.
constexpr int YXYARROW_SEED_BYTES = 48;

typedef void (*yxyarrow_save_fn)(const unsigned char* seed, int n);

struct yxyarrow {
  zq_md_ctx pool;                    // absorbs every sample
  uint32_t estimates[YXYARROW_SOURCES];  // thousandths of a bit per source
  unsigned char block[8];            // the current output block
  int index;                         // next byte of block; 0: a new block is needed
  unsigned char prev[8];             // previous block, for the continuous test
  unsigned char counter[8];          // little-endian number
  alignas(8) unsigned char schedules[3][YXYARROW_SCHEDULE_SIZE];
  unsigned char key[24];             // three DES keys
  uint32_t output_count, output_overflow;
  uint32_t samples;       // since the last reseed check
  uint32_t key_blocks;    // under the current key
  uint32_t check_blocks;  // since the last reseed check
  int reseed_kind;        // of the last reseed
  uint32_t reseed_count, reseed_overflow;
  uint32_t repeats;       // blocks the continuous test refused, ever
  yxyarrow_save_fn save_seed;
};

// ---- The generator ----

// Clears the generator (all zero) and sets its seed-save callback.
void yxyarrow_init(yxyarrow* g, yxyarrow_save_fn save_seed);
// Wipes every byte of the generator.
void yxyarrow_wipe(yxyarrow* g);
// Absorbs n bytes from source (0-7) with credit thousandths of a bit
// (capped at 4000 per byte): 0, or -1 for an unknown source.
int yxyarrow_add_sample(yxyarrow* g, int source, const void* bytes, int n, uint32_t credit);
// The reseed check: 1 when the estimates pass (and then a reseed runs if the
// last one was the initial one or more than 65535 blocks were made since),
// else 0.
int yxyarrow_reseed_check(yxyarrow* g);
void yxyarrow_reseed(yxyarrow* g, int kind);
// Makes the next output block: 1 when the continuous test refused it (a
// repeat of the previous block, reported; FIPS mode reboots), else 0.
int generate_block(yxyarrow* g);
// Fills out with n bytes of the output stage.
void yxyarrow_bytes(yxyarrow* g, unsigned char* out, size_t n);
// Takes a new 24-byte key (three DES keys, parity not checked) and builds
// its schedules.
void yxyarrow_set_key(yxyarrow* g, const unsigned char key[24]);
// Encrypts one 8-byte block with the generator's three schedules.
void yxyarrow_encrypt(const yxyarrow* g, const unsigned char in[8], unsigned char out[8]);

// Length-prefixed number: a byte holding the count of significant bytes,
// then those bytes least significant first. Writes at most 9 bytes; returns
// the length.
int yxyarrow_length_prefixed(uint64_t value, unsigned char out[9]);
// Hash chain in place: each full 20-byte piece becomes its SHA-1, a last
// partial piece of k bytes the first k bytes of its SHA-1.
void yxrand_hash_chain(unsigned char* bytes, size_t n);

// ---- The library's operations ----

// Fills buffer with n bytes of this thread's generator, made first if
// needed: 1, or 0 when nothing could be given (a negative n, no buffer, no
// generator) or the continuous test refused a block on the way.
int yxrand_bytes(unsigned char* buffer, int n);
// Adds n caller bytes as source 6 to this thread's generator, made first if
// needed.
void yxrand_seed(const void* bytes, int n);
// 1 when this thread's generator is made (it is made here when needed), else 0.
int yxrand_status();
void yxrand_cleanup();

// Combines the seed with the stored one and writes it to "entropy": 0, or
// -1 (also for a seed shorter than 20 bytes, which is still written).
int yxrand_write_seed(const unsigned char* seed, int n, int warn);

// Collects entropy from every source; when fatal and none delivered, ends
// the process with status 1.
void rand_collect_entropy(int fatal);
// Adds the registry seed as source 0 and replaces it by its hash chain: 0,
// or -1 (a seed shorter than 20 bytes is still used).
int rand_add_seedfile();
// 512 bytes of the CryptoAPI source as source 7: 1 when at least 20 came.
int rand_add_Win();
// The output of one command in pieces of up to 4096 bytes as source 1: 1
// when at least 20 bytes came.
int rand_add_file(FILE* file);
// Up to 128 bytes of the registered external source as source 6: 1 when
// at least 20 came. No source is registered in the program.
int rand_add_external_source();

// 1 when FIPS mode is on (read once per process), else 0.
int fips_mode_enabled();
// Reboots (EWX_REBOOT | EWX_FORCE) when FIPS mode is on.
void reboot_if_fips();

// The table of operations, in the shape of a random-method table.
struct yxrand_method {
  void (*seed)(const void* bytes, int n);
  int (*bytes)(unsigned char* buffer, int n);
  void (*cleanup)();
  void (*add)(const void* bytes, int n, double entropy);
  int (*pseudorand)(unsigned char* buffer, int n);
  int (*status)();
};
extern const yxrand_method yxrand_meth;

// Start-up (clears the process flag and registers the exit handler, which
// destroys the seed mutex). Run once before other threads start.
void yxrand_startup();
