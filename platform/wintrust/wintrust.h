// Authenticode signatures of cabinet files, in the shape of WinVerifyTrust
// with WINTRUST_ACTION_GENERIC_VERIFY_V2 over a file, and of the CryptoAPI
// calls that read the signer of a file's embedded signature
// (CryptQueryObject, CryptMsgGetParam with CMSG_SIGNER_INFO_PARAM,
// CertFindCertificateInStore by issuer and serial number).
//
// What callers may rely on:
// - The signature is the one osslsigncode writes into a cabinet: the header
//   carries the reserve flag, a 20-byte reserved area whose first word is
//   0x00100000 and whose next two words give the offset and length of a DER
//   PKCS #7 SignedData at the end of the file (offset + length = file size).
//   The signed content is SpcIndirectDataContent; its digest (SHA-1, SHA-256,
//   SHA-384 or SHA-512) covers the cabinet's bytes except the reserved area,
//   the set number and the signature itself.
// - verify_image answers as WinVerifyTrust does, 0 when every check passes,
//   otherwise the first failing check's code: TRUST_E_SUBJECT_FORM_UNKNOWN
//   (not a cabinet), TRUST_E_NOSIGNATURE (no or unreadable signature),
//   TRUST_E_BAD_DIGEST (the cabinet's digest or the signer's signature does
//   not match), TRUST_E_NO_SIGNER_CERT (the signer's certificate is not in
//   the signature), CERT_E_UNTRUSTEDROOT (no chain to a certificate of the
//   ROOT store of platform/cert), TRUST_E_CERT_SIGNATURE (a certificate of
//   the chain is badly signed), CERT_E_EXPIRED (a certificate of the chain is
//   outside its validity at the signing time), CERT_E_WRONG_USAGE (the
//   signer's certificate has an extended key usage without code signing, or
//   is a CA).
// - The signing time is the time of a valid RFC 3161 time stamp carried by
//   the signature (the signer's unsigned attribute 1.3.6.1.4.1.311.3.3.1,
//   its token chaining to the ROOT store and stamping the signer's
//   signature); without one it is now. A time stamp that does not verify is
//   ignored (the signature is then judged at the current time).
// - Revocation is never checked (the callers ask for no revocation check).
// - read_file_image reads a file named by a Windows path under one
//   descriptor, so the bytes verified are the bytes a caller then uses; at
//   most kMaxImage bytes (ERROR_FILE_TOO_LARGE beyond).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/cert/cert.h"
#include "platform/wintypes/wintypes.h"

namespace plat::wintrust {

constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003);
constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100);
constexpr LONG TRUST_E_NO_SIGNER_CERT = static_cast<LONG>(0x80096002);
constexpr LONG TRUST_E_CERT_SIGNATURE = static_cast<LONG>(0x80096004);
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010);
constexpr LONG CERT_E_EXPIRED = static_cast<LONG>(0x800B0101);
constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109);
constexpr LONG CERT_E_WRONG_USAGE = static_cast<LONG>(0x800B0110);
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;

inline constexpr std::size_t kMaxImage = 256u << 20;

// The file's bytes; ERROR_SUCCESS or the open or read error.
DWORD read_file_image(const char* windows_path, std::vector<std::uint8_t>* out);

// WinVerifyTrust over a cabinet's bytes.
LONG verify_image(std::span<const std::uint8_t> image);

// WinVerifyTrust over a file (its bytes read once, as read_file_image).
LONG verify_file(const char* windows_path);

// The signer's certificate of the embedded signature (the certificate of the
// signature whose issuer and serial number the signer information names),
// for get_name_string and the other calls of platform/cert; the caller frees
// it. None with the last error set: CRYPT_E_NO_MATCH when the image carries
// no signature, CRYPT_E_NOT_FOUND when the certificate is missing.
const cert::CertContext* embedded_signer_certificate(std::span<const std::uint8_t> image);

constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009;

}  // namespace plat::wintrust
