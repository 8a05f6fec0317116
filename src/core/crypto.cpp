/*
 * Wraps OpenSSL for AES-128 encryption, signatures, certificates and random text. The ECB object
 * allocates both contexts up front and sets one up anew for each message, while the CBC and GCM
 * objects build a context on first use, keep its key schedule and swap just the IV. Key length is
 * checked in the operations, not in the constructors, and before the raw key bytes reach OpenSSL.
 * Certificates and keys pass between PEM text and owning pointers through memory BIOs. A
 * certificate's DER digest is what the client store keeps and compares.
 */
#include "src/core/crypto.h"

#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>

namespace crypto {
  namespace {
    using bio_ptr = util::uniq_ptr<BIO, BIO_free>;
    using bignum_ptr = util::uniq_ptr<BIGNUM, BN_free>;
    using pkey_ctx_ptr = util::uniq_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

    /** Twenty years of 365 days. */
    constexpr long certificate_lifetime_seconds = 630720000;
    // A DER INTEGER is signed, so 159 value bits plus the sign bit fill exactly 20 bytes, the
    // longest serial that RFC 5280 allows. One more bit could need a 21st byte.
    constexpr int serial_number_bits = 159;

    // OpenSSL takes many lengths as int. Sizes are checked here before they are narrowed, because
    // a larger one would turn negative or be cut short.
    bool fits_int(std::size_t size) {
      return size <= static_cast<std::size_t>(INT_MAX);
    }

    const unsigned char *as_bytes(std::string_view data) {
      return reinterpret_cast<const unsigned char *>(data.data());
    }

    /**
     * First use of a GCM direction: cipher, this IV's length, key and IV.
     * On failure the context is dropped, so a half-built one is never reused.
     */
    bool create_gcm_context(cipher_ctx_ptr &context, const aes_t &key, bool padding, std::span<const std::uint8_t> iv, int encrypting) {
      context.reset(EVP_CIPHER_CTX_new());
      auto ctx = context.get();
      // The order matters: the IV length can be set once the cipher is chosen, and must be set
      // before the IV is read. The key is read as 16 bytes whatever the vector holds, so callers
      // check has_valid_key first.
      bool ok = ctx &&
                EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypting) == 1 &&
                fits_int(iv.size()) &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
                EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), encrypting) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx, padding) == 1;
      if (!ok) {
        context.reset();
      }
      return ok;
    }

    /**
     * Makes the direction's context on first use and starts a message with
     * this IV. The IV must have the length the context was made with: a
     * shorter one would be read past its end, a longer one cut short.
     */
    bool start_gcm_message(cipher_ctx_ptr &context, const aes_t &key, bool padding, std::span<const std::uint8_t> iv, int encrypting) {
      if (!context && !create_gcm_context(context, key, padding, iv, encrypting)) {
        return false;
      }
      auto ctx = context.get();
      // A null cipher and key keep the ones already in the context, so just the IV changes. For a
      // context made a moment ago this sets the same IV a second time, which changes nothing.
      return static_cast<std::size_t>(EVP_CIPHER_CTX_get_iv_length(ctx)) == iv.size() &&
             EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), encrypting) == 1;
    }

    /** One whole ECB message; the context is reset afterwards either way. */
    int run_ecb(EVP_CIPHER_CTX *ctx, const aes_t &key, bool padding, std::string_view input, std::vector<std::uint8_t> &output, int encrypting) {
      // Leaving room for one block keeps both the int cast below and the sum of the two output
      // lengths within range. A null context means that its allocation in the constructor failed.
      if (!ctx || input.size() > static_cast<std::size_t>(INT_MAX) - aes_block_size) {
        return -1;
      }
      // Update may write up to a block more than it is given when padding
      // holds data back, and final up to one block: input + 16 always fits.
      output.resize(input.size() + aes_block_size);
      int update_length = 0;
      int final_length = 0;
      bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypting) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx, padding) == 1 &&
                EVP_CipherUpdate(ctx, output.data(), &update_length, as_bytes(input), static_cast<int>(input.size())) == 1 &&
                EVP_CipherFinal_ex(ctx, output.data() + update_length, &final_length) == 1;
      // The reset also drops the key schedule from the context, which is why each call passes
      // cipher, key and padding again.
      EVP_CIPHER_CTX_reset(ctx);
      if (!ok) {
        output.clear();
        return -1;
      }
      // Cuts the buffer to what was written. Encrypting 20 bytes with padding makes a 36-byte
      // buffer, of which update fills 16 and final 16, leaving 32. Decrypting those 32 gives 16
      // from update and 4 from final, so 20 again.
      output.resize(update_length + final_length);
      return 0;
    }

    // Copies the text out, because the memory belongs to the BIO and goes away with it.
    std::string bio_text(BIO *bio) {
      char *data = nullptr;
      auto size = BIO_get_mem_data(bio, &data);
      if (size <= 0 || !data) {
        return {};
      }
      return std::string(data, static_cast<std::size_t>(size));
    }

    // Key generation allocates the key itself when given a null pointer, and the returned pkey_ptr
    // takes ownership. The size is checked by OpenSSL alone, so a size it refuses gives an empty
    // pointer.
    pkey_ptr make_rsa_key(int key_bits) {
      pkey_ctx_ptr context {EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr)};
      EVP_PKEY *key = nullptr;
      if (!context ||
          EVP_PKEY_keygen_init(context.get()) <= 0 ||
          EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), key_bits) <= 0 ||
          EVP_PKEY_keygen(context.get(), &key) <= 0) {
        return {};
      }
      return pkey_ptr {key};
    }

    /** A random serial of at most 159 bits, never negative. */
    bool set_random_serial(X509 *certificate) {
      bignum_ptr serial {BN_new()};
      if (!serial || BN_rand(serial.get(), serial_number_bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
        return false;
      }
      BN_set_negative(serial.get(), 0);
      // Writes into the serial field that the certificate already owns, so there is no new object
      // to free.
      return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
    }

    // The subject name is the certificate's own object, so adding the entry edits the certificate
    // directly. Setting the same name as issuer makes it self-issued. The first -1 makes OpenSSL
    // measure the text up to its terminating zero, the second appends the entry.
    bool set_self_signed_name(X509 *certificate, const std::string &common_name) {
      auto name = X509_get_subject_name(certificate);
      auto text = reinterpret_cast<const unsigned char *>(common_name.c_str());
      return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text, -1, -1, 0) == 1 &&
             X509_set_issuer_name(certificate, name) == 1;
    }
  }  // namespace

  void md_ctx_free(EVP_MD_CTX *context) {
    EVP_MD_CTX_free(context);
  }

  cipher_t::cipher_t(const aes_t &key, bool padding):
      key {key},
      padding {padding} {
  }

  // The AES calls get a bare key pointer and read 16 bytes from it, so this must hold before
  // key.data() is passed on.
  bool cipher_t::has_valid_key() const {
    return key.size() == aes_key_size;
  }

  aes_ecb_t::aes_ecb_t(const aes_t &key, bool padding):
      cipher_t {key, padding} {
    // An allocation that fails here leaves a null pointer, which run_ecb reports as -1 on the
    // first call.
    decrypt_ctx.reset(EVP_CIPHER_CTX_new());
    encrypt_ctx.reset(EVP_CIPHER_CTX_new());
  }

  int aes_ecb_t::decrypt(std::string_view ciphertext, std::vector<std::uint8_t> &plaintext) {
    if (!has_valid_key()) {
      return -1;
    }
    return run_ecb(decrypt_ctx.get(), key, padding, ciphertext, plaintext, 0);
  }

  int aes_ecb_t::encrypt(std::string_view plaintext, std::vector<std::uint8_t> &ciphertext) {
    if (!has_valid_key()) {
      return -1;
    }
    return run_ecb(encrypt_ctx.get(), key, padding, plaintext, ciphertext, 1);
  }

  aes_cbc_t::aes_cbc_t(const aes_t &key, bool padding):
      cipher_t {key, padding} {
  }

  int aes_cbc_t::encrypt(std::string_view plaintext, std::uint8_t *ciphertext, std::span<const std::uint8_t> iv) {
    // OpenSSL receives the IV as a pointer without a length and reads a full block from it, so a
    // shorter one has to be refused here.
    if (iv.size() != aes_block_size || !fits_int(plaintext.size())) {
      return -1;
    }
    if (!encrypt_ctx) {
      if (!has_valid_key()) {
        return -1;
      }
      encrypt_ctx.reset(EVP_CIPHER_CTX_new());
      if (!encrypt_ctx ||
          EVP_EncryptInit_ex(encrypt_ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
          EVP_CIPHER_CTX_set_padding(encrypt_ctx.get(), padding) != 1) {
        // Dropping the context makes the next call start the setup again instead of using one
        // without key or padding.
        encrypt_ctx.reset();
        return -1;
      }
    }

    auto ctx = encrypt_ctx.get();
    int update_length = 0;
    int final_length = 0;
    // Passing just the IV keeps cipher, key schedule and padding, restarts the chain and discards
    // a partial block left by a message that failed midway.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx, ciphertext, &update_length, as_bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, ciphertext + update_length, &final_length) != 1) {
      return -1;
    }
    return update_length + final_length;
  }

  aes_gcm_t::aes_gcm_t(const aes_t &key, bool padding):
      cipher_t {key, padding} {
  }

  int aes_gcm_t::encrypt(std::string_view plaintext, std::uint8_t *tagged_ciphertext, std::span<const std::uint8_t> iv) {
    // The tag goes to offset 0 and the ciphertext to offset 16. For 100 bytes of plaintext 116
    // bytes are written, yet the result is 100.
    return encrypt_split(plaintext, tagged_ciphertext, tagged_ciphertext + gcm_tag_size, iv);
  }

  int aes_gcm_t::encrypt_split(std::string_view plaintext, std::uint8_t *tag, std::uint8_t *ciphertext, std::span<const std::uint8_t> iv) {
    // The key needs checking just until the context exists, since from then on the context holds
    // its own key schedule.
    if (!fits_int(plaintext.size()) || (!encrypt_ctx && !has_valid_key())) {
      return -1;
    }
    if (!start_gcm_message(encrypt_ctx, key, padding, iv, 1)) {
      return -1;
    }

    auto ctx = encrypt_ctx.get();
    int update_length = 0;
    int final_length = 0;
    // The tag covers the whole message, so it can be fetched only after the final call. GCM is a
    // stream mode: final adds no bytes and the total equals the plaintext length.
    if (EVP_EncryptUpdate(ctx, ciphertext, &update_length, as_bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, ciphertext + update_length, &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, gcm_tag_size, tag) != 1) {
      return -1;
    }
    return update_length + final_length;
  }

  int aes_gcm_t::decrypt(std::string_view tagged_ciphertext, std::vector<std::uint8_t> &plaintext, std::span<const std::uint8_t> iv) {
    // Clearing first makes the early returns below leave an empty result too, not the previous
    // message.
    plaintext.clear();
    if (tagged_ciphertext.size() < gcm_tag_size || !fits_int(tagged_ciphertext.size())) {
      return -1;
    }
    if (!decrypt_ctx && !has_valid_key()) {
      return -1;
    }
    if (!start_gcm_message(decrypt_ctx, key, padding, iv, 0)) {
      return -1;
    }

    // OpenSSL only reads the expected tag; its control call is just untyped.
    auto tag = const_cast<char *>(tagged_ciphertext.data());
    auto ciphertext = tagged_ciphertext.substr(gcm_tag_size);

    auto ctx = decrypt_ctx.get();
    plaintext.resize(ciphertext.size());
    int update_length = 0;
    int final_length = 0;
    // Update already writes decrypted bytes before anything is authenticated. The expected tag
    // must be set before final, which compares it and fails on a mismatch; the buffer is then
    // emptied.
    if (EVP_DecryptUpdate(ctx, plaintext.data(), &update_length, as_bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, gcm_tag_size, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, plaintext.data() + update_length, &final_length) != 1) {
      plaintext.clear();
      return -1;
    }
    plaintext.resize(update_length + final_length);
    return 0;
  }

  sha256_t sha256(std::string_view data) {
    sha256_t digest {};
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
  }

  std::size_t digest_hash_t::operator()(const sha256_t &digest) const noexcept {
    std::size_t hash = 0;
    // Copies the bytes because the digest array need not be aligned for a size_t. With an 8-byte
    // size_t the first 8 of the 32 bytes are used.
    std::memcpy(&hash, digest.data(), sizeof(hash));
    return hash;
  }

  aes_t aes_key_from_pin(const pairing_salt_t &salt, std::string_view pin) {
    // The explicit length keeps zero bytes inside the salt, which a plain C string would end at.
    std::string salted_pin(reinterpret_cast<const char *>(salt.data()), salt.size());
    salted_pin.append(pin);
    auto digest = sha256(salted_pin);
    return aes_t(digest.begin(), digest.begin() + aes_key_size);
  }

  x509_ptr x509_from_pem(std::string_view pem) {
    if (!fits_int(pem.size())) {
      return {};
    }
    // The BIO reads the caller's text in place, without a copy or a terminating zero. A negative
    // length would mean "up to the terminating zero", which is what an unchecked size of
    // 4294967295 would become as an int.
    bio_ptr bio {BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
    if (!bio) {
      return {};
    }
    return x509_ptr {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
  }

  pkey_ptr pkey_from_pem(std::string_view pem) {
    if (!fits_int(pem.size())) {
      return {};
    }
    bio_ptr bio {BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
    if (!bio) {
      return {};
    }
    // An empty passphrase keeps OpenSSL from prompting on the terminal for
    // an encrypted key; such a key simply fails to load.
    return pkey_ptr {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>(""))};
  }

  std::string x509_to_pem(const X509 *certificate) {
    bio_ptr bio {BIO_new(BIO_s_mem())};
    if (!certificate || !bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
      return {};
    }
    return bio_text(bio.get());
  }

  std::optional<sha256_t> der_digest(const X509 *certificate) {
    if (!certificate) {
      return std::nullopt;
    }
    unsigned char *der = nullptr;
    // With a null output pointer OpenSSL allocates the DER buffer itself, so it has to be released
    // with OPENSSL_free, and only after the hash has read it.
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
      return std::nullopt;
    }
    auto digest = sha256({reinterpret_cast<const char *>(der), static_cast<std::size_t>(length)});
    OPENSSL_free(der);
    return digest;
  }

  std::string pkey_to_pem(const EVP_PKEY *key) {
    bio_ptr bio {BIO_new(BIO_s_mem())};
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return {};
    }
    return bio_text(bio.get());
  }

  std::string_view x509_signature(const X509 *certificate) {
    if (!certificate) {
      return {};
    }
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&signature, nullptr, certificate);
    if (!signature) {
      return {};
    }
    auto data = reinterpret_cast<const char *>(ASN1_STRING_get0_data(signature));
    return std::string_view(data, static_cast<std::size_t>(ASN1_STRING_length(signature)));
  }

  std::vector<std::uint8_t> sign(EVP_PKEY *key, std::string_view data, const EVP_MD *digest) {
    md_ctx_ptr context {EVP_MD_CTX_new()};
    std::size_t length = 0;
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1 ||
        EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
      return {};
    }
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1) {
      return {};
    }
    signature.resize(length);
    return signature;
  }

  std::vector<std::uint8_t> sign_sha256(EVP_PKEY *key, std::string_view data) {
    return sign(key, data, EVP_sha256());
  }

  bool verify(const X509 *certificate, std::string_view data, std::string_view signature, const EVP_MD *digest) {
    if (!certificate) {
      return false;
    }
    // This key is borrowed from the certificate and must not be freed here.
    auto public_key = X509_get0_pubkey(certificate);
    md_ctx_ptr context {EVP_MD_CTX_new()};
    // The final call answers 0 for a mismatch and may answer a negative value for other errors, so
    // each step is compared with 1 instead of being tested for non-zero.
    return public_key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, public_key) == 1 &&
           EVP_DigestVerifyUpdate(context.get(), data.data(), data.size()) == 1 &&
           EVP_DigestVerifyFinal(context.get(), as_bytes(signature), signature.size()) == 1;
  }

  bool verify_sha256(const X509 *certificate, std::string_view data, std::string_view signature) {
    return verify(certificate, data, signature, EVP_sha256());
  }

  key_and_cert_t make_key_and_cert(const std::string &common_name, int key_bits) {
    x509_ptr certificate {X509_new()};
    auto key = make_rsa_key(key_bits);
    if (!certificate || !key) {
      return {};
    }
    auto cert = certificate.get();
    // Version numbers count from zero, so 2 means v3. Signing comes last because the signature
    // covers the fields set before it; a later change would invalidate it. X509_sign returns the
    // signature's size, hence the test for more than 0.
    bool ok = X509_set_version(cert, 2) == 1 &&
              set_random_serial(cert) &&
              X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), certificate_lifetime_seconds) &&
              X509_set_pubkey(cert, key.get()) == 1 &&
              set_self_signed_name(cert, common_name) &&
              X509_sign(cert, key.get(), EVP_sha256()) > 0;
    if (!ok) {
      return {};
    }
    key_and_cert_t result {x509_to_pem(cert), pkey_to_pem(key.get())};
    // A certificate without its key, or the reverse, is of no use, so one failed text discards
    // both.
    if (result.x509.empty() || result.pkey.empty()) {
      return {};
    }
    return result;
  }

  std::string random_bytes(std::size_t n) {
    if (!fits_int(n)) {
      return {};
    }
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(n)) != 1) {
      return {};
    }
    return bytes;
  }

  std::string random_from_alphabet(std::size_t n, std::string_view alphabet) {
    if (alphabet.empty()) {
      return {};
    }
    // If the generator fails the text is empty, the loop does nothing and the empty text is
    // returned.
    auto text = random_bytes(n);
    for (auto &ch : text) {
      // Bytes from 0x80 up are sign-extended, which changes the pick. With 26 characters, 0x41 is
      // 65 and gives index 13, while 0xFF becomes 2^64 - 1 and gives index 15, where an unsigned
      // 255 would give 21.
      auto widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(ch)));
      ch = alphabet[widened % alphabet.size()];
    }
    return text;
  }

  void client_cert_store_t::add(x509_ptr &&certificate) {
    // The certificate is only read, not moved from, so the caller's pointer still owns it
    // afterwards.
    if (auto digest = der_digest(certificate.get())) {
      digests.insert(*digest);
    }
  }

  void client_cert_store_t::clear() {
    digests.clear();
  }

  const char *client_cert_store_t::verify(const X509 *certificate) const {
    // This is decided before the certificate is looked at, so even a null one gets the "ok" text.
    // Callers must test the result for nullptr and not go by its wording.
    if (digests.empty()) {
      // What an empty OpenSSL store answers.
      return X509_verify_cert_error_string(X509_V_OK);
    }
    // A null certificate, or one that cannot be encoded, has no digest and falls through to the
    // refusal below.
    auto digest = der_digest(certificate);
    if (digest && digests.contains(*digest)) {
      return nullptr;
    }
    // What OpenSSL answers for a self-signed client certificate it does not trust.
    return X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  }
}  // namespace crypto
