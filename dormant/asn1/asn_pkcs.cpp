/*
 * Encodes, decodes, copies and prints two BER SEQUENCE types: an algorithm identifier with
 * optional parameters, and an encrypted key made of such an identifier and an octet string.
 * Encoders run backwards, last element first, and add up the octet counts that each step returns.
 * Decoders read forwards and compare the octets consumed with the announced length, or look for an
 * end-of-contents marker when the length is indefinite. In both types BEnc and BDec handle the
 * outer header, while the Content methods handle what lies inside it, so the key type can call the
 * identifier's Content methods directly.
 */
#include "dormant/asn1/asn_pkcs.h"

#include "dormant/asn1/asn_trace.h"

namespace {

FILE* out_file(FILE* file) { return file ? file : stdout; }

// The SEQUENCE header in front of content already written: its octets, or -1
// after the matching message.
int put_sequence_header(yxAsnWriteBuf& b, int content_len, const char* len_msg, const char* tag_msg) {
  // The length goes in before the identifier because the buffer fills towards its start. For 13
  // content octets this puts 0x0D, then 0x30, and returns 2; for 200 it puts 0xC8, 0x81, 0x30 and
  // returns 3.
  const int l = BEncDefLen(b, content_len);
  if (l < 0) {
    asn_trace("%s", len_msg);
    return -1;
  }
  const int t = BEncTag(b, ASN_UNIV, ASN_CONS, 16);
  if (t < 0) {
    asn_trace("%s", tag_msg);
    return -1;
  }
  return l + t;
}

}  // namespace

// ---- AlgorithmIdentifier ---------------------------------------------------------

yxASN_AlgorithmIdentifier::yxASN_AlgorithmIdentifier(const yxASN_AlgorithmIdentifier& other)
    : yxAsnType(other), algorithm(other.algorithm) {
  // Each object holds its own parameters, so a copy gets a new yxAsnAny rather than the other
  // object's pointer.
  parameters = other.parameters ? new yxAsnAny(*other.parameters) : nullptr;
}

yxASN_AlgorithmIdentifier& yxASN_AlgorithmIdentifier::operator=(const yxASN_AlgorithmIdentifier& other) {
  if (this == &other) return *this;
  algorithm = other.algorithm;
  // The copy is made before the old parameters are deleted, so an allocation that throws leaves
  // the pointer valid.
  yxAsnAny* copy = other.parameters ? new yxAsnAny(*other.parameters) : nullptr;
  delete parameters;
  parameters = copy;
  return *this;
}

// Returns the octets put for both elements, without the SEQUENCE header. With a 9-octet identifier
// and parameters of 2 octets the sum is 2 + 9 + 1 + 1 = 13. The sum comes from return values, not
// from b.Length(), which stays 0 for a measuring buffer.
int yxASN_AlgorithmIdentifier::BEncContent(yxAsnWriteBuf& b) {
  int total = 0;
  if (parameters) {
    // The type of the parameters depends on the algorithm, so it is selected again here in case
    // the identifier changed since they were set.
    parameters->SetTypeByOid(algorithm);
    const int n = parameters->BEnc(b);
    if (n < 0) {
      asn_trace("yxASN_AlgorithmIdentifier::BEncContent: attempt to encoded parameters  failed");
      return -1;
    }
    total += n;
  }
  // The parameters already stand behind this point; identifier content, length and tag 0x06 now go
  // in front of them, in that order.
  const int c = algorithm.BEncContent(b);
  if (c < 0) {
    asn_trace("yxASN_AlgorithmIdentifier::BEncContent: attempt to encoded algorithm Content failed");
    return -1;
  }
  const int l = BEncDefLen(b, c);
  if (l < 0) {
    asn_trace(" yxASN_AlgorithmIdentifier::BEncContent attempt to encoded length failed");
    return -1;
  }
  const int t = BEncTag(b, ASN_UNIV, ASN_PRIM, 6);
  if (t < 0) {
    asn_trace(" yxASN_AlgorithmIdentifier::BEncContent attempt to encoded tag failed");
    return -1;
  }
  return total + c + l + t;
}

// Wraps the content in its SEQUENCE header and returns the octets of both, such as 13 + 2 = 15, or
// -1. On failure, octets already put stay in the buffer.
int yxASN_AlgorithmIdentifier::BEnc(yxAsnWriteBuf& b) {
  const int c = BEncContent(b);
  if (c < 0) {
    asn_trace("yxASN_AlgorithmIdentifier::BEnc: attempt to encoded  content failed");
    return -1;
  }
  const int h = put_sequence_header(b, c, "yxASN_AlgorithmIdentifier::BEnc: attempt to encoded length failed",
                                    "yxASN_AlgorithmIdentifier::BEnc: attempt to encoded tag failed");
  return h < 0 ? -1 : c + h;
}

// Returns 0 or -1, not a length; the octets read are added to decoded, so the caller sets its
// starting value.
int yxASN_AlgorithmIdentifier::BDec(yxAsnReadBuf& b, int& decoded) {
  const int tag = BDecTag(b, decoded);
  if (tag != ASN_TAG_SEQUENCE) {
    asn_trace("yxASN_AlgorithmIdentifier::BDec: ERROR - wrong tag offset = %d", b.Offset());
    return -1;
  }
  const int length = BDecLen(b, decoded);
  // Only -1 is a failure here. Testing for any negative value would also reject the indefinite
  // form, -2, which BDecContent handles.
  if (length == -1) {
    asn_trace("yxASN_AlgorithmIdentifier::BDec: attempt to decoded length failed");
    return -1;
  }
  if (BDecContent(b, tag, length, decoded) < 0) {
    asn_trace("yxASN_AlgorithmIdentifier::BDec: attempt to decoded Content failed");
    return -1;
  }
  return 0;
}

// Expects the SEQUENCE header to be consumed already, by BDec or by the EncryptedPrivateKeyInfo
// decoder, and ignores the tag it is given. The octets are counted in own from zero so that they
// can be compared with length; decoded grows only on success.
int yxASN_AlgorithmIdentifier::BDecContent(yxAsnReadBuf& b, int, int length, int& decoded) {
  int own = 0;
  // Parameters are optional, so those of an earlier decode must go first, or they would survive an
  // encoding that has none.
  delete parameters;
  parameters = nullptr;
  const int tag = BDecTag(b, own);
  if (tag != ASN_TAG_OID) {
    asn_trace("yxASN_AlgorithmIdentifier::BDecContent ERROR - SEQUENCE is missing non-optional elmt. offset = %d",
              b.Offset());
    return -1;
  }
  const int len = BDecLen(b, own);
  if (len == -1) {
    asn_trace("yxASN_AlgorithmIdentifier::BDecContent: attempt to decoded length failed");
    return -1;
  }
  if (algorithm.BDecContent(b, tag, len, own) < 0) {
    asn_trace("yxASN_AlgorithmIdentifier::BDecContent: attempt to decoded algorithm Content failed");
    return -1;
  }
  // The identifier filled the whole sequence, so there are no parameters: length 11 with a 9-octet
  // identifier gives own = 2 + 9 = 11. An indefinite length, -2, can never match here.
  if (own == length) {
    decoded += own;
    return 0;
  }
  const bool indefinite = length == ASN_INDEFINITE_LEN;
  // Element reads are bounded by the buffer, not by this sequence, so an identifier running past
  // the announced length is caught only afterwards.
  if (!indefinite && own > length) {
    asn_trace("yxASN_AlgorithmIdentifier::BDecContent ERROR - Length discrepancy on sequence. offset = %d",
              b.Offset());
    return -1;
  }
  // With a definite length, octets left over must be parameters. With an indefinite one, a zero
  // byte starts the end-of-contents marker and means there are none.
  if (!indefinite || b.PeekByte() != 0) {
    parameters = new yxAsnAny;
    // The identifier must be decoded before this point, since it selects the type that the
    // parameters are read as.
    parameters->SetTypeByOid(algorithm);
    if (parameters->BDec(b, own) < 0) {
      asn_trace("yxASN_AlgorithmIdentifier::BDecContent: attempt to decoded  parameters failed");
      return -1;
    }
    // Parameters must end exactly where the sequence does: for length 13 and own = 11 they take 2
    // octets, no more and no fewer.
    if (!indefinite && own != length) {
      asn_trace("yxASN_AlgorithmIdentifier::BDecContent ERROR - Length discrepancy on sequence. offset = %d",
                b.Offset());
      return -1;
    }
  }
  if (indefinite && BDecEndOfContents(b, own) < 0) {
    asn_trace("yxASN_AlgorithmIdentifier::BDecContent: attempt to decoded Eoc failed");
    return -1;
  }
  decoded += own;
  return 0;
}

// Writes the value as trace lines, where Print writes to a file; nested values are indented one
// level deeper.
int yxASN_AlgorithmIdentifier::Herror(int level) {
  char indent[ASN_INDENT_SIZE];
  AsnIndent(level, indent, sizeof indent);
  asn_trace("%sSEQUENCE {", indent);
  asn_trace("%s  algorithm ", indent);
  algorithm.Herror(level + 1);
  if (parameters) {
    asn_trace("%s  parameters ", indent);
    parameters->Herror(level + 1);
  } else {
    asn_trace("%s  parameters  -- void --", indent);
  }
  asn_trace("%s}", indent);
  return 0;
}

int yxASN_AlgorithmIdentifier::Print(FILE* file, int level) {
  // Resolved once, so the nested Print calls receive the same stream even when the caller passed
  // null.
  FILE* f = out_file(file);
  char indent[ASN_INDENT_SIZE];
  AsnIndent(level, indent, sizeof indent);
  std::fprintf(f, "%sSEQUENCE { \n", indent);
  std::fprintf(f, "%s  algorithm   ", indent);
  algorithm.Print(f, level + 1);
  if (parameters) {
    std::fprintf(f, "%s  parameters   ", indent);
    parameters->Print(f, level + 1);
  } else {
    std::fprintf(f, "%s  parameters  -- void --\n", indent);
  }
  std::fprintf(f, "\n");
  std::fprintf(f, "%s}\n", indent);
  return 0;
}

// ---- EncryptedPrivateKeyInfo -----------------------------------------------------

yxASN_EncryptedPrivateKeyInfo::yxASN_EncryptedPrivateKeyInfo(const yxASN_EncryptedPrivateKeyInfo& other)
    : yxAsnType(other), encryptedData(other.encryptedData) {
  encryptionAlgorithm = other.encryptionAlgorithm ? new yxASN_AlgorithmIdentifier(*other.encryptionAlgorithm) : nullptr;
}

yxASN_EncryptedPrivateKeyInfo& yxASN_EncryptedPrivateKeyInfo::operator=(const yxASN_EncryptedPrivateKeyInfo& other) {
  if (this == &other) return *this;
  encryptedData = other.encryptedData;
  // As in the identifier's assignment, the new copy exists before the old object is deleted.
  yxASN_AlgorithmIdentifier* copy =
      other.encryptionAlgorithm ? new yxASN_AlgorithmIdentifier(*other.encryptionAlgorithm) : nullptr;
  delete encryptionAlgorithm;
  encryptionAlgorithm = copy;
  return *this;
}

// Puts the octet string first and the algorithm in front of it, the reverse of the order
// BDecContent reads. With 40 data octets and 27 of algorithm content the result is (40 + 1 + 1) +
// 27 + 2 = 71.
int yxASN_EncryptedPrivateKeyInfo::BEncContent(yxAsnWriteBuf& b) {
  const char* tag_msg = " yxASN_EncryptedPrivateKeyInfo::BEncContent attempt to encoded tag failed";
  const int c = encryptedData.BEncContent(b);
  if (c < 0) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BEncContent: attempt to encoded encryptedData Content failed");
    return -1;
  }
  const int l = BEncDefLen(b, c);
  if (l < 0) {
    asn_trace(" yxASN_EncryptedPrivateKeyInfo::BEncContent attempt to encoded length failed");
    return -1;
  }
  // The data is written in primitive form, 0x04, even if it was decoded from the constructed form,
  // 0x24.
  const int t = BEncTag(b, ASN_UNIV, ASN_PRIM, 4);
  if (t < 0) {
    asn_trace("%s", tag_msg);
    return -1;
  }
  const int data_total = c + l + t;
  // The algorithm is mandatory: a null pointer takes the same failure path as a failed encoding.
  // By then the data octets are already in the buffer.
  const int a = encryptionAlgorithm ? encryptionAlgorithm->BEncContent(b) : -1;
  if (a < 0) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BEncContent: attempt to encoded encryptionAlgorithm Content failed");
    return -1;
  }
  const int h = put_sequence_header(b, a, "yxASN_EncryptedPrivateKeyInfo:EncContent attempt to encoded length failed",
                                    tag_msg);
  return h < 0 ? -1 : data_total + a + h;
}

int yxASN_EncryptedPrivateKeyInfo::BEnc(yxAsnWriteBuf& b) {
  const int c = BEncContent(b);
  if (c < 0) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BEnc: attempt to encoded  content failed");
    return -1;
  }
  const int h = put_sequence_header(b, c, "yxASN_EncryptedPrivateKeyInfo::BEnc: attempt to encoded length failed",
                                    "yxASN_EncryptedPrivateKeyInfo::BEnc: attempt to encoded tag failed");
  return h < 0 ? -1 : c + h;
}

int yxASN_EncryptedPrivateKeyInfo::BDec(yxAsnReadBuf& b, int& decoded) {
  const int tag = BDecTag(b, decoded);
  if (tag != ASN_TAG_SEQUENCE) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDec: ERROR - wrong tag offset = %d", b.Offset());
    return -1;
  }
  const int length = BDecLen(b, decoded);
  if (length == -1) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDec: attempt to decoded length failed");
    return -1;
  }
  if (BDecContent(b, tag, length, decoded) < 0) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDec: attempt to decoded Content failed");
    return -1;
  }
  return 0;
}

// Reads two mandatory elements, the algorithm SEQUENCE and then the octet string. As in the
// identifier's decoder, own counts this sequence alone and the outer tag is ignored.
int yxASN_EncryptedPrivateKeyInfo::BDecContent(yxAsnReadBuf& b, int, int length, int& decoded) {
  int own = 0;
  int tag = BDecTag(b, own);
  if (tag != ASN_TAG_SEQUENCE) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDecContent ERROR - SEQUENCE is missing non-optional elmt. offset = %d",
              b.Offset());
    return -1;
  }
  int len = BDecLen(b, own);
  if (len == -1) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDecContent: attempt to decoded length failed");
    return -1;
  }
  // Replaced only once the inner header has been accepted; an earlier failure keeps the old
  // object. If the content then fails, the partly filled new one stays attached.
  delete encryptionAlgorithm;
  encryptionAlgorithm = new yxASN_AlgorithmIdentifier;
  if (encryptionAlgorithm->BDecContent(b, tag, len, own) < 0) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDecContent: attempt to decoded encryptionAlgorithm Content failed");
    return -1;
  }
  tag = BDecTag(b, own);
  // BER allows an octet string in one piece or as constructed segments, so both tags pass, and
  // encryptedData is handed the tag that was found.
  if (tag != ASN_TAG_OCTS && tag != ASN_TAG_OCTS_CONS) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDecContent ERROR - SEQUENCE is missing non-optional elmt. offset = %d",
              b.Offset());
    return -1;
  }
  len = BDecLen(b, own);
  if (len == -1) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDecContent: attempt to decoded length failed");
    return -1;
  }
  if (encryptedData.BDecContent(b, tag, len, own) < 0) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDecContent: attempt to decoded encryptedData Content failed");
    return -1;
  }
  // An indefinite sequence must close with two zero octets, which also count in own. A definite
  // one must have been used up exactly, since no optional element follows.
  if (length == ASN_INDEFINITE_LEN) {
    if (BDecEndOfContents(b, own) < 0) {
      asn_trace("yxASN_EncryptedPrivateKeyInfo::BDecContent: attempt to decoded Eoc failed");
      return -1;
    }
  } else if (own != length) {
    asn_trace("yxASN_EncryptedPrivateKeyInfo::BDecContent ERROR - Length discrepancy on sequence. offset = %d",
              b.Offset());
    return -1;
  }
  decoded += own;
  return 0;
}

int yxASN_EncryptedPrivateKeyInfo::Herror(int level) {
  char indent[ASN_INDENT_SIZE];
  AsnIndent(level, indent, sizeof indent);
  asn_trace("%sSEQUENCE {", indent);
  if (encryptionAlgorithm) {
    asn_trace("%s  encryptionAlgorithm ", indent);
    encryptionAlgorithm->Herror(level + 1);
  } else {
    // A default or partly filled object can lack the algorithm, so printing marks it as void,
    // although encoding would fail.
    asn_trace("%s  encryptionAlgorithm  -- void --", indent);
  }
  asn_trace("%s  encryptedData ", indent);
  encryptedData.Herror(level + 1);
  asn_trace("%s}", indent);
  return 0;
}

int yxASN_EncryptedPrivateKeyInfo::Print(FILE* file, int level) {
  FILE* f = out_file(file);
  char indent[ASN_INDENT_SIZE];
  AsnIndent(level, indent, sizeof indent);
  std::fprintf(f, "%sSEQUENCE { \n", indent);
  if (encryptionAlgorithm) {
    std::fprintf(f, "%s  encryptionAlgorithm   ", indent);
    encryptionAlgorithm->Print(f, level + 1);
  } else {
    std::fprintf(f, "%s  encryptionAlgorithm  -- void --\n", indent);
  }
  std::fprintf(f, "%s  encryptedData   ", indent);
  encryptedData.Print(f, level + 1);
  std::fprintf(f, "\n");
  std::fprintf(f, "%s}\n", indent);
  return 0;
}
