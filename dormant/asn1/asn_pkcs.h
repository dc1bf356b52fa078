// Classes of two ASN.1 definitions: the X.509 AlgorithmIdentifier
// (SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY DEFINED BY
// algorithm OPTIONAL }) and the PKCS#8 EncryptedPrivateKeyInfo
// (SEQUENCE { encryptionAlgorithm AlgorithmIdentifier, encryptedData
// OCTET STRING }). Conventions as in asn_types.h; parameters are typed
// through the by-OID ANY table and kept as raw octets when their algorithm
// has no entry.
#pragma once

#include "dormant/asn1/asn_types.h"

class yxASN_AlgorithmIdentifier : public yxAsnType {
 public:
  yxASN_AlgorithmIdentifier() = default;
  yxASN_AlgorithmIdentifier(const yxASN_AlgorithmIdentifier& other);
  yxASN_AlgorithmIdentifier& operator=(const yxASN_AlgorithmIdentifier& other);
  ~yxASN_AlgorithmIdentifier() override { delete parameters; }

  yxAsnOid algorithm;
  yxAsnAny* parameters = nullptr;  // owned; none when absent

  const char* TypeName() const override { return "yxASN_AlgorithmIdentifier"; }
  yxAsnType* NewEmpty() const override { return new yxASN_AlgorithmIdentifier; }
  yxAsnType* Duplicate() const override { return new yxASN_AlgorithmIdentifier(*this); }
  int BEncContent(yxAsnWriteBuf& b);
  int BDecContent(yxAsnReadBuf& b, int tag, int length, int& decoded);
  int BDec(yxAsnReadBuf& b, int& decoded) override;
  int BEnc(yxAsnWriteBuf& b) override;
  int Herror(int level) override;
  int Print(FILE* file, int level) override;
};

class yxASN_EncryptedPrivateKeyInfo : public yxAsnType {
 public:
  yxASN_EncryptedPrivateKeyInfo() = default;
  yxASN_EncryptedPrivateKeyInfo(const yxASN_EncryptedPrivateKeyInfo& other);
  yxASN_EncryptedPrivateKeyInfo& operator=(const yxASN_EncryptedPrivateKeyInfo& other);
  ~yxASN_EncryptedPrivateKeyInfo() override { delete encryptionAlgorithm; }

  yxASN_AlgorithmIdentifier* encryptionAlgorithm = nullptr;  // owned; none until set or decoded
  yxAsnOcts encryptedData;

  const char* TypeName() const override { return "yxASN_EncryptedPrivateKeyInfo"; }
  yxAsnType* NewEmpty() const override { return new yxASN_EncryptedPrivateKeyInfo; }
  yxAsnType* Duplicate() const override { return new yxASN_EncryptedPrivateKeyInfo(*this); }
  int BEncContent(yxAsnWriteBuf& b);
  int BDecContent(yxAsnReadBuf& b, int tag, int length, int& decoded);
  int BDec(yxAsnReadBuf& b, int& decoded) override;
  int BEnc(yxAsnWriteBuf& b) override;
  int Herror(int level) override;
  int Print(FILE* file, int level) override;
};
