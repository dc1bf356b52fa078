// The global constants of the library's three ASN.1 modules (the X.509
// certificate extensions module, the maker's own module of PKCS and
// directory identifiers, the PKIX certificate module) and the start-up
// registrations of their ANY types.
//
// Callers may rely on:
// - yxAsnGlobalsInit builds all 97 identifiers and 13 integers and fills
//   the ANY tables, module by module in the order above; the tables' any
//   ids depend on that order, because a key's first registration stays. It
//   runs on the main thread before other threads exist, and before library
//   tracing is switched on (the refused duplicate registrations then write
//   nothing). A call while the constants stand does nothing. The first call
//   registers yxAsnGlobalsShutdown to run at exit.
// - yxAsnGlobalsShutdown destroys the constants and both tables; it may run
//   more than once.
// - Before the start-up and after the shutdown the lookups give none.
#pragma once

#include "dormant/asn1/asn_types.h"

// name, arcs: the identifiers in construction order.
#define YX_ASN_X509EXT_OIDS(X)                                   \
  X(id_ce, 2, 5, 29)                                             \
  X(id_ce_authorityKeyIdentifier, 2, 5, 29, 35)                  \
  X(id_ce_subjectKeyIdentifier, 2, 5, 29, 14)                    \
  X(id_ce_keyUsage, 2, 5, 29, 15)                                \
  X(id_ce_privateKeyUsagePeriod, 2, 5, 29, 16)                   \
  X(id_ce_certificatePolicies, 2, 5, 29, 32)                     \
  X(id_ce_policyMappings, 2, 5, 29, 33)                          \
  X(id_ce_subjectAltName, 2, 5, 29, 17)                          \
  X(ms_userPrincipalName, 1, 3, 6, 1, 4, 1, 311, 20, 2, 3)       \
  X(id_ce_issuerAltName, 2, 5, 29, 18)                           \
  X(id_ce_subjectDirectoryAttributes, 2, 5, 29, 9)               \
  X(id_ce_basicConstraints, 2, 5, 29, 19)                        \
  X(id_ce_nameConstraints, 2, 5, 29, 30)                         \
  X(id_ce_policyConstraints, 2, 5, 29, 36)                       \
  X(id_ce_cRLDistributionPoints, 2, 5, 29, 31)                   \
  X(id_ce_extKeyUsage, 2, 5, 29, 37)                             \
  X(id_kp_serverAuth, 1, 3, 6, 1, 5, 5, 7, 3, 1)                 \
  X(id_kp_clientAuth, 1, 3, 6, 1, 5, 5, 7, 3, 2)                 \
  X(id_kp_codeSigning, 1, 3, 6, 1, 5, 5, 7, 3, 3)                \
  X(id_kp_emailProtection, 1, 3, 6, 1, 5, 5, 7, 3, 4)            \
  X(id_kp_ipsecEndSystem, 1, 3, 6, 1, 5, 5, 7, 3, 5)             \
  X(id_kp_ipsecTunnel, 1, 3, 6, 1, 5, 5, 7, 3, 6)                \
  X(id_kp_ipsecUser, 1, 3, 6, 1, 5, 5, 7, 3, 7)                  \
  X(id_kp_timeStamping, 1, 3, 6, 1, 5, 5, 7, 3, 8)               \
  X(ms_smartcardLogon, 1, 3, 6, 1, 4, 1, 311, 20, 2, 2)          \
  X(id_pe_authorityInfoAccess, 1, 3, 6, 1, 5, 5, 7, 1, 1)        \
  X(id_ce_cRLNumber, 2, 5, 29, 20)                               \
  X(id_ce_29_26, 2, 5, 29, 26)                                   \
  X(id_ce_issuingDistributionPoint, 2, 5, 29, 28)                \
  X(id_ce_deltaCRLIndicator, 2, 5, 29, 27)                       \
  X(id_ce_reasonCode, 2, 5, 29, 21)                              \
  X(id_ce_certificateIssuer, 2, 5, 29, 29)                       \
  X(id_ce_holdInstructionCode, 2, 5, 29, 23)                     \
  X(holdInstruction, 2, 2, 840, 10040, 2)                        \
  X(id_holdinstruction_none, 2, 2, 840, 10040, 2, 1)             \
  X(id_holdinstruction_callissuer, 2, 2, 840, 10040, 2, 2)       \
  X(id_holdinstruction_reject, 2, 2, 840, 10040, 2, 3)           \
  X(id_ce_invalidityDate, 2, 5, 29, 24)

#define YX_ASN_MAKER_OIDS(X)                                     \
  X(rsadsi_digestAlgorithm, 1, 2, 840, 113549, 2)                \
  X(md2, 1, 2, 840, 113549, 2, 2)                                \
  X(md4, 1, 2, 840, 113549, 2, 4)                                \
  X(md5, 1, 2, 840, 113549, 2, 5)                                \
  X(oiw_algorithms, 1, 3, 14, 3, 2)                              \
  X(oiw_sha1, 1, 3, 14, 3, 2, 26)                                \
  X(oiw_sha1WithRSASignature, 1, 3, 14, 3, 2, 29)                \
  X(hmac_sha1, 1, 3, 6, 1, 5, 5, 8, 1, 2)                        \
  X(pilotAttributeType, 0, 9, 2342, 19200300, 100, 1)            \
  X(domainComponent, 0, 9, 2342, 19200300, 100, 1, 25)           \
  X(userid, 0, 9, 2342, 19200300, 100, 1, 1)                     \
  X(pkcs9_challengePassword, 1, 2, 840, 113549, 1, 9, 7)         \
  X(oiw_desCBC, 1, 3, 14, 3, 2, 7)                               \
  X(enrol, 2, 16, 840, 1, 113733)                                \
  X(enrol_pki, 2, 16, 840, 1, 113733, 1)                         \
  X(enrol_attributes, 2, 16, 840, 1, 113733, 1, 9)               \
  X(enrol_messageType, 2, 16, 840, 1, 113733, 1, 9, 2)           \
  X(enrol_pkiStatus, 2, 16, 840, 1, 113733, 1, 9, 3)             \
  X(enrol_failInfo, 2, 16, 840, 1, 113733, 1, 9, 4)              \
  X(enrol_senderNonce, 2, 16, 840, 1, 113733, 1, 9, 5)           \
  X(enrol_recipientNonce, 2, 16, 840, 1, 113733, 1, 9, 6)        \
  X(enrol_transId, 2, 16, 840, 1, 113733, 1, 9, 7)               \
  X(enrol_extensionReq, 2, 16, 840, 1, 113733, 1, 9, 8)

#define YX_ASN_PKIX_OIDS(X)                                      \
  X(id_pkix, 1, 3, 6, 1, 5, 5, 7)                                \
  X(id_pe, 1, 3, 6, 1, 5, 5, 7, 1)                               \
  X(id_qt, 1, 3, 6, 1, 5, 5, 7, 2)                               \
  X(id_kp, 1, 3, 6, 1, 5, 5, 7, 3)                               \
  X(id_ad, 1, 3, 6, 1, 5, 5, 7, 48)                              \
  X(id_qt_cps, 1, 3, 6, 1, 5, 5, 7, 2, 1)                        \
  X(id_qt_unotice, 1, 3, 6, 1, 5, 5, 7, 2, 2)                    \
  X(id_ad_ocsp, 1, 3, 6, 1, 5, 5, 7, 48, 1)                      \
  X(id_ad_caIssuers, 1, 3, 6, 1, 5, 5, 7, 48, 2)                 \
  X(id_at, 2, 5, 4)                                              \
  X(id_at_name, 2, 5, 4, 41)                                     \
  X(id_at_surname, 2, 5, 4, 4)                                   \
  X(id_at_givenName, 2, 5, 4, 42)                                \
  X(id_at_initials, 2, 5, 4, 43)                                 \
  X(id_at_generationQualifier, 2, 5, 4, 44)                      \
  X(id_at_commonName, 2, 5, 4, 3)                                \
  X(id_at_localityName, 2, 5, 4, 7)                              \
  X(id_at_stateOrProvinceName, 2, 5, 4, 8)                       \
  X(id_at_organizationName, 2, 5, 4, 10)                         \
  X(id_at_organizationalUnitName, 2, 5, 4, 11)                   \
  X(id_at_title, 2, 5, 4, 12)                                    \
  X(id_at_dnQualifier, 2, 5, 4, 46)                              \
  X(id_at_countryName, 2, 5, 4, 6)                               \
  X(id_at_serialNumber, 2, 5, 4, 5)                              \
  X(id_at_streetAddress, 2, 5, 4, 9)                             \
  X(pkcs_9, 1, 2, 840, 113549, 1, 9)                             \
  X(pkcs9_emailAddress, 1, 2, 840, 113549, 1, 9, 1)              \
  X(pkcs9_extensionRequest, 1, 2, 840, 113549, 1, 9, 14)         \
  X(pkcs_1, 1, 2, 840, 113549, 1, 1)                             \
  X(rsaEncryption, 1, 2, 840, 113549, 1, 1, 1)                   \
  X(md2WithRSAEncryption, 1, 2, 840, 113549, 1, 1, 2)            \
  X(md5WithRSAEncryption, 1, 2, 840, 113549, 1, 1, 4)            \
  X(sha1WithRSAEncryption, 1, 2, 840, 113549, 1, 1, 5)           \
  X(id_dsa_with_sha1, 1, 2, 840, 10040, 4, 3)                    \
  X(dhpublicnumber, 1, 2, 840, 10046, 2, 1)                      \
  X(id_dsa, 1, 2, 840, 10040, 4, 1)

#define YX_ASN_OID_ENUM(name, ...) ASN_OID_##name,
enum yxAsnOidConstId {
  YX_ASN_X509EXT_OIDS(YX_ASN_OID_ENUM) YX_ASN_MAKER_OIDS(YX_ASN_OID_ENUM) YX_ASN_PKIX_OIDS(YX_ASN_OID_ENUM)
      ASN_OID_CONST_COUNT
};
#undef YX_ASN_OID_ENUM

// The integers in construction order: one of the extensions module, twelve
// of the PKIX module.
enum yxAsnIntConstId {
  ASN_INT_X509EXT_ONE,
  ASN_INT_PKIX_32768,
  ASN_INT_PKIX_128,
  ASN_INT_PKIX_1A,
  ASN_INT_PKIX_1B,
  ASN_INT_PKIX_3,
  ASN_INT_PKIX_6,
  ASN_INT_PKIX_1C,
  ASN_INT_PKIX_5A,
  ASN_INT_PKIX_5B,
  ASN_INT_PKIX_7,
  ASN_INT_PKIX_0,
  ASN_INT_PKIX_1D,
  ASN_INT_CONST_COUNT
};

// 0; builds everything unless it stands already.
int yxAsnGlobalsInit();
void yxAsnGlobalsShutdown();

// A constant, or none outside the start-up's lifetime or for a bad id.
const yxAsnOid* yxAsnOidConst(int id);
const yxAsnInt* yxAsnIntConst(int id);
// The constant's identifier text ("id_ce_keyUsage"), or none.
const char* yxAsnOidConstName(int id);
