// Hashes as words: the six-word encoding of the one-time-password standard.
// Each whole 8-byte group of a hash gives six upper-case words of one to four
// letters from a dictionary of 2048: the group's 64 bits, in network bit
// order, followed by a 2-bit checksum (the sum of the group's 32 two-bit
// fields, modulo 4), cut into six 11-bit word numbers. Words and groups are
// separated by single blanks, so a 20-byte SHA-1 hash gives twelve words (its
// last four bytes are not used).
//
// Log topic "verify_CN". Built alike for the service and the web control.
#pragma once

#include <cstddef>

enum {
  HASH_WORDS_COUNT = 2048,
  HASH_GROUP_BYTES = 8,
  // Room for one group's words: six words of at most four letters, five
  // blanks and the terminating NUL.
  HASH_GROUP_TEXT_SIZE = 30,
  // The out size yxhash2english wants for every started group of the hash.
  HASH_TEXT_PER_GROUP = 33,
};

extern const char* const kHashWords[HASH_WORDS_COUNT];

// The words of every whole 8-byte group of `hash`, into `out` (`out_size`
// bytes, NUL-terminated). 0, or -1 (logged, `out` untouched) for a missing
// hash or out text, an out size below 33 for every started group of the hash,
// or a hash shorter than 8 bytes.
int yxhash2english(const unsigned char* hash, size_t hash_len, char* out, size_t out_size);

// The six words of one 8-byte group into `out` (HASH_GROUP_TEXT_SIZE bytes).
void hash_group_to_words(char* out, const unsigned char* group);

// The field of `length` bits (at most 11) that starts `start` bits from the
// most significant bit of bytes[0], inside the 66 bits of a group and its
// checksum (`bytes` holds 9 bytes). -1 (logged) for a field longer than 11
// bits or outside the 66 bits.
int extract(const unsigned char* bytes, int start, int length);
