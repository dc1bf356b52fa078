// Base64 decoding (RFC 4648 alphabet). Line breaks (CR, LF) in the text are
// skipped; anything else outside the alphabet and "=" fails the decode.
#pragma once

#include <stddef.h>

// Decodes length characters of text into a new buffer (malloc; the caller
// frees it). When the text is not base64 or decodes to nothing, *out is a
// new empty text "" and *out_len 0 (*out is null only when even that could
// not be allocated).
void base64_decode_or_empty(const char* text, size_t length, char** out, size_t* out_len);

// Decodes into a new zeroed buffer of length * 3 / 4 + 4 bytes, so the
// result is NUL-terminated. Returns 0, or -1 with *out null and *out_len,
// *out_cap 0 when the text is not base64 or memory ran out.
int base64_decode_alloc(const char* text, size_t length, char** out, size_t* out_len, size_t* out_cap);

// Decodes length characters of text into out, which must hold length / 4 * 3
// bytes. Characters go in groups of four (an incomplete last group is
// ignored); "=" as a group's third character gives one byte, as its fourth
// two. Returns the bytes written, or -1 when the text is not base64.
int _decode(const char* text, size_t length, unsigned char* out);
