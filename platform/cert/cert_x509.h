// The OpenSSL side of certificate contexts, for the platform's TLS layer.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/cert/cert.h"

namespace plat::cert {

// The context's certificate and private key (none when the store held no
// key for it); owned by the context.
X509* context_x509(const CertContext* cert);
EVP_PKEY* context_private_key(const CertContext* cert);

// A new memory store holding `chain` in order; returns the context of its
// first certificate (the caller's), whose store is that memory store. None
// for an empty chain.
const CertContext* context_from_chain(STACK_OF(X509) * chain);

}  // namespace plat::cert
