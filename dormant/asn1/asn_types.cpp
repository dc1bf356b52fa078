/*
 * Carries ASN.1 values between objects and their BER octets, and renders them as trace lines or
 * text. Encoding runs backwards: the write buffer fills from its end, so a typed BEnc puts content
 * first, then length, then identifier, and returns the sum of the three counts. Decoding runs
 * forwards: a typed BDec checks the identifier, reads the length and hands both to BDecContent,
 * which fills the object. Integers have two forms, a plain int and a vector of content octets;
 * while the vector is not empty it takes precedence over the int.
 */
#include "dormant/asn1/asn_types.h"

#include <cstdint>
#include <cstring>

#include "dormant/asn1/asn_trace.h"
#include "platform/base/bytes.h"

namespace {

FILE* out_file(FILE* file) { return file ? file : stdout; }

// Puts the identifier and definite length in front of content already
// written: the octets they took, or -1.
int put_header(yxAsnWriteBuf& b, int content_len, unsigned cls, unsigned form, unsigned code, const char* len_msg,
               const char* tag_msg) {
  // The length goes in before the identifier because the buffer fills towards its front; swapping
  // the two calls would put them in the wrong order in the encoding.
  const int l = BEncDefLen(b, content_len);
  if (l < 0) {
    asn_trace("%s", len_msg);
    return -1;
  }
  const int t = BEncTag(b, cls, form, code);
  if (t < 0) {
    asn_trace("%s", tag_msg);
    return -1;
  }
  return l + t;
}

// The shortest two's-complement form of content octets: the index of the
// first octet to keep (a leading 00 before an octet with bit 7 clear, or FF
// before one with bit 7 set, says nothing).
size_t int_first_kept(const unsigned char* octets, size_t n) {
  // The bound i + 1 < n keeps at least one octet, so zero stays a single 00. 00 00 00 80 gives
  // index 2: the second 00 must stay, since 80 alone would read as -128.
  size_t i = 0;
  while (i + 1 < n && ((octets[i] == 0x00 && !(octets[i + 1] & 0x80)) || (octets[i] == 0xFF && (octets[i + 1] & 0x80))))
    i++;
  return i;
}

}  // namespace

// ---- Base ------------------------------------------------------------------------

yxAsnType* yxAsnType::IsTypeNamed(const char* name) {
  // Compares with the virtual TypeName, so a derived class answers to its own name without
  // overriding this method. A null name matches nothing.
  return name && std::strcmp(name, TypeName()) == 0 ? this : nullptr;
}

// Fallback for a class that does not override BDec: it fails without reading from the buffer, so a
// value without a decoder is reported as an error.
int yxAsnType::BDec(yxAsnReadBuf&, int&) {
  asn_trace("yxAsnType::BDec attempt tp decode improperly formed of Any");
  return -1;
}

int yxAsnType::BEnc(yxAsnWriteBuf&) {
  asn_trace("yxAsnType::BEec attempt tp encode improperly formed of Any");
  return -1;
}

int yxAsnType::Herror(int level) {
  char indent[ASN_INDENT_SIZE];
  asn_trace("%syxAsnType::Herror attempt tp print improperly formed of Any", AsnIndent(level, indent, sizeof indent));
  return -1;
}

int yxAsnType::Print(FILE* file, int) {
  std::fprintf(out_file(file), "yxAsnType::Print attempt tp print improperly formed of Any\n ");
  return -1;
}

// ---- OBJECT IDENTIFIER -----------------------------------------------------------

yxAsnOid::yxAsnOid(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10) {
  Set(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10);
}

// Builds the content octets directly from the arcs, so encoding later only copies them. Arcs 1, 2,
// 840, 113549 give 2A 86 48 86 F7 0D: the first two share one subidentifier, 40 * 1 + 2 = 42 = 2A.
// The old identifier is cleared first, so a call with fewer than two arcs leaves it empty.
void yxAsnOid::Set(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10) {
  const int arcs[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
  content.clear();
  if (arcs[0] < 0 || arcs[1] < 0) return;
  // Eleven arcs of at most five base-128 octets each.
  unsigned char buffer[55];
  int n = 0;
  // Splits v into base-128 groups, lowest first, then writes them out highest first with bit 7 set
  // on all but the last. For 840 the groups are 48 and 06, written as 86 48. The do-while makes an
  // arc of 0 still take one octet.
  auto put_subid = [&](unsigned v) {
    unsigned char groups[5];
    int g = 0;
    do {
      groups[g++] = static_cast<unsigned char>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (g > 0) {
      const unsigned char c = groups[--g];
      buffer[n++] = static_cast<unsigned char>(g ? (c | 0x80) : c);
    }
  };
  put_subid(40u * static_cast<unsigned>(arcs[0]) + static_cast<unsigned>(arcs[1]));
  // The first negative arc ends the list; later arcs are ignored even when they are not negative.
  for (int i = 2; i < 11 && arcs[i] >= 0; i++) put_subid(static_cast<unsigned>(arcs[i]));
  content.assign(buffer, buffer + n);
}

// Turns the content octets back into dotted text, one subidentifier per turn of the outer loop. An
// empty identifier gives an empty text and 0, not an error.
int yxAsnOid::GetStr(char* text, int size) const {
  if (!text || size < 20) {
    asn_trace("yxAsnOid::GetStr the buffer is too short buflen = %d", size);
    return -1;
  }
  text[0] = '\0';
  size_t used = 0;
  bool first = true;
  size_t i = 0;
  while (i < content.size()) {
    uint64_t s = 0;
    while (i < content.size()) {
      const unsigned char c = content[i++];
      s = (s << 7) | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
    char piece[48];
    if (first) {
      // The first subidentifier holds two arcs, and the first arc is at most 2. Capping x there
      // leaves the rest to the second arc: 42 gives 1.2, while 120 gives 2.40 and not 3.0.
      uint64_t x = s / 40;
      if (x > 2) x = 2;
      std::snprintf(piece, sizeof piece, "%llu.%llu", static_cast<unsigned long long>(x),
                    static_cast<unsigned long long>(s - 40 * x));
      first = false;
    } else {
      std::snprintf(piece, sizeof piece, ".%llu", static_cast<unsigned long long>(s));
    }
    const size_t len = std::strlen(piece);
    // Keeps two characters free beyond the piece, so that when a later piece does not fit there is
    // still room for "?" and the terminator at the current end.
    if (used + len + 2 >= static_cast<size_t>(size)) {
      std::strcpy(text + used, "?");
      asn_trace("yxAsnOid::GetStr the buffer is too short buflen = %d", size);
      return -1;
    }
    std::memcpy(text + used, piece, len + 1);
    used += len;
  }
  return 0;
}

// Returns the content length, which BEnc needs for the length field; the octets are already in
// encoded form.
int yxAsnOid::BEncContent(yxAsnWriteBuf& b) {
  if (b.PutSeg(content.data(), static_cast<unsigned>(content.size())) < 0) {
    asn_trace("yxAsnOid::BEncContent attempt to encoded contenet failed");
    return -1;
  }
  return Length();
}

int yxAsnOid::BEnc(yxAsnWriteBuf& b) {
  const int c = BEncContent(b);
  if (c < 0) {
    asn_trace("yxAsnOid::BEnc attempt to encoded contenet failed");
    return -1;
  }
  const int l = BEncDefLen(b, c);
  if (l < 0) {
    asn_trace("yxAsnOid::BEnc attempt to encoded length failed length=%u", static_cast<unsigned>(c));
    return -1;
  }
  const int t = BEncTag(b, ASN_UNIV, ASN_PRIM, 6);
  if (t < 0) {
    asn_trace("yxAsnOid::BEnc\tattempt to encoded tag failed");
    return -1;
  }
  return c + l + t;
}

// Needs a definite length of at least one octet: zero and the negative indefinite marker are both
// refused. The old identifier is cleared before that check, so a failed decode leaves it empty.
int yxAsnOid::BDecContent(yxAsnReadBuf& b, int, int length, int& decoded) {
  content.clear();
  if (length <= 0) {
    asn_trace("yxAsnOid::BDecContent: yxAsnOid must not be with INDEFINITE length (%d). offset = %d", length,
              b.Offset());
    return -1;
  }
  unsigned n = static_cast<unsigned>(length);
  // TakeSegment takes n by reference and lowers it when fewer octets are left. The comparison
  // detects that, and Back returns the octets taken, so the read position is again at the start of
  // the content.
  const unsigned char* at = b.TakeSegment(n);
  if (n != static_cast<unsigned>(length)) {
    b.Back(n);
    asn_trace("yxAsnOid::BDec failed to decoded content");
    return -1;
  }
  content.assign(at, at + n);
  decoded += length;
  return 0;
}

int yxAsnOid::BDec(yxAsnReadBuf& b, int& decoded) {
  const int tag = BDecTag(b, decoded);
  if (tag != ASN_TAG_OID) {
    asn_trace("yxAsnOid::BDec wrong tag before offset = %d", b.Offset());
    return -1;
  }
  const int length = BDecLen(b, decoded);
  // Only -1 is a failed read. An indefinite length is another negative value and passes here;
  // BDecContent refuses it.
  if (length == -1) {
    asn_trace("yxAsnOid::BDec failed to decoded length");
    return -1;
  }
  if (BDecContent(b, tag, length, decoded) < 0) {
    asn_trace("yxAsnOid::BDec failed to decoded content");
    return -1;
  }
  return 0;
}

int yxAsnOid::Herror(int level) {
  char indent[ASN_INDENT_SIZE];
  char text[200];
  AsnIndent(level, indent, sizeof indent);
  if (GetStr(text, sizeof text) < 0) {
    asn_trace("%syxAsnOid::Herror buffer to short", indent);
    return -1;
  }
  asn_trace("%s(%s)", indent, text);
  return 0;
}

int yxAsnOid::Print(FILE* file, int) {
  char text[200];
  if (GetStr(text, sizeof text) < 0) {
    asn_trace("yxAsnOid::Print can't print, buffer to short");
    return -1;
  }
  std::fprintf(out_file(file), "(%s)\n", text);
  return 0;
}

// ---- OCTET STRING ----------------------------------------------------------------

yxAsnOcts::yxAsnOcts(const void* bytes, int length) { Assign(bytes, length); }

// A null pointer or a length of zero or less empties the string, so callers need no separate
// clear.
void yxAsnOcts::Assign(const void* bytes, int length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  if (!p || length <= 0)
    octs.clear();
  else
    octs.assign(p, p + length);
}

// An empty string writes nothing and returns 0, which is success; BEnc then adds only the length
// and identifier, giving 04 00.
int yxAsnOcts::BEncContent(yxAsnWriteBuf& b) {
  if (!octs.empty() && b.PutSeg(octs.data(), static_cast<unsigned>(octs.size())) < 0) {
    asn_trace("yxAsnBEncContent failed to put data into buffer");
    return -1;
  }
  return Length();
}

int yxAsnOcts::BEnc(yxAsnWriteBuf& b) {
  const int c = BEncContent(b);
  if (c < 0) {
    asn_trace("yxAsnOcts::BEnc attempt to encoded content failed");
    return -1;
  }
  const int l = BEncDefLen(b, c);
  if (l < 0) {
    asn_trace("yxAsnOcts::BEnc attempt to encoded length failed");
    return -1;
  }
  const int t = BEncTag(b, ASN_UNIV, ASN_PRIM, 4);
  if (t < 0) {
    asn_trace("yxAsnOcts::BEnc attempt to encoded tag failed");
    return -1;
  }
  return c + l + t;
}

int yxAsnOcts::BDec(yxAsnReadBuf& b, int& decoded) {
  const int tag = BDecTag(b, decoded);
  if (tag != ASN_TAG_OCTS && tag != ASN_TAG_OCTS_CONS) {
    asn_trace("yxAsnOcts::BDec wrong tag before  offset = %d", b.Offset());
    return -1;
  }
  // A length octet of 00 is handled here for both the primitive and the constructed identifier, so
  // BDecLen and BDecContent are not called. 04 00 gives an empty string.
  if (b.Remaining() > 0 && b.PeekByte() == 0) {
    b.GetByte();
    decoded++;
    octs.clear();
    return 0;
  }
  const int length = BDecLen(b, decoded);
  if (length == -1) {
    asn_trace("yxAsnOcts::BDec attempt to decoded length for  octet failed");
    return -1;
  }
  if (BDecContent(b, tag, length, decoded) < 0) {
    asn_trace("yxAsnOcts::BDec attempt to decoded content for octet failed");
    return -1;
  }
  return 0;
}

int yxAsnOcts::BDecContent(yxAsnReadBuf& b, int tag, int length, int& decoded) {
  octs.clear();
  // The constructed bit of the identifier picks the route: nested pieces go to BDecConsOcts, which
  // accepts an indefinite length, while a primitive string needs a definite one. The UTF8String
  // decoder comes through here too, so the pieces of a constructed UTF8String must carry OCTET
  // STRING identifiers.
  if (tag & ASN_CONS) {
    if (BDecConsOcts(b, length, decoded) < 0) {
      asn_trace("yxAsnOcts::BDecContent failed to decoded constructed octet");
      return -1;
    }
    return 0;
  }
  if (length < 0) {
    asn_trace("yxAsnOcts::BDecContent indefinite length is not permitted for non-constructed octet");
    return -1;
  }
  unsigned n = static_cast<unsigned>(length);
  const unsigned char* at = b.TakeSegment(n);
  if (n != static_cast<unsigned>(length)) {
    b.Back(n);
    asn_trace("yxAsnOcts::BDecContent:  can't get data from buffer before offset = %d", b.Offset());
    return -1;
  }
  octs.assign(at, at + n);
  decoded += length;
  return 0;
}

// One pass over the nested strings, with an explicit stack of the open
// constructed levels: no recursion, each octet read once, the pieces
// appended to one buffer.
int yxAsnOcts::BDecConsOcts(yxAsnReadBuf& b, int length, int& decoded) {
  // The starting offset is the base for the level limits and for the final count, so decoded is
  // raised once, at the end, and not per piece.
  const int begin = b.Offset();
  int content_len = length;
  if (length == ASN_INDEFINITE_LEN) {
    // With an indefinite length the extent is measured first. The measure includes the two
    // end-of-contents octets, which are taken off for content_len: for 04 02 AA BB 04 01 CC 00 00
    // it is 9, leaving 7.
    const int n = asnLen(b, 1);
    if (n < 2) {
      asn_trace("yxAsnOcts::BDEcConsOcts failed to get the length of octet for indefinite length");
      return -1;
    }
    content_len = n - 2;
  } else if (length < 0) {
    return -1;
  }
  struct Level {
    int end;    // offset where a definite content ends; -1 for indefinite
    int limit;  // nothing of this level passes it
  };
  Level stack[ASN_MAX_CONS_DEPTH];
  int depth = 0;
  // The outermost content is level 0. A definite level ends at a known offset; an indefinite one
  // has end -1, and its limit includes its two end-of-contents octets.
  stack[0] = length == ASN_INDEFINITE_LEN ? Level{-1, begin + content_len + 2} : Level{begin + length, begin + length};
  std::vector<unsigned char> out;
  out.reserve(static_cast<size_t>(content_len));

  auto nested_failed = [] {
    asn_trace("yxAsnOcts::BDecConsOcts attempt to decoded nested octet failed");
    return -1;
  };
  auto too_big = [](int n) {
    asn_trace("yxAsnOcts::BDecConsOcts included string length (%u) is too big", static_cast<unsigned>(n));
    return -1;
  };

  // Each turn either closes the current level or reads one nested header. Closing level 0 makes
  // depth -1 and ends the loop. In the example above, the two pieces append AA BB and CC, then 00
  // 00 closes level 0 and decoded grows by 9.
  while (depth >= 0) {
    const Level& top = stack[depth];
    if (top.end >= 0) {
      // Levels that end at the same offset are closed one per turn, innermost first, before
      // another identifier is read.
      if (b.Offset() >= top.end) {
        depth--;
        continue;
      }
    } else if (b.Remaining() > 0 && b.PeekByte() == 0) {
      int eoc = 0;
      // Both end-of-contents octets must lie inside the limit; otherwise an indefinite string
      // nested in a definite one could take octets that follow its parent.
      if (b.Offset() + 2 > top.limit || BDecEndOfContents(b, eoc) < 0) {
        asn_trace("yxAsnOcts:BDecConsOcts attempt to decoded Eoc of indefifnite octet failed");
        return -1;
      }
      depth--;
      continue;
    }
    // A throwaway count: BDecTag and BDecLen need somewhere to add, but the total comes from the
    // offsets at the end. Adding to decoded here as well would count the headers twice.
    int count = 0;
    const int tag = BDecTag(b, count);
    if (tag != ASN_TAG_OCTS && tag != ASN_TAG_OCTS_CONS) {
      asn_trace("yxAsnOcts::BDec wrong tag before  offset = %d", b.Offset());
      return nested_failed();
    }
    int len;
    if (b.Remaining() > 0 && b.PeekByte() == 0) {
      b.GetByte();
      len = 0;
    } else {
      len = BDecLen(b, count);
      if (len == -1) {
        asn_trace("yxAsnOcts::BDec attempt to decoded length for  octet failed");
        return nested_failed();
      }
    }
    // The header itself may have crossed the end of the enclosing level, so this is checked before
    // the length is used.
    if (b.Offset() > top.limit) return too_big(len);
    if (tag == ASN_TAG_OCTS) {
      if (len == ASN_INDEFINITE_LEN) {
        asn_trace("yxAsnOcts::BDecContent indefinite length is not permitted for non-constructed octet");
        return nested_failed();
      }
      // The piece must end inside its level, and the joined text may not exceed content_len, since
      // the pieces and their headers share that space.
      if (b.Offset() + len > top.limit || out.size() + static_cast<size_t>(len) > static_cast<size_t>(content_len))
        return too_big(len);
      unsigned n = static_cast<unsigned>(len);
      const unsigned char* at = b.TakeSegment(n);
      // A constructed piece with length 0 holds nothing, so it opens no level and reading goes on
      // after it.
      out.insert(out.end(), at, at + n);
    } else if (len != 0) {
      // Level 0 is the string itself, so with a maximum of 16 at most 15 further constructed
      // strings can be open inside it. The check comes before the write to stack[depth + 1], which
      // would otherwise pass the end of the array.
      if (depth + 1 >= ASN_MAX_CONS_DEPTH) {
        asn_trace("yxAsnOcts::BDecConsOcts nesting deeper than %d refused", ASN_MAX_CONS_DEPTH);
        return nested_failed();
      }
      if (len == ASN_INDEFINITE_LEN) {
        // The end of an indefinite piece is not known yet, so it takes over the limit of its
        // parent.
        stack[depth + 1] = Level{-1, top.limit};
      } else {
        if (b.Offset() + len > top.limit) return too_big(len);
        stack[depth + 1] = Level{b.Offset() + len, b.Offset() + len};
      }
      depth++;
    }
  }
  // The result replaces octs only after the whole string has decoded; a failure on the way
  // discards the pieces gathered so far.
  octs.swap(out);
  decoded += b.Offset() - begin;
  return 0;
}

// An empty string counts as a failure here and in Print, unlike yxAsnRawAny, which shows <null>
// and returns 0.
int yxAsnOcts::Herror(int level) {
  char indent[ASN_INDENT_SIZE];
  AsnIndent(level, indent, sizeof indent);
  if (octs.empty()) {
    asn_trace("%syxAsnOcts::Herror no octet to print, buffer empty", indent);
    return -1;
  }
  asn_trace("%sOctet String", indent);
  AsnHexDump(nullptr, octs.data(), Length(), level, 1);
  AsnTextDump(nullptr, octs.data(), Length(), level, 1);
  return 0;
}

int yxAsnOcts::Print(FILE* file, int level) {
  if (octs.empty()) {
    asn_trace("yxAsnOcts::Print no octet to print, buffer empty");
    return -1;
  }
  std::fprintf(out_file(file), "Octet String");
  AsnHexDump(out_file(file), octs.data(), Length(), level, 0);
  AsnTextDump(out_file(file), octs.data(), Length(), level, 0);
  return 0;
}

// ---- UTF8String ------------------------------------------------------------------

yxAsnType* yxAsnUTF8String::IsTypeNamed(const char* name) {
  // Lets code that asks for an octet string by name accept this class as well; other names go to
  // the base comparison.
  if (name && std::strcmp(name, "yxAsnOcts") == 0) return this;
  return yxAsnType::IsTypeNamed(name);
}

int yxAsnUTF8String::BEnc(yxAsnWriteBuf& b) {
  if (b.PutSeg(octs.data(), static_cast<unsigned>(octs.size())) < 0) {
    asn_trace("yxAsnUTF8String::BEnc: attempt to encoded Content failed");
    return -1;
  }
  const int c = Length();
  const int l = BEncDefLen(b, c);
  if (l < 0) {
    asn_trace(" yxAsnUTF8String::BEnc attempt to encoded length failed");
    return -1;
  }
  // Same layout as an OCTET STRING but with universal number 12, which is why the inherited BEnc
  // cannot be used.
  const int t = BEncTag(b, ASN_UNIV, ASN_PRIM, 12);
  if (t < 0) {
    asn_trace("yxAsnUTF8String::BEnc: attempt to encoded Tag failed");
    return -1;
  }
  return c + l + t;
}

int yxAsnUTF8String::BDec(yxAsnReadBuf& b, int& decoded) {
  const int tag = BDecTag(b, decoded);
  if (tag != ASN_TAG_UTF8 && tag != ASN_TAG_UTF8_CONS) {
    asn_trace("yxAsnUTF8String::BDec:  wrong tag offset = %d", b.Offset());
    return -1;
  }
  const int length = BDecLen(b, decoded);
  if (length == -1) {
    asn_trace("yxAsnUTF8String::BDec: attempt to decoded length failed");
    return -1;
  }
  if (BDecContent(b, tag, length, decoded) < 0) {
    asn_trace("yxAsnUTF8String::BDec: attempt to decoded Content failed");
    return -1;
  }
  return 0;
}

// ---- INTEGER ---------------------------------------------------------------------

int yxAsnInt::Value() const {
  if (long_form.empty()) return value;
  // Folds through an unsigned value, so higher octets drop out and the low 32 bits remain: 01 00
  // 00 00 05 gives 5. No sign extension is needed for short contents, because BDecContent stores
  // only five octets or more here and SetBytes keeps its content non-negative.
  uint32_t v = 0;
  for (unsigned char c : long_form) v = (v << 8) | c;
  return static_cast<int>(v);
}

// Stores the octets as a long form even when they would fit an int. The int member is not changed,
// so after a return of 0 Value gives the earlier plain value again.
int yxAsnInt::SetBytes(const void* octets, int n) {
  long_form.clear();
  if (!octets || n <= 0) return 0;
  const auto* p = static_cast<const unsigned char*>(octets);
  // A magnitude: kept as a non-negative two's-complement content.
  if (p[0] & 0x80) long_form.push_back(0x00);
  long_form.insert(long_form.end(), p, p + n);
  return 1;
}

namespace {

// The value's content octets in shortest two's-complement form.
std::vector<unsigned char> int_content(int value, const std::vector<unsigned char>& long_form) {
  // A long form takes precedence over the int. Both are trimmed to the same shortest form: the int
  // 128 becomes 00 00 00 80 and then 00 80, and -1 becomes the single octet FF.
  if (!long_form.empty()) {
    const size_t i = int_first_kept(long_form.data(), long_form.size());
    return {long_form.begin() + static_cast<long>(i), long_form.end()};
  }
  unsigned char four[4];
  plat::bytes::put_be32(four, static_cast<uint32_t>(value));
  const size_t i = int_first_kept(four, 4);
  return {four + i, four + 4};
}

}  // namespace

bool yxAsnInt::operator==(const yxAsnInt& other) const {
  // Compares shortest forms, so the way a number is stored does not matter: a long form of 00 00
  // 00 00 05 equals the plain value 5.
  return int_content(value, long_form) == int_content(other.value, other.long_form);
}

int yxAsnInt::BEncContent(yxAsnWriteBuf& b) {
  const std::vector<unsigned char> c = int_content(value, long_form);
  if (long_form.empty()) {
    // PutByte fills the buffer towards its front, so the last octet goes first: 300 is 01 2C, put
    // as 2C and then 01. The long form goes in through PutSeg as one block and needs no reversal.
    for (size_t i = c.size(); i-- > 0;) {
      if (b.PutByte(c[i]) < 0) {
        asn_trace("yxAsnInt::BEncContent can't put byte  into buf");
        return -1;
      }
    }
  } else if (b.PutSeg(c.data(), static_cast<unsigned>(c.size())) < 0) {
    asn_trace("yxAsnInt::BEncContent can't put seg  data into buf");
    return -1;
  }
  return static_cast<int>(c.size());
}

int yxAsnInt::BEnc(yxAsnWriteBuf& b) {
  const int c = BEncContent(b);
  if (c < 0) {
    asn_trace(" yxAsnInt::BEnc attempt to encode content failed");
    return -1;
  }
  const int h = put_header(b, c, ASN_UNIV, ASN_PRIM, 2, " yxAsnInt::BEnc attempt to encode length failed",
                           " yxAsnInt::BEnc attempt to encode tag failed");
  return h < 0 ? -1 : c + h;
}

int yxAsnInt::BDecContent(yxAsnReadBuf& b, int, int length, int& decoded) {
  if (length <= 0) {
    asn_trace("yxAsnInt::BDecContent: yxAsnInt must not be with INDEFINITE length (%d). offset = %d", length,
              b.Offset());
    return -1;
  }
  // Five octets or more may not fit an int, so they are kept as they stand. The int member keeps
  // its old value, which is not used while long_form is filled.
  if (length >= 5) {
    unsigned n = static_cast<unsigned>(length);
    const unsigned char* at = b.TakeSegment(n);
    if (n != static_cast<unsigned>(length)) {
      b.Back(n);
      asn_trace("yxAsnInt::BDecContent:  can't copy data from buf offset = %d", b.Offset());
      return -1;
    }
    long_form.assign(at, at + n);
    decoded += length;
    return 0;
  }
  const int first = b.Remaining() > 0 ? b.GetByte() : -1;
  if (first < 0) {
    asn_trace("yxAsnInt::BDecContent: can't get byte from buf offset = %d", b.Offset());
    return -1;
  }
  // Extends the sign from the first octet, so shorter negative contents come out right: 80 gives
  // -128, and FF 7F becomes FFFFFFFF, then FFFFFF7F, which is -129. The unsigned type keeps the
  // shifts below well defined.
  uint32_t v = (first & 0x80) ? 0xFFFFFF00u | static_cast<uint32_t>(first) : static_cast<uint32_t>(first);
  for (int i = 1; i < length; i++) {
    const int c = b.Remaining() > 0 ? b.GetByte() : -1;
    if (c < 0) {
      asn_trace("yxAsnInt::BDecContent can't get data from buf offset = %d", b.Offset());
      return -1;
    }
    v = (v << 8) | static_cast<uint32_t>(c);
  }
  // The int is stored only once all octets have been read, and long_form must be emptied with it,
  // or Value would go on returning an earlier long form.
  value = static_cast<int>(v);
  long_form.clear();
  decoded += length;
  return 0;
}

int yxAsnInt::BDec(yxAsnReadBuf& b, int& decoded) {
  const int tag = BDecTag(b, decoded);
  if (tag != ASN_TAG_INTEGER) {
    asn_trace("yxAsnInt::BDec:  tag on INTEGER is wrong. before offset = %d", b.Offset());
    return -1;
  }
  const int length = BDecLen(b, decoded);
  if (length == -1) {
    asn_trace("yxAsnInt::BDec: length on INTEGER is wrong.");
    return -1;
  }
  if (BDecContent(b, tag, length, decoded) < 0) {
    asn_trace("yxAsnInt::BDec: content on INTEGER is wrong");
    return -1;
  }
  return 0;
}

int yxAsnInt::Herror(int level) {
  char indent[ASN_INDENT_SIZE];
  AsnIndent(level, indent, sizeof indent);
  // Up to four content octets are shown as a number, even when stored as a long form; longer ones
  // are dumped in hex, because Value would show only their low 32 bits.
  if (long_form.size() > 4) {
    asn_trace("%slong Int", indent);
    AsnHexDump(nullptr, long_form.data(), static_cast<int>(long_form.size()), level, 1);
  } else {
    asn_trace("%sint = %d", indent, Value());
  }
  return 0;
}

int yxAsnInt::Print(FILE* file, int level) {
  if (long_form.size() > 4) {
    std::fprintf(out_file(file), "long Int");
    AsnHexDump(out_file(file), long_form.data(), static_cast<int>(long_form.size()), level, 0);
  } else {
    std::fprintf(out_file(file), "int = %d\n", Value());
  }
  return 0;
}

// ---- ANY as raw octets -----------------------------------------------------------

int yxAsnRawAny::BDec(yxAsnReadBuf& b, int& decoded) {
  // Remembers where the encoding starts, so that identifier, lengths and content can be copied as
  // one block once the end is found. For 30 80 02 01 05 00 00, depth goes to 1 at the 80, the
  // inner element is skipped by its length, and 00 00 brings depth back to 0: seven octets are
  // kept.
  const unsigned char* at = b.pos;
  int depth = 0;
  int count = 0;
  do {
    const int tag = BDecTag(b, count);
    if (tag < 0) return -1;  // a failed read is no identifier
    if (tag != 0) {
      const int len = BDecLen(b, count);
      if (len == -1) {
        asn_trace("yxAsnRawAny::BDec attempt to decode length failed");
        return -1;
      }
      // Only indefinite lengths open a level, as their end has to be searched for. A definite
      // element is skipped whole, including whatever is nested in it.
      if (len == ASN_INDEFINITE_LEN)
        depth++;
      else
        count += static_cast<int>(b.Skip(static_cast<unsigned>(len)));
    } else {
      // An identifier of 0 is the first octet of an end-of-contents mark, so the next octet must
      // be 0 as well before a level is closed.
      const int c = b.Remaining() > 0 ? b.GetByte() : -1;
      if (c < 0) {
        asn_trace("yxAsnRawAny::BDec attempt to decoded Eoc failed, can't read from buf offset = %d", b.Offset());
        return -1;
      }
      count++;
      if (c != 0) {
        asn_trace("yxAsnRawAny::BDec attempt to decoded Eoc failed, Eoc != 0  before offset = %d", b.Offset());
        return -1;
      }
      depth--;
    }
  } while (depth > 0);
  octs.assign(at, b.pos);
  decoded += count;
  // Success is 1 here, while the typed decoders above return 0, so callers should test for a
  // negative result and not for 0.
  return 1;
}

int yxAsnRawAny::BEnc(yxAsnWriteBuf& b) {
  // The stored octets already include identifier and length, so no header is added. An empty
  // object has no encoding at all and fails, where an empty OCTET STRING would still give a
  // header.
  if (octs.empty()) return -1;
  if (b.PutSeg(octs.data(), static_cast<unsigned>(octs.size())) < 0) {
    asn_trace("yxAsnRawAny::BEnc attempt to encoded failed");
    return -1;
  }
  return Length();
}

int yxAsnRawAny::Herror(int level) {
  char indent[ASN_INDENT_SIZE];
  AsnIndent(level, indent, sizeof indent);
  if (octs.empty()) {
    asn_trace("%s<null>", indent);
    return 0;
  }
  asn_trace("%sRaw Any:", indent);
  AsnHexDump(nullptr, octs.data(), Length(), level, 1);
  return 0;
}

// Nothing stored is a valid state when printing: it shows <null> and returns 0.
int yxAsnRawAny::Print(FILE* file, int level) {
  if (octs.empty()) {
    char indent[ASN_INDENT_SIZE];
    std::fprintf(out_file(file), "\n%s<null>\n", AsnIndent(level, indent, sizeof indent));
    return 0;
  }
  std::fprintf(out_file(file), "Raw Any");
  AsnHexDump(out_file(file), octs.data(), Length(), level, 0);
  return 0;
}
