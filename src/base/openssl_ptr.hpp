#pragma once
// Owning pointers for OpenSSL objects, each freed by its own function.

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "base/owned_ptr.hpp"

namespace tw {

using BioPtr = OwnedPtr<BIO, BIO_free>;
using CipherCtxPtr = OwnedPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EcdsaSigPtr = OwnedPtr<ECDSA_SIG, ECDSA_SIG_free>;
using MacCtxPtr = OwnedPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using MdCtxPtr = OwnedPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using ParamBldPtr = OwnedPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = OwnedPtr<OSSL_PARAM, OSSL_PARAM_free>;
using PkeyCtxPtr = OwnedPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using PkeyPtr = OwnedPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OwnedPtr<X509, X509_free>;

}  // namespace tw
