/**
 * @file tests/support/certificate_batch.h
 * @brief Many distinct self-signed client certificates made quickly: they
 *        share one key, so only one key is generated.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "src/core/crypto.h"

namespace test_support {
  /** `count` certificates as PEM text, with subjects "CN=<prefix><index>"; empty on an OpenSSL failure. */
  inline std::vector<std::string> self_signed_batch(std::size_t count, const std::string &prefix) {
    crypto::pkey_ptr key {EVP_RSA_gen(2048)};
    if (!key) {
      return {};
    }
    std::vector<std::string> pems;
    for (std::size_t index = 0; index < count; ++index) {
      crypto::x509_ptr certificate {X509_new()};
      const auto common_name = prefix + std::to_string(index);
      auto *name = X509_get_subject_name(certificate.get());
      X509_set_version(certificate.get(), 2);
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(index + 1));
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 365);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1, 0);
      X509_set_issuer_name(certificate.get(), name);
      X509_set_pubkey(certificate.get(), key.get());
      if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        return {};
      }
      pems.push_back(crypto::x509_to_pem(certificate.get()));
    }
    return pems;
  }
}  // namespace test_support
