/**
 * @file winsim/src/bcrypt/sha256.cpp
 * @brief CNG's SHA-256 provider and hash objects over OpenSSL's EVP digests.
 */
#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include <bcrypt.h>
#include <handleapi.h>

#include "core/failures.h"
#include "core/handles.h"

namespace winsim::bcrypt {
  namespace {
    // Hashes data with SHA-256 behind CNG-style handles, each hash handle owning one OpenSSL
    // digest context. A caller opens a provider, creates a hash from it, feeds data any number of
    // times, finishes once and then destroys the hash and closes the provider. Opening, creating,
    // feeding and finishing first ask for an injected failure, which is returned before any
    // argument is looked at. A finished hash accepts neither more data nor a second finish.
    constexpr ULONG sha256_length = 32;

    // Holds no state; its type alone tells a provider handle from a hash handle.
    struct provider_object_t: core::kernel_object_t {};

    // Frees its context on destruction, so a hash dropped halfway through creation leaks nothing.
    // Copying is deleted because two owners would free the same context twice.
    struct hash_object_t: core::kernel_object_t {
      hash_object_t():
          context(EVP_MD_CTX_new()) {}

      ~hash_object_t() override {
        EVP_MD_CTX_free(context);
      }

      hash_object_t(const hash_object_t &) = delete;
      hash_object_t &operator=(const hash_object_t &) = delete;

      EVP_MD_CTX *const context;
      // Set once the digest has been written; the OpenSSL context must not be updated or finalised
      // again after that without a new init.
      bool finished = false;
    };

    // Zero means no failure is pending, so callers test the result directly and carry on.
    NTSTATUS injected(std::string_view function) {
      return static_cast<NTSTATUS>(core::take_failure(function));
    }
  }  // namespace
}  // namespace winsim::bcrypt

using namespace winsim::bcrypt;

extern "C" NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation, ULONG dwFlags) {
  if (auto status = injected("BCryptOpenAlgorithmProvider")) {
    return status;
  }
  if (!phAlgorithm || !pszAlgId || pszImplementation || dwFlags) {
    return STATUS_INVALID_PARAMETER;
  }
  if (std::u16string_view(pszAlgId) != BCRYPT_SHA256_ALGORITHM) {
    return STATUS_NOT_FOUND;
  }
  *phAlgorithm = winsim::core::open_handle(std::make_shared<provider_object_t>());
  return 0;
}

extern "C" NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG) {
  // The typed lookup comes first so that a handle to some other kind of object is refused rather
  // than closed.
  if (!winsim::core::find_handle_as<provider_object_t>(hAlgorithm)) {
    return STATUS_INVALID_HANDLE;
  }
  CloseHandle(hAlgorithm);
  return 0;
}

extern "C" NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE *phHash, PUCHAR, ULONG, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
  if (auto status = injected("BCryptCreateHash")) {
    return status;
  }
  if (!winsim::core::find_handle_as<provider_object_t>(hAlgorithm)) {
    return STATUS_INVALID_HANDLE;
  }
  // A secret would ask for a keyed hash, which is not modelled, so it is refused along with any
  // flags. The caller's object buffer is ignored, since the state lives in the OpenSSL context.
  if (!phHash || pbSecret || cbSecret || dwFlags) {
    return STATUS_INVALID_PARAMETER;
  }
  auto hash = std::make_shared<hash_object_t>();
  if (!hash->context || EVP_DigestInit_ex(hash->context, EVP_sha256(), nullptr) != 1) {
    return STATUS_INVALID_PARAMETER;
  }
  *phHash = winsim::core::open_handle(hash);
  return 0;
}

extern "C" NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG) {
  if (auto status = injected("BCryptHashData")) {
    return status;
  }
  auto hash = winsim::core::find_handle_as<hash_object_t>(hHash);
  if (!hash || hash->finished) {
    return STATUS_INVALID_HANDLE;
  }
  // A null input is accepted with a length of zero and adds nothing to the digest.
  if ((!pbInput && cbInput) || EVP_DigestUpdate(hash->context, pbInput, cbInput) != 1) {
    return STATUS_INVALID_PARAMETER;
  }
  return 0;
}

extern "C" NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG) {
  if (auto status = injected("BCryptFinishHash")) {
    return status;
  }
  auto hash = winsim::core::find_handle_as<hash_object_t>(hHash);
  if (!hash || hash->finished) {
    return STATUS_INVALID_HANDLE;
  }
  // The size must be exactly 32 bytes; a larger buffer is refused too. The hash is still
  // unfinished at this point, so the caller can retry with the right size.
  if (!pbOutput || cbOutput != sha256_length) {
    return STATUS_INVALID_PARAMETER;
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(hash->context, pbOutput, &length) != 1) {
    return STATUS_INVALID_PARAMETER;
  }
  hash->finished = true;
  return 0;
}

extern "C" NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
  if (!winsim::core::find_handle_as<hash_object_t>(hHash)) {
    return STATUS_INVALID_HANDLE;
  }
  CloseHandle(hHash);
  return 0;
}
