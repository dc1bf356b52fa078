// The ASN.1 value classes: the abstract yxAsnType and the universal types
// OBJECT IDENTIFIER, OCTET STRING, UTF8String, INTEGER, ANY (typed through
// the two process-wide ANY tables) and ANY held as raw octets.
//
// Callers may rely on:
// - BEnc writes identifier, length and content into a write buffer (which
//   fills from its end) and returns the octets written, or -1. BDec reads one
//   encoding, adds the octets it consumed to `decoded` and returns a
//   non-negative value, or -1 (the object may then be partly filled).
// - Nothing throws; every failure writes its trace line while QxLibDebug is
//   set (asn_buf.h).
// - Duplicate gives a deep copy of the same class; an ANY's copy shares its
//   table entry.
// - A decoded INTEGER keeps its whole value: content of five octets or more
//   is kept as it stands (two's complement) and encodes back to the same
//   value in its shortest form.
// - Constructed OCTET STRINGs nest at most ASN_MAX_CONS_DEPTH deep and are
//   decoded in one pass.
// - The ANY tables are filled at start-up (asn_consts.h) on one thread, and
//   only read afterwards; they have no lock.
#pragma once

#include <cstdio>
#include <vector>

#include "dormant/asn1/asn_buf.h"

class yxAsnType {
 public:
  virtual ~yxAsnType() = default;
  virtual const char* TypeName() const = 0;
  // This object when name is its TypeName, else none.
  virtual yxAsnType* IsTypeNamed(const char* name);
  // A new empty object of the same class; none in the base.
  virtual yxAsnType* NewEmpty() const { return nullptr; }
  virtual yxAsnType* Duplicate() const = 0;
  virtual int BDec(yxAsnReadBuf& b, int& decoded);
  virtual int BEnc(yxAsnWriteBuf& b);
  // The value as trace lines, indented by level.
  virtual int Herror(int level);
  // The value to a file (standard output when none), indented by level.
  virtual int Print(FILE* file, int level);
};

class yxAsnOid : public yxAsnType {
 public:
  // Arcs up to the first negative one; fewer than two arcs give an empty
  // identifier.
  explicit yxAsnOid(int a0 = -1, int a1 = -1, int a2 = -1, int a3 = -1, int a4 = -1, int a5 = -1, int a6 = -1,
                    int a7 = -1, int a8 = -1, int a9 = -1, int a10 = -1);
  void Set(int a0, int a1 = -1, int a2 = -1, int a3 = -1, int a4 = -1, int a5 = -1, int a6 = -1, int a7 = -1,
           int a8 = -1, int a9 = -1, int a10 = -1);
  // The dotted text: 0, or -1 when size is below 20 or the text does not fit
  // (it then ends in "?").
  int GetStr(char* text, int size) const;
  int Length() const { return static_cast<int>(content.size()); }
  const unsigned char* Octets() const { return content.data(); }
  bool operator==(const yxAsnOid& other) const { return content == other.content; }

  const char* TypeName() const override { return "yxAsnOid"; }
  yxAsnType* NewEmpty() const override { return new yxAsnOid; }
  yxAsnType* Duplicate() const override { return new yxAsnOid(*this); }
  int BEncContent(yxAsnWriteBuf& b);
  int BDecContent(yxAsnReadBuf& b, int tag, int length, int& decoded);
  int BDec(yxAsnReadBuf& b, int& decoded) override;
  int BEnc(yxAsnWriteBuf& b) override;
  int Herror(int level) override;
  int Print(FILE* file, int level) override;

 private:
  std::vector<unsigned char> content;  // the BER content octets
};

// Deepest nesting of constructed OCTET STRINGs that decodes.
constexpr int ASN_MAX_CONS_DEPTH = 16;

class yxAsnOcts : public yxAsnType {
 public:
  yxAsnOcts() = default;
  yxAsnOcts(const void* bytes, int length);
  int Length() const { return static_cast<int>(octs.size()); }
  const unsigned char* Octets() const { return octs.data(); }
  void Assign(const void* bytes, int length);
  bool operator==(const yxAsnOcts& other) const { return octs == other.octs; }

  const char* TypeName() const override { return "yxAsnOcts"; }
  yxAsnType* NewEmpty() const override { return new yxAsnOcts; }
  yxAsnType* Duplicate() const override { return new yxAsnOcts(*this); }
  int BEncContent(yxAsnWriteBuf& b);
  int BDecContent(yxAsnReadBuf& b, int tag, int length, int& decoded);
  // The content of a constructed string of the given length (or -2).
  int BDecConsOcts(yxAsnReadBuf& b, int length, int& decoded);
  int BDec(yxAsnReadBuf& b, int& decoded) override;
  int BEnc(yxAsnWriteBuf& b) override;
  int Herror(int level) override;
  int Print(FILE* file, int level) override;

 protected:
  std::vector<unsigned char> octs;
};

class yxAsnUTF8String : public yxAsnOcts {
 public:
  using yxAsnOcts::yxAsnOcts;
  const char* TypeName() const override { return "yxAsnUTF8String"; }
  // Also answers for "yxAsnOcts".
  yxAsnType* IsTypeNamed(const char* name) override;
  yxAsnType* NewEmpty() const override { return new yxAsnUTF8String; }
  yxAsnType* Duplicate() const override { return new yxAsnUTF8String(*this); }
  int BDec(yxAsnReadBuf& b, int& decoded) override;
  int BEnc(yxAsnWriteBuf& b) override;
};

class yxAsnInt : public yxAsnType {
 public:
  explicit yxAsnInt(int v = 0) : value(v) {}
  // The value; a long form folded into 32 bits.
  int Value() const;
  // The long form from a non-negative magnitude (most significant first):
  // 1, or 0 with no long form left when there are no octets.
  int SetBytes(const void* octets, int n);
  bool IsLong() const { return !long_form.empty(); }
  // The long form's content octets, two's complement.
  const std::vector<unsigned char>& LongForm() const { return long_form; }
  bool operator==(const yxAsnInt& other) const;

  const char* TypeName() const override { return "yxAsnInt"; }
  yxAsnType* NewEmpty() const override { return new yxAsnInt; }
  yxAsnType* Duplicate() const override { return new yxAsnInt(*this); }
  int BEncContent(yxAsnWriteBuf& b);
  int BDecContent(yxAsnReadBuf& b, int tag, int length, int& decoded);
  int BDec(yxAsnReadBuf& b, int& decoded) override;
  int BEnc(yxAsnWriteBuf& b) override;
  int Herror(int level) override;
  int Print(FILE* file, int level) override;

 private:
  int value;
  std::vector<unsigned char> long_form;  // content octets as decoded, or none
};

// One complete encoding kept as it stands.
class yxAsnRawAny : public yxAsnType {
 public:
  yxAsnRawAny() = default;
  int Length() const { return static_cast<int>(octs.size()); }
  const unsigned char* Octets() const { return octs.data(); }

  const char* TypeName() const override { return "yxAsnRawAny"; }
  yxAsnType* NewEmpty() const override { return new yxAsnRawAny; }
  yxAsnType* Duplicate() const override { return new yxAsnRawAny(*this); }
  int BDec(yxAsnReadBuf& b, int& decoded) override;
  int BEnc(yxAsnWriteBuf& b) override;
  int Herror(int level) override;
  int Print(FILE* file, int level) override;

 private:
  std::vector<unsigned char> octs;
};

// One registration in an ANY table. Owns its prototype.
struct yxAsnAnyEntry {
  int anyId = 0;
  yxAsnOid oid;        // empty for entries registered by integer
  yxAsnInt integer;
  yxAsnType* prototype = nullptr;
  yxAsnAnyEntry() = default;
  yxAsnAnyEntry(const yxAsnAnyEntry&) = delete;
  yxAsnAnyEntry& operator=(const yxAsnAnyEntry&) = delete;
  ~yxAsnAnyEntry() { delete prototype; }
};

class yxAsnAny : public yxAsnType {
 public:
  yxAsnAny() = default;
  yxAsnAny(const yxAsnAny& other);
  yxAsnAny& operator=(const yxAsnAny& other);
  ~yxAsnAny() override { delete value; }

  // The entry of oid in the by-OID table, or none.
  void SetTypeByOid(const yxAsnOid& oid);
  const yxAsnAnyEntry* Entry() const { return entry; }
  yxAsnType* Value() const { return value; }
  // Takes ownership of v, releasing the old value.
  void SetValue(yxAsnType* v);

  // Registrations keep the first entry of a key. They take ownership of the
  // prototype (destroyed when refused): 1 registered, 0 duplicate, -1 the
  // insert failed.
  static int InstallAnyByInt(const yxAsnInt& integer, int anyId, yxAsnType* prototype);
  static int InstallAnyByOid(const yxAsnOid& oid, int anyId, yxAsnType* prototype);
  // Lookups and counts for inspection; the tables' end of life.
  static const yxAsnAnyEntry* FindByInt(int value);
  static const yxAsnAnyEntry* FindByOid(const yxAsnOid& oid);
  static int CountByInt();
  static int CountByOid();
  static void DestroyTables();

  const char* TypeName() const override { return "yxAsnAny"; }
  yxAsnType* IsTypeNamed(const char* name) override;
  yxAsnType* Duplicate() const override { return new yxAsnAny(*this); }
  int BDec(yxAsnReadBuf& b, int& decoded) override;
  int BEnc(yxAsnWriteBuf& b) override;
  int Herror(int level) override;
  int Print(FILE* file, int level) override;

 private:
  const yxAsnAnyEntry* entry = nullptr;  // not owned
  yxAsnType* value = nullptr;            // owned
};
