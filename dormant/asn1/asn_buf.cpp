/*
 * Reads and writes BER tags and lengths over memory the caller owns, and formats dumps of it.
 * Reading runs forward, but writing runs backward from the end of the buffer, so an encoder puts
 * the contents first, then the length, then the tag. The BEnc functions return the octets they
 * produced and the BDec functions add what they consumed to `decoded`; both give -1 on failure.
 * asnLen uses the tag and length decoders to measure an element and then rewinds.
 */
#include "dormant/asn1/asn_buf.h"

#include <cstring>

#include "dormant/asn1/asn_trace.h"

// ---- Read buffer ---------------------------------------------------------------

yxAsnReadBuf::yxAsnReadBuf(const void* data, size_t length)
    : start(static_cast<const unsigned char*>(data)), end(start + length), pos(start) {}

int yxAsnReadBuf::GetByte() {
  if (pos >= end) {
    asn_trace("yxAsnReadBuf::GetByte reached the end of buf");
    return -1;
  }
  return *pos++;
}

int yxAsnReadBuf::PeekByte() {
  if (pos >= end) {
    asn_trace("yxAsnReadBuf::PeekByte reached the end of buf");
    return -1;
  }
  return *pos;
}

// All or nothing: with 3 octets left and n = 5 it copies nothing, stays in place and returns 3. A
// result other than n therefore means failure.
unsigned yxAsnReadBuf::CopyOut(void* destination, unsigned n) {
  const unsigned left = static_cast<unsigned>(end - pos);
  if (left < n) return left;
  if (n) std::memcpy(destination, pos, n);
  pos += n;
  return n;
}

// Unlike CopyOut it moves as far as it can and returns the distance, which may be less than n.
unsigned yxAsnReadBuf::Skip(unsigned n) {
  const unsigned left = static_cast<unsigned>(end - pos);
  if (n > left) n = left;
  pos += n;
  return n;
}

// Returns a pointer into the buffer without copying, so it lives only as long as the underlying
// memory. `n` is cut to what was left, and the caller must use the new value.
const unsigned char* yxAsnReadBuf::TakeSegment(unsigned& n) {
  const unsigned char* at = pos;
  n = Skip(n);
  return at;
}

int yxAsnReadBuf::Back(unsigned n) {
  if (static_cast<unsigned>(pos - start) < n) {
    asn_trace("yxAsnReadBuf::Back attempt to return %d failed", static_cast<int>(n));
    return -1;
  }
  pos -= n;
  return 1;
}

// ---- Write buffer --------------------------------------------------------------

yxAsnWriteBuf::yxAsnWriteBuf(void* buffer, size_t size)
    : pos(static_cast<unsigned char*>(buffer) + size), lower(static_cast<unsigned char*>(buffer)), end(pos) {}

// With a null position nothing is stored but the octet still counts as 1, so a size can be
// computed without a buffer.
int yxAsnWriteBuf::PutByte(unsigned char b) {
  if (!pos) return 1;
  if (pos <= lower) {
    asn_trace("yxAsnWriteBuf::PutByte reached the end of buf");
    failed = 1;
    return -1;
  }
  *--pos = b;
  return 1;
}

int yxAsnWriteBuf::PutSeg(const void* bytes, unsigned n) {
  if (!pos) return static_cast<int>(n);
  // Checked before moving, so a segment that does not fit leaves the position and the octets
  // already written untouched.
  if (static_cast<size_t>(pos - lower) < n) {
    asn_trace("yxAsnWriteBuf::PutSeg reached the end of buf");
    failed = 1;
    return -1;
  }
  pos -= n;
  if (n) std::memcpy(pos, bytes, n);
  return 1;
}

// ---- Identifiers -----------------------------------------------------------------

int BEncTag(yxAsnWriteBuf& b, unsigned cls, unsigned form, unsigned code) {
  const unsigned char first = static_cast<unsigned char>(cls | form);
  if (code < 31) {
    if (b.PutByte(static_cast<unsigned char>(first | code)) < 0) {
      asn_trace("asn-tag BEncTag error can't write to buf code < 31");
      return -1;
    }
    return 1;
  }
  // Codes from 31 up take seven bits per octet, high bits first, with 0x80 on all but the last.
  // Code 200 becomes 0x81 0x48 after the first octet. Three such octets hold 21 bits, hence the
  // limit 0x1FFFFF.
  unsigned char octets[4];
  int n;
  if (code <= 127) {
    octets[1] = static_cast<unsigned char>(code);
    n = 2;
  } else if (code <= 0x3FFF) {
    octets[1] = static_cast<unsigned char>(0x80 | (code >> 7));
    octets[2] = static_cast<unsigned char>(code & 0x7F);
    n = 3;
  } else if (code <= 0x1FFFFF) {
    octets[1] = static_cast<unsigned char>(0x80 | (code >> 14));
    octets[2] = static_cast<unsigned char>(0x80 | ((code >> 7) & 0x7F));
    octets[3] = static_cast<unsigned char>(code & 0x7F);
    n = 4;
  } else {
    asn_trace("asn-tag BEncTag: code too long");
    return -1;
  }
  octets[0] = static_cast<unsigned char>(first | 0x1F);
  // Last octet first, because the buffer fills downward.
  for (int i = n - 1; i >= 0; i--) {
    if (b.PutByte(octets[i]) < 0) {
      if (n == 4)
        asn_trace("asn-tag BEncTag error can't write to buf code <= 0x1fffff ");
      else
        asn_trace("asn-tag BEncTag error can't write to buf code <= 0x3fff");
      return -1;
    }
  }
  return n;
}

// Returns the identifier octets packed with the first one lowest, not the decoded tag number: 1F
// 81 48 gives 0x48811F. Compare results against values packed the same way.
int BDecTag(yxAsnReadBuf& b, int& decoded) {
  int c = b.GetByte();
  if (c < 0) return -1;
  decoded++;
  if ((c & 0x1F) != 0x1F) return c;
  unsigned tag = static_cast<unsigned>(c);
  for (int k = 1;; k++) {
    // At most three further octets; the third must end the number.
    if (k > 3) {
      asn_trace("asn-tag BDecTag error tag value to long before  offset = %d", b.Offset());
      return -1;
    }
    c = b.GetByte();
    if (c < 0) {
      asn_trace("asn-tag BDecTag error tag value to long before  offset = %d", b.Offset());
      return -1;
    }
    decoded++;
    tag |= static_cast<unsigned>(c) << (8 * k);
    // A third further octet lands in bits 24 to 31, and its clear top bit keeps the result
    // non-negative, apart from the -1 of a failure.
    if (!(c & 0x80)) return static_cast<int>(tag);
  }
}

// ---- Lengths ---------------------------------------------------------------------

int BEncDefLen(yxAsnWriteBuf& b, int length) {
  if (length < 0 || length > 0xFFFFFF) {
    asn_trace("BEncDefLen can't find match if");
    return -1;
  }
  const unsigned v = static_cast<unsigned>(length);
  if (v < 0x80) {
    if (b.PutByte(static_cast<unsigned char>(v)) < 0) {
      asn_trace("BEncDefLen can't put byte to buf len < 0x80 ");
      return -1;
    }
    return 1;
  }
  int n;
  const char* message;
  if (v < 0x100) {
    n = 1;
    message = "BEncDefLen can't put byte to buf len < 0x100 ";
  } else if (v < 0x10000) {
    n = 2;
    message = "BEncDefLen can't put byte to buf  len < 0x10000";
  } else {
    n = 3;
    message = "BEncDefLen can't put byte in buf  len < 0x1000000";
  }
  // Low octet first, then the count octet, since writing goes backward. Length 300 is written as
  // 2C, 01, 82 and reads 82 01 2C in memory, for a return value of 3.
  for (int i = 0; i < n; i++) {
    if (b.PutByte(static_cast<unsigned char>(v >> (8 * i))) < 0) {
      asn_trace("%s", message);
      return -1;
    }
  }
  if (b.PutByte(static_cast<unsigned char>(0x80 | n)) < 0) {
    asn_trace("%s", message);
    return -1;
  }
  return n + 1;
}

// Returns a definite length, ASN_INDEFINITE_LEN for the single octet 0x80, or -1. Callers must
// test for the marker before using the result as a size. 82 01 2C gives 300 and adds 3 to
// `decoded`.
int BDecLen(yxAsnReadBuf& b, int& decoded) {
  if (b.Remaining() <= 0) {
    asn_trace("BDecLen: Decoded couldn't get byte offset = %d", b.Offset());
    return -1;
  }
  const int first = b.GetByte();
  decoded++;
  // Kept unsigned: a four-octet length may pass INT_MAX, and no definite
  // length may ever read as the indefinite marker.
  unsigned length;
  if (first < 0x80) {
    length = static_cast<unsigned>(first);
  } else if (first == 0x80) {
    return ASN_INDEFINITE_LEN;
  } else if (first <= 0x84) {
    length = 0;
    for (int i = first & 0x7F; i > 0; i--) {
      const int c = b.Remaining() > 0 ? b.GetByte() : -1;
      if (c < 0) {
        asn_trace("BDec: decoded couldn't get data offset = %d", b.Offset());
        return -1;
      }
      decoded++;
      length = (length << 8) | static_cast<unsigned>(c);
    }
  } else {
    asn_trace("BDecLen: length overflow before offset = %d", b.Offset());
    return -1;
  }
  // Refuses a length that runs past the data, so callers may skip or copy that many octets. It
  // also makes the cast to int below lossless, as Remaining() is an int.
  if (length > static_cast<unsigned>(b.Remaining())) {
    asn_trace("BDecLen: length exceeds buffer");
    return -1;
  }
  return static_cast<int>(length);
}

int BDecEndOfContents(yxAsnReadBuf& b, int& decoded) {
  const int c1 = b.Remaining() > 0 ? b.GetByte() : -1;
  // The second octet is read only if the first was zero. On failure the octets read are neither
  // put back nor added to `decoded`.
  const int c2 = c1 == 0 && b.Remaining() > 0 ? b.GetByte() : -1;
  if (c1 != 0 || c2 != 0) {
    asn_trace("Non zero byte in EOC or end of data reached before offset = %d", b.Offset());
    return -1;
  }
  decoded += 2;
  return 1;
}

// Measures one whole element, headers included, and leaves the position where it was. A nonzero
// `inside` means the reader already stands in indefinite-length contents, and the count runs
// through their closing zeros. For 30 80 02 01 05 00 00 the depth rises to 1, the inner element
// brings the total to 5, and the two zeros end it at 7.
int asnLen(yxAsnReadBuf& b, int inside) {
  int depth = inside ? 1 : 0;
  int total = 0;
  int result = -1;
  do {
    const int tag = BDecTag(b, total);
    if (tag < 0) break;
    if (tag != 0) {
      const int len = BDecLen(b, total);
      if (len == -1) {
        asn_trace("asnLen: failed to decoded length");
        break;
      }
      if (len == ASN_INDEFINITE_LEN) {
        depth++;
      } else {
        // A definite element is stepped over whole; only indefinite ones are followed inside, as
        // only their end has to be searched for.
        total += static_cast<int>(b.Skip(static_cast<unsigned>(len)));
      }
    } else {
      const int c = b.Remaining() > 0 ? b.GetByte() : -1;
      if (c != 0) {
        // The wrong octet was still read, so it must be counted for the rewind below to reach the
        // starting point.
        if (c > 0) total++;
        asn_trace("asnLen failed to decoded the 2th byte Eoc before  offset = %d", b.Offset());
        break;
      }
      total++;
      if (depth-- == 1) {
        result = total;
        break;
      }
    }
    if (depth <= 0) result = total;
  } while (depth > 0);
  // Runs on failure too, which is why `total` has to match the octets consumed on every path.
  b.Back(static_cast<unsigned>(total));
  return result;
}

// ---- Printing --------------------------------------------------------------------

char* AsnIndent(int level, char* text, int size) {
  if (!text || size <= 0) return text;
  int n = level < 0 ? 0 : level;
  // Two spaces per level, cut to leave room for the terminator: a size of 10 allows 4 levels, 8
  // spaces.
  if (n > size / 2 - 1) n = size / 2 - 1;
  if (n < 0) n = 0;
  std::memset(text, ' ', static_cast<size_t>(2 * n));
  text[2 * n] = '\0';
  return text;
}

namespace {

constexpr int kDumpPerLine = 20;
constexpr int kHexDumpMax = 1600;

void dump_line(FILE* file, const char* indent, const char* line, int to_log) {
  if (to_log)
    asn_trace("%s%s", indent, line);
  else
    std::fprintf(file ? file : stdout, "%s%s\n", indent, line);
}

}  // namespace

// Log output is skipped unless QxLibDebug is set; a null file means stdout. At most 1600 octets
// are shown, 80 lines of 20.
void AsnHexDump(FILE* file, const unsigned char* bytes, int length, int level, int to_log) {
  if (to_log && !QxLibDebug) return;
  char indent[ASN_INDENT_SIZE];
  AsnIndent(level, indent, sizeof indent);
  if (!to_log) std::fputs("\n", file ? file : stdout);
  if (length > kHexDumpMax) length = kHexDumpMax;
  char line[kDumpPerLine * 3 + 1];
  int used = 0;
  for (int i = 0; i < length; i++) {
    // Each call writes three characters and a terminator, which the next call overwrites. The line
    // is thus terminated at every step, and a short last line can be printed as it is.
    std::snprintf(line + used * 3, 4, "%02x ", bytes[i]);
    if (++used == kDumpPerLine) {
      dump_line(file, indent, line, to_log);
      used = 0;
    }
  }
  if (used > 0) dump_line(file, indent, line, to_log);
}

void AsnTextDump(FILE* file, const unsigned char* bytes, int length, int level, int to_log) {
  if (to_log && !QxLibDebug) return;
  char indent[ASN_INDENT_SIZE];
  AsnIndent(level, indent, sizeof indent);
  char line[kDumpPerLine + 1];
  int used = 0;
  for (int i = 0; i < length; i++) {
    const unsigned char c = bytes[i];
    // Control characters, DEL and octets from 0x80 up become dots, so the data cannot disturb the
    // terminal or log.
    line[used++] = (c & 0x80) || c < 0x20 || c == 0x7F ? '.' : static_cast<char>(c);
    if (used == kDumpPerLine) {
      line[used] = '\0';
      dump_line(file, indent, line, to_log);
      used = 0;
    }
  }
  // Here the terminator has to be set by hand, and `line` has one spare place for it after 20
  // characters.
  line[used] = '\0';
  dump_line(file, indent, line, to_log);
}
