// Every ASN.1 class's decoder over the same input, with the module constants
// and ANY tables of start-up in place. A decode counts exactly the octets it
// consumed; a decoded value encodes in a measuring pass and a real pass to
// the same length, and its encoding decodes again and encodes to the same
// octets; values print without harm, with library tracing on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dormant/asn1/asn_consts.h"
#include "dormant/asn1/asn_pkcs.h"
#include "foundation/log/qxerror.h"

namespace {

FILE* g_sink = nullptr;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "asn1_decode: %s\n", what);
    std::abort();
  }
}

std::vector<unsigned char> encode(yxAsnType& v, const char* what) {
  yxAsnWriteBuf m = yxAsnWriteBuf::Measuring();
  const int need = v.BEnc(m);
  if (need < 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(need));
  yxAsnWriteBuf w(out.data(), out.size());
  check(v.BEnc(w) == need && w.Length() == out.size() && !w.failed, what);
  return out;
}

// Decodes one value of the class from the input's start, then checks what
// the header says.
void one(std::unique_ptr<yxAsnType> v, std::unique_ptr<yxAsnType> again, const uint8_t* data, size_t size,
         const char* what) {
  yxAsnReadBuf r(data, size);
  int decoded = 0;
  if (v->BDec(r, decoded) < 0) return;
  check(decoded == r.Offset() && r.Offset() <= static_cast<int>(size), what);
  v->Print(g_sink, 1);
  v->Herror(1);
  std::unique_ptr<yxAsnType> copy(v->Duplicate());
  const std::vector<unsigned char> first = encode(*v, what);
  check(encode(*copy, what) == first, what);
  if (first.empty()) return;
  yxAsnReadBuf r2(first.data(), first.size());
  int decoded2 = 0;
  check(again->BDec(r2, decoded2) >= 0 && decoded2 == static_cast<int>(first.size()), what);
  check(encode(*again, what) == first, what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  yxAsnGlobalsInit();
  g_sink = std::fopen("/dev/null", "w");
  QxSetLog("/dev/null");
  QxLibDebug = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  one(std::make_unique<yxAsnOid>(), std::make_unique<yxAsnOid>(), data, size, "oid");
  one(std::make_unique<yxAsnOcts>(), std::make_unique<yxAsnOcts>(), data, size, "octs");
  one(std::make_unique<yxAsnUTF8String>(), std::make_unique<yxAsnUTF8String>(), data, size, "utf8");
  one(std::make_unique<yxAsnInt>(), std::make_unique<yxAsnInt>(), data, size, "int");
  one(std::make_unique<yxAsnRawAny>(), std::make_unique<yxAsnRawAny>(), data, size, "raw any");
  one(std::make_unique<yxASN_AlgorithmIdentifier>(), std::make_unique<yxASN_AlgorithmIdentifier>(), data, size,
      "algorithm identifier");
  one(std::make_unique<yxASN_EncryptedPrivateKeyInfo>(), std::make_unique<yxASN_EncryptedPrivateKeyInfo>(), data,
      size, "encrypted private key info");
  // ANY typed as start-up registered it, and untyped.
  static const yxAsnOid kBag(1, 2, 840, 113549, 1, 12, 10, 1, 2);
  static const yxAsnOid kUpn(1, 3, 6, 1, 4, 1, 311, 20, 2, 3);
  for (const yxAsnOid* oid : {&kBag, &kUpn, static_cast<const yxAsnOid*>(nullptr)}) {
    auto a = std::make_unique<yxAsnAny>();
    auto b = std::make_unique<yxAsnAny>();
    if (oid) {
      a->SetTypeByOid(*oid);
      b->SetTypeByOid(*oid);
    }
    one(std::move(a), std::move(b), data, size, "any");
  }
  // The measure of an indefinite encoding leaves the position alone.
  yxAsnReadBuf r(data, size);
  const int n = asnLen(r, 0);
  check(r.Offset() == 0 && n <= static_cast<int>(size), "asnLen");
  return 0;
}
