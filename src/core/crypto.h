/**
 * @file src/core/crypto.h
 * @brief AES-128 ciphers, SHA-256, RSA signatures, certificates and random
 *        values on OpenSSL 3, plus the store of trusted client certificates.
 *
 * Every operation reports failure through its result (-1, an empty pointer,
 * an empty byte string or false) and never logs: the caller knows what the
 * failure means and logs it. Nothing here ever writes key material or
 * plaintext to a log.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "src/core/uniq_ptr.h"

namespace crypto {
  /** AES-128 works on 16-byte keys only; any other length is refused. */
  constexpr std::size_t aes_key_size = 16;
  /** The AES block size and the length of a CBC IV. */
  constexpr std::size_t aes_block_size = 16;
  /** Every GCM message carries a 16-byte authentication tag. */
  constexpr std::size_t gcm_tag_size = 16;

  using aes_t = std::vector<std::uint8_t>;
  using sha256_t = std::array<std::uint8_t, 32>;
  using pairing_salt_t = std::array<std::uint8_t, 16>;

  /** Frees a digest context; the deleter of `md_ctx_ptr`. */
  void md_ctx_free(EVP_MD_CTX *context);

  using cipher_ctx_ptr = util::uniq_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
  using md_ctx_ptr = util::uniq_ptr<EVP_MD_CTX, md_ctx_free>;
  using x509_ptr = util::uniq_ptr<X509, X509_free>;
  using pkey_ptr = util::uniq_ptr<EVP_PKEY, EVP_PKEY_free>;

  /**
   * Key and one context per direction; what the three AES objects share.
   *
   * The key is kept as given. A key that is not exactly `aes_key_size` bytes
   * makes every operation of the object fail, so a short key from the
   * network can never be read past its end.
   *
   * Objects move but do not copy. Neither direction locks: one direction must
   * not be used by two threads at once, though the two directions may be.
   */
  class cipher_t {
  protected:
    cipher_t(const aes_t &key, bool padding);

    bool has_valid_key() const;

    cipher_ctx_ptr decrypt_ctx;
    cipher_ctx_ptr encrypt_ctx;
    aes_t key;
    bool padding;
  };

  /**
   * AES-128-ECB, for the pairing handshake. Every call initialises its
   * context in full and resets it afterwards, so calls carry no state.
   */
  class aes_ecb_t: public cipher_t {
  public:
    aes_ecb_t(const aes_t &key, bool padding);

    /**
     * @return 0 with `plaintext` replaced by the result; -1 on failure (bad
     *         key, or a length that is not whole blocks without padding).
     */
    int decrypt(std::string_view ciphertext, std::vector<std::uint8_t> &plaintext);

    /** @return 0 with `ciphertext` replaced by the result, or -1. */
    int encrypt(std::string_view plaintext, std::vector<std::uint8_t> &ciphertext);
  };

  /**
   * AES-128-CBC encryption, for audio packets. The context is made by the
   * first call and then only re-initialised with each message's IV, so every
   * message is chained from its own IV and nothing is allocated per message.
   */
  class aes_cbc_t: public cipher_t {
  public:
    aes_cbc_t(const aes_t &key, bool padding);

    /**
     * @param ciphertext Room for the result: with padding on, the plaintext
     *        length rounded up to the next multiple of 16 (16 more when it
     *        already is one); without padding, the plaintext length.
     * @param iv Exactly `aes_block_size` bytes.
     * @return Bytes written, or -1 (bad key, bad IV length, or a length that
     *         is not whole blocks without padding).
     */
    int encrypt(std::string_view plaintext, std::uint8_t *ciphertext, std::span<const std::uint8_t> iv);
  };

  /**
   * AES-128-GCM without additional authenticated data, for RTSP, control and
   * video messages. Each direction's context is made by its first call and
   * then only re-initialised with each message's IV. The IV length of a
   * direction is fixed by that first call; an IV of another length is
   * refused afterwards. The padding flag has no effect on GCM.
   */
  class aes_gcm_t: public cipher_t {
  public:
    aes_gcm_t(const aes_t &key, bool padding);

    /**
     * Writes the 16-byte tag to `tagged_ciphertext`, then the ciphertext
     * (as long as the plaintext) behind it. The ciphertext may land exactly
     * on the plaintext, so `tagged_ciphertext` may be the plaintext's own
     * address minus 16 to encrypt a frame in place.
     * @return The ciphertext length (without the tag), or -1.
     */
    int encrypt(std::string_view plaintext, std::uint8_t *tagged_ciphertext, std::span<const std::uint8_t> iv);

    /**
     * As `encrypt`, with the 16-byte tag and the ciphertext in separate
     * places; the ciphertext may overwrite the plaintext.
     * @return The ciphertext length, or -1.
     */
    int encrypt_split(std::string_view plaintext, std::uint8_t *tag, std::uint8_t *ciphertext, std::span<const std::uint8_t> iv);

    /**
     * @param tagged_ciphertext The 16-byte tag followed by the ciphertext.
     * @return 0 with `plaintext` replaced by the result; -1 when the input is
     *         shorter than the tag, the tag does not match or OpenSSL fails.
     *         `plaintext` is left empty on failure, so unauthenticated bytes
     *         are never handed on.
     */
    int decrypt(std::string_view tagged_ciphertext, std::vector<std::uint8_t> &plaintext, std::span<const std::uint8_t> iv);
  };

  /** SHA-256 of the data. */
  sha256_t sha256(std::string_view data);

  /** Hashes a SHA-256 digest by its first bytes, which are already uniformly spread. */
  struct digest_hash_t {
    std::size_t operator()(const sha256_t &digest) const noexcept;
  };

  /** The pairing key: the first 16 bytes of SHA-256 over salt, then PIN. */
  aes_t aes_key_from_pin(const pairing_salt_t &salt, std::string_view pin);

  /** @return The first certificate in the PEM text, or empty. */
  x509_ptr x509_from_pem(std::string_view pem);

  /** @return The first private key in the PEM text (unencrypted), or empty. */
  pkey_ptr pkey_from_pem(std::string_view pem);

  /** @return PEM text, or empty for an empty pointer or on failure. */
  std::string x509_to_pem(const X509 *certificate);

  /**
   * SHA-256 of the certificate's DER form, which is the same however its
   * PEM text is laid out.
   * @return The digest; empty for an empty pointer or a failed encoding.
   */
  std::optional<sha256_t> der_digest(const X509 *certificate);

  /**
   * @return Unencrypted PEM text, or empty for an empty pointer or on
   *         failure. The text is a secret: whoever writes it to a file
   *         creates that file owner-only.
   */
  std::string pkey_to_pem(const EVP_PKEY *key);

  /** The certificate's own signature bytes, valid while it lives; empty for none. */
  std::string_view x509_signature(const X509 *certificate);

  /**
   * Digest-signs with the key's default scheme (PKCS #1 v1.5 for RSA, one
   * modulus length of output).
   * @return The signature, or empty on failure.
   */
  std::vector<std::uint8_t> sign(EVP_PKEY *key, std::string_view data, const EVP_MD *digest);
  std::vector<std::uint8_t> sign_sha256(EVP_PKEY *key, std::string_view data);

  /** @return true only when `signature` verifies under the certificate's public key. */
  bool verify(const X509 *certificate, std::string_view data, std::string_view signature, const EVP_MD *digest);
  bool verify_sha256(const X509 *certificate, std::string_view data, std::string_view signature);

  struct key_and_cert_t {
    std::string x509;
    std::string pkey;
  };

  /**
   * A new RSA key and a self-signed X.509 v3 certificate for it: subject and
   * issuer CN = `common_name`, a random non-negative serial of at most 159
   * bits, valid from now for 20 years of 365 days, signed with SHA-256.
   * @return Both PEM texts, or both empty when any step fails. The key text
   *         is a secret (see `pkey_to_pem`).
   */
  key_and_cert_t make_key_and_cert(const std::string &common_name, int key_bits);

  /**
   * @return n bytes from OpenSSL's default generator; empty when the
   *         generator fails or n does not fit a signed 32-bit count. Callers
   *         treat an empty result for n > 0 as a failure: a predictable value
   *         is never returned in place of random bytes.
   */
  std::string random_bytes(std::size_t n);

  /**
   * n characters of the alphabet, each picked by one random byte: the byte
   * read as a signed 8-bit value, widened to 64 bits, taken as unsigned,
   * modulo the alphabet length.
   * @return The text; empty when the alphabet is empty or `random_bytes` fails.
   */
  std::string random_from_alphabet(std::size_t n, std::string_view alphabet);

  /**
   * The paired clients' certificates, held as the SHA-256 digests of their
   * DER form, so that adding one and checking a client each cost one
   * look-up however many clients are paired.
   *
   * A client is trusted only when it presents a certificate identical to a
   * stored one, whatever its validity dates; a certificate that a stored
   * one issued is not trusted.
   *
   * Not thread-safe: the owner serialises every call.
   */
  class client_cert_store_t {
  public:
    /**
     * Stores the certificate's digest. An empty pointer (a text that did not
     * parse) stores nothing and so trusts nobody; a stored certificate added
     * again changes nothing.
     */
    void add(x509_ptr &&certificate);

    void clear();

    /**
     * @param certificate The client's certificate, borrowed.
     * @return nullptr when it is stored; otherwise OpenSSL's text for the
     *         refusal (static storage): "ok" from an empty store, which is a
     *         refusal like any other text, and "self-signed certificate" for
     *         a certificate that is not stored.
     */
    const char *verify(const X509 *certificate) const;

  private:
    std::unordered_set<sha256_t, digest_hash_t> digests;
  };
}  // namespace crypto
