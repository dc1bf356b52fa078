/*
 * Builds the shared identifier and integer constants on the heap and registers the types that ANY
 * values take, keyed by integer or identifier. The arc tables expand from the same macro lists as
 * the enum, so a constant's enum value is also its index in g_oids and g_defs. Start-up appends
 * module by module, shutdown empties the arrays and the ANY tables, and the lookups test ids
 * against the running counts.
 */
#include "dormant/asn1/asn_consts.h"

#include <cstdlib>
#include <iterator>

#include "dormant/asn1/asn_pkcs.h"

namespace {

struct OidDef {
  const char* name;
  // Ten arcs at most plus the -1 that ends them; the unused tail is zero, so 2, 5, 29 is held as
  // 2, 5, 29, -1, 0 and so on.
  int arcs[11];
};

#define YX_ASN_OID_DEF(name, ...) {#name, {__VA_ARGS__, -1}},
constexpr OidDef kX509ExtOids[] = {YX_ASN_X509EXT_OIDS(YX_ASN_OID_DEF)};
constexpr OidDef kMakerOids[] = {YX_ASN_MAKER_OIDS(YX_ASN_OID_DEF)};
constexpr OidDef kPkixOids[] = {YX_ASN_PKIX_OIDS(YX_ASN_OID_DEF)};
#undef YX_ASN_OID_DEF

constexpr int kX509ExtInts[] = {1};
// Order must follow yxAsnIntConstId, because position is the id: kX509ExtInts takes 0, so 128 here
// gets id 2. Repeated values keep separate slots.
constexpr int kPkixInts[] = {32768, 128, 1, 1, 3, 6, 1, 5, 5, 7, 0, 1};

static_assert(std::size(kX509ExtOids) == 38 && std::size(kMakerOids) == 23 && std::size(kPkixOids) == 36);
static_assert(std::size(kX509ExtOids) + std::size(kMakerOids) + std::size(kPkixOids) == ASN_OID_CONST_COUNT);
static_assert(std::size(kX509ExtInts) + std::size(kPkixInts) == ASN_INT_CONST_COUNT);

const OidDef* g_defs[ASN_OID_CONST_COUNT];
yxAsnOid* g_oids[ASN_OID_CONST_COUNT];
yxAsnInt* g_ints[ASN_INT_CONST_COUNT];
int g_oid_count = 0;
int g_int_count = 0;
bool g_started = false;
bool g_exit_registered = false;

template <size_t N>
void build_oids(const OidDef (&defs)[N]) {
  for (const OidDef& d : defs) {
    const int* a = d.arcs;
    g_defs[g_oid_count] = &d;
    g_oids[g_oid_count++] = new yxAsnOid(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
  }
}

template <size_t N>
void build_ints(const int (&values)[N]) {
  for (int v : values) g_ints[g_int_count++] = new yxAsnInt(v);
}

// The keys every module registers; built as temporaries.
yxAsnOid pkcs7_data() { return yxAsnOid(1, 2, 840, 113549, 1, 7, 1); }
yxAsnOid pkcs9_x509Certificate() { return yxAsnOid(1, 2, 840, 113549, 1, 9, 22, 1); }
yxAsnOid pkcs9_x509Crl() { return yxAsnOid(1, 2, 840, 113549, 1, 9, 23, 1); }

// One module's common registrations: integer 1, then the PKCS#7 data and
// the PKCS#9 certificate and CRL types, with any ids from first_id on.
void install_common(int first_id) {
  yxAsnAny::InstallAnyByInt(yxAsnInt(1), first_id, new yxAsnInt);
  yxAsnAny::InstallAnyByOid(pkcs7_data(), first_id + 1, new yxAsnOcts);
  yxAsnAny::InstallAnyByOid(pkcs9_x509Certificate(), first_id + 2, new yxAsnOcts);
  yxAsnAny::InstallAnyByOid(pkcs9_x509Crl(), first_id + 3, new yxAsnOcts);
}

void install_x509ext() {
  install_common(4);
  yxAsnAny::InstallAnyByOid(yxAsnOid(1, 3, 6, 1, 4, 1, 311, 20, 2, 3), 8, new yxAsnUTF8String);
}

void install_maker() {
  install_common(9);
  yxAsnAny::InstallAnyByOid(yxAsnOid(1, 3, 14, 3, 2, 7), 13, new yxAsnOcts);
  yxAsnAny::InstallAnyByOid(yxAsnOid(1, 2, 840, 113549, 1, 12, 10, 1, 2), 14, new yxASN_EncryptedPrivateKeyInfo);
}

// Runs last with ids 0 to 3; its four keys already stand from install_x509ext, so ids 4 to 7 stay
// in force.
void install_pkix() { install_common(0); }

void shutdown_at_exit() { yxAsnGlobalsShutdown(); }

}  // namespace

int yxAsnGlobalsInit() {
  if (g_started) return 0;
  g_started = true;
  build_oids(kX509ExtOids);
  build_ints(kX509ExtInts);
  install_x509ext();
  build_oids(kMakerOids);
  install_maker();
  build_oids(kPkixOids);
  build_ints(kPkixInts);
  install_pkix();
  // Shutdown leaves this flag set, so a restart does not register the exit handler twice.
  if (!g_exit_registered) {
    g_exit_registered = true;
    std::atexit(shutdown_at_exit);
  }
  return 0;
}

void yxAsnGlobalsShutdown() {
  while (g_int_count > 0) {
    // Counting down to zero also makes a later start-up fill from index 0 again.
    delete g_ints[--g_int_count];
    g_ints[g_int_count] = nullptr;
  }
  while (g_oid_count > 0) {
    delete g_oids[--g_oid_count];
    g_oids[g_oid_count] = nullptr;
    g_defs[g_oid_count] = nullptr;
  }
  yxAsnAny::DestroyTables();
  g_started = false;
}

// The bound is the running count, not ASN_OID_CONST_COUNT, so even a valid id gives null before
// start-up.
const yxAsnOid* yxAsnOidConst(int id) { return id >= 0 && id < g_oid_count ? g_oids[id] : nullptr; }
const yxAsnInt* yxAsnIntConst(int id) { return id >= 0 && id < g_int_count ? g_ints[id] : nullptr; }
const char* yxAsnOidConstName(int id) { return id >= 0 && id < g_oid_count ? g_defs[id]->name : nullptr; }
