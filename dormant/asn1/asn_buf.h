// BER primitives: a read buffer and a write buffer over caller-owned memory,
// the identifier and length codecs, end-of-contents, the measure of an
// indefinite-length encoding, and the indentation and dump helpers of the
// type classes' printers.
//
// Callers may rely on:
// - Failures return -1 (never throw) and write one trace line through
//   QxPrintRaw while QxLibDebug is set. A length of -2 is the indefinite form
//   and is never a failure.
// - A read never moves past the end; a put that does not fit sets the write
//   buffer's failed flag and stores nothing.
// - The write buffer fills from its end towards its start: an encoder puts
//   the last octet first (content, then length, then identifier). A write
//   buffer without memory (yxAsnWriteBuf::Measuring) stores nothing and
//   accepts every put, so an encoder run over it returns the length needed.
// - Tags travel as the identifier octets packed first octet in the low byte
//   (0x02, 0x04, 0x24, 0x30; 0x1F 0x81 0x00 is 0x00811F). A decoded tag of 0
//   is the first octet of an end-of-contents marker.
// - Every decoded definite length is at most the bytes left in the buffer.
#pragma once

#include <cstddef>
#include <cstdio>

// The decode buffer: start, end, and the next byte to read. It does not own
// the bytes.
struct yxAsnReadBuf {
  const unsigned char* start = nullptr;
  const unsigned char* end = nullptr;
  const unsigned char* pos = nullptr;

  yxAsnReadBuf() = default;
  yxAsnReadBuf(const void* data, size_t length);

  // The next byte (0-255), advancing; -1 at the end.
  int GetByte();
  // The next byte without advancing; -1 at the end.
  int PeekByte();
  // n when n bytes remained (copied, advanced); otherwise the bytes that
  // remain, with nothing copied and no advance.
  unsigned CopyOut(void* destination, unsigned n);
  // Advances by n or to the end; the bytes skipped.
  unsigned Skip(unsigned n);
  // The current position, advancing by n or to the end (n then holds the
  // bytes that were available).
  const unsigned char* TakeSegment(unsigned& n);
  // Moves back by n when n bytes have been read: 1, else -1.
  int Back(unsigned n);
  int Offset() const { return static_cast<int>(pos - start); }
  int Remaining() const { return static_cast<int>(end - pos); }
};

// The encode buffer: the bytes from the write position to the end hold what
// was encoded. It does not own the bytes.
struct yxAsnWriteBuf {
  unsigned char* pos = nullptr;    // first byte written; none: measuring
  unsigned char* lower = nullptr;  // nothing is written below
  unsigned char* end = nullptr;
  int failed = 0;

  yxAsnWriteBuf() = default;
  yxAsnWriteBuf(void* buffer, size_t size);
  static yxAsnWriteBuf Measuring() { return yxAsnWriteBuf(); }

  // 1, or -1 when full (failed set).
  int PutByte(unsigned char b);
  // Measuring: n. Otherwise 1, or -1 when fewer than n bytes are left
  // (failed set). Callers test only for a negative result.
  int PutSeg(const void* bytes, unsigned n);
  // The encoding so far (none for a measuring buffer) and its length.
  const unsigned char* Data() const { return pos; }
  size_t Length() const { return pos ? static_cast<size_t>(end - pos) : 0; }
};

// Identifier classes and forms, or-ed into the first identifier octet.
enum {
  ASN_UNIV = 0x00,
  ASN_APPL = 0x40,
  ASN_CNTX = 0x80,
  ASN_PRIV = 0xC0,
  ASN_PRIM = 0x00,
  ASN_CONS = 0x20,
};

// Packed tags of the universal types the library decodes.
enum {
  ASN_TAG_INTEGER = 0x02,
  ASN_TAG_OCTS = 0x04,
  ASN_TAG_OCTS_CONS = 0x24,
  ASN_TAG_OID = 0x06,
  ASN_TAG_UTF8 = 0x0C,
  ASN_TAG_UTF8_CONS = 0x2C,
  ASN_TAG_SEQUENCE = 0x30,
};

constexpr int ASN_INDEFINITE_LEN = -2;

// Identifier octets for a tag number up to 0x1FFFFF: 1 to 4, or -1.
int BEncTag(yxAsnWriteBuf& b, unsigned cls, unsigned form, unsigned code);
// The packed tag, or -1.
int BDecTag(yxAsnReadBuf& b, int& decoded);
// Shortest definite length up to 0xFFFFFF: 1 to 4 octets, or -1.
int BEncDefLen(yxAsnWriteBuf& b, int length);
// The length, -2 for indefinite, or -1.
int BDecLen(yxAsnReadBuf& b, int& decoded);
// Two zero octets: 1 (decoded + 2), or -1.
int BDecEndOfContents(yxAsnReadBuf& b, int& decoded);
// Octets of the next encoding (inside: the caller already read an outer
// identifier and its indefinite length, and the result then ends with that
// value's end-of-contents), without consuming them; or -1.
int asnLen(yxAsnReadBuf& b, int inside);

// 2 x level blanks (capped at size / 2 - 1) and a terminating zero.
char* AsnIndent(int level, char* text, int size);
// Hex and text dumps of a value, to a file (standard output when none) or,
// with to_log set, as trace lines.
void AsnHexDump(FILE* file, const unsigned char* bytes, int length, int level, int to_log);
void AsnTextDump(FILE* file, const unsigned char* bytes, int length, int level, int to_log);

// Size of the indentation buffers of the type classes.
constexpr int ASN_INDENT_SIZE = 40;
