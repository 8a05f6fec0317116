#include "src/core/crypto.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "src/core/util.h"

namespace {
  using bytes_t = std::vector<std::uint8_t>;

  bytes_t from_hex(std::string_view hex) {
    auto text = util::hex_to_bytes(hex);
    return bytes_t(text.begin(), text.end());
  }

  std::string_view view(const bytes_t &bytes) {
    return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }

  bytes_t concat(const bytes_t &first, const bytes_t &second) {
    bytes_t joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
  }

  // SP 800-38A, appendix F: AES-128 key and four-block plaintext.
  const auto sp800_38a_key = "2b7e151628aed2a6abf7158809cf4f3c";
  const auto sp800_38a_plaintext =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";

  TEST(aes_ecb, published_vectors_both_directions) {
    struct case_t {
      const char *name;
      const char *key;
      const char *plaintext;
      const char *ciphertext;
    };

    const case_t cases[] = {
      {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"SP 800-38A F.1.1",
       sp800_38a_key,
       sp800_38a_plaintext,
       "3ad77bb40d7a3660a89ecaf32466ef97"
       "f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed030688"
       "7b0c785e27e8ad3f8223207104725dd4"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      crypto::aes_ecb_t cipher {from_hex(c.key), false};
      bytes_t out;
      ASSERT_EQ(0, cipher.encrypt(view(from_hex(c.plaintext)), out));
      EXPECT_EQ(from_hex(c.ciphertext), out);
      // Again with the same object: calls carry no state.
      ASSERT_EQ(0, cipher.encrypt(view(from_hex(c.plaintext)), out));
      EXPECT_EQ(from_hex(c.ciphertext), out);
      ASSERT_EQ(0, cipher.decrypt(view(from_hex(c.ciphertext)), out));
      EXPECT_EQ(from_hex(c.plaintext), out);
    }
  }

  TEST(aes_ecb, without_padding_only_whole_blocks) {
    crypto::aes_ecb_t cipher {from_hex(sp800_38a_key), false};
    for (std::size_t size : {16u, 32u}) {
      SCOPED_TRACE(size);
      bytes_t plaintext(size, 0x5a);
      bytes_t ciphertext;
      bytes_t decrypted;
      ASSERT_EQ(0, cipher.encrypt(view(plaintext), ciphertext));
      EXPECT_EQ(size, ciphertext.size());
      ASSERT_EQ(0, cipher.decrypt(view(ciphertext), decrypted));
      EXPECT_EQ(plaintext, decrypted);
    }

    bytes_t twenty(20, 1);
    bytes_t out;
    EXPECT_EQ(-1, cipher.encrypt(view(twenty), out));
    EXPECT_EQ(-1, cipher.decrypt(view(twenty), out));
    // A failure leaves the object usable.
    EXPECT_EQ(0, cipher.encrypt(view(bytes_t(16, 1)), out));
  }

  TEST(aes_ecb, padding_adds_a_block_to_whole_blocks) {
    crypto::aes_ecb_t cipher {from_hex(sp800_38a_key), true};
    for (std::size_t size : {0u, 15u, 16u, 32u}) {
      SCOPED_TRACE(size);
      bytes_t plaintext(size, 0xa5);
      bytes_t ciphertext;
      bytes_t decrypted;
      ASSERT_EQ(0, cipher.encrypt(view(plaintext), ciphertext));
      EXPECT_EQ(size / 16 * 16 + 16, ciphertext.size());
      ASSERT_EQ(0, cipher.decrypt(view(ciphertext), decrypted));
      EXPECT_EQ(plaintext, decrypted);
    }
  }

  /** CBC decryption by OpenSSL itself, the way a client reads our packets. */
  bytes_t openssl_cbc_decrypt(const bytes_t &key, const bytes_t &iv, const bytes_t &ciphertext, bool padding) {
    crypto::cipher_ctx_ptr ctx {EVP_CIPHER_CTX_new()};
    bytes_t out(ciphertext.size() + 16);
    int length = 0;
    int final_length = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &final_length) != 1) {
      return {};
    }
    out.resize(length + final_length);
    return out;
  }

  TEST(aes_cbc, sp800_38a_vector_with_and_without_padding) {
    const auto key = from_hex(sp800_38a_key);
    const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto plaintext = from_hex(sp800_38a_plaintext);
    const auto expected = from_hex(
      "7649abac8119b246cee98e9b12e9197d"
      "5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e22229516"
      "3ff1caa1681fac09120eca307586e1a7");

    crypto::aes_cbc_t bare {key, false};
    bytes_t out(plaintext.size() + 16);
    ASSERT_EQ(64, bare.encrypt(view(plaintext), out.data(), iv));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));

    // Padding appends one block and leaves the chained blocks as they were.
    crypto::aes_cbc_t padded {key, true};
    ASSERT_EQ(80, padded.encrypt(view(plaintext), out.data(), iv));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    EXPECT_EQ(plaintext, openssl_cbc_decrypt(key, iv, out, true));
  }

  TEST(aes_cbc, padded_lengths_round_up_to_the_next_block) {
    const auto key = from_hex(sp800_38a_key);
    const auto iv = bytes_t(16, 7);
    crypto::aes_cbc_t cipher {key, true};
    struct case_t {
      std::size_t plaintext;
      int ciphertext;
    };

    const case_t cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {300, 304}, {1024, 1040}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.plaintext);
      bytes_t plaintext(c.plaintext, 0x33);
      bytes_t out(c.ciphertext);
      ASSERT_EQ(c.ciphertext, cipher.encrypt(view(plaintext), out.data(), iv));
      EXPECT_EQ(plaintext, openssl_cbc_decrypt(key, iv, out, true));
    }
  }

  TEST(aes_cbc, each_message_is_chained_from_its_own_iv) {
    const auto key = from_hex(sp800_38a_key);
    const bytes_t plaintext(300, 0x42);
    crypto::aes_cbc_t cipher {key, true};

    auto encrypt_with_iv = [&](std::uint8_t iv_byte) {
      bytes_t iv(16, 0);
      iv[3] = iv_byte;
      bytes_t out(304);
      EXPECT_EQ(304, cipher.encrypt(view(plaintext), out.data(), iv));
      EXPECT_EQ(plaintext, openssl_cbc_decrypt(key, iv, out, true));
      return out;
    };

    auto first = encrypt_with_iv(1);
    auto second = encrypt_with_iv(2);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, encrypt_with_iv(1));
  }

  TEST(aes_cbc, refuses_bad_iv_and_partial_blocks_without_padding) {
    crypto::aes_cbc_t cipher {from_hex(sp800_38a_key), false};
    bytes_t out(64);
    EXPECT_EQ(-1, cipher.encrypt(view(bytes_t(16, 1)), out.data(), bytes_t(12, 0)));
    EXPECT_EQ(-1, cipher.encrypt(view(bytes_t(20, 1)), out.data(), bytes_t(16, 0)));
    EXPECT_EQ(16, cipher.encrypt(view(bytes_t(16, 1)), out.data(), bytes_t(16, 0)));
  }

  struct gcm_vector_t {
    const char *name;
    const char *key;
    const char *iv;
    const char *plaintext;
    const char *ciphertext;
    const char *tag;
  };

  // The published GCM test cases 1-3 (no additional data), as used by
  // NIST's validation vectors.
  const gcm_vector_t gcm_vectors[] = {
    {"empty message", "00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"one block",
     "00000000000000000000000000000000",
     "000000000000000000000000",
     "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"four blocks",
     "feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
  };

  TEST(aes_gcm, published_vectors_in_both_layouts) {
    for (const auto &v : gcm_vectors) {
      SCOPED_TRACE(v.name);
      const auto plaintext = from_hex(v.plaintext);
      const auto iv = from_hex(v.iv);
      const auto tagged = concat(from_hex(v.tag), from_hex(v.ciphertext));
      crypto::aes_gcm_t cipher {from_hex(v.key), false};

      bytes_t out(16 + plaintext.size());
      ASSERT_EQ(static_cast<int>(plaintext.size()), cipher.encrypt(view(plaintext), out.data(), iv));
      EXPECT_EQ(tagged, out);

      bytes_t tag(16);
      bytes_t ciphertext(plaintext.size());
      ASSERT_EQ(static_cast<int>(plaintext.size()), cipher.encrypt_split(view(plaintext), tag.data(), ciphertext.data(), iv));
      EXPECT_EQ(tagged, concat(tag, ciphertext));

      bytes_t decrypted {1, 2, 3};
      ASSERT_EQ(0, cipher.decrypt(view(tagged), decrypted, iv));
      EXPECT_EQ(plaintext, decrypted);
    }
  }

  TEST(aes_gcm, encrypts_a_frame_in_place) {
    const auto &v = gcm_vectors[2];
    const auto plaintext = from_hex(v.plaintext);
    crypto::aes_gcm_t cipher {from_hex(v.key), false};

    // Header room for the tag, then the text, as an encrypted RTSP frame is built.
    bytes_t frame = concat(bytes_t(16, 0), plaintext);
    auto text = std::string_view(reinterpret_cast<const char *>(frame.data() + 16), plaintext.size());
    ASSERT_EQ(64, cipher.encrypt(text, frame.data(), from_hex(v.iv)));
    EXPECT_EQ(concat(from_hex(v.tag), from_hex(v.ciphertext)), frame);

    bytes_t split_frame = plaintext;
    bytes_t tag(16);
    auto split_text = std::string_view(reinterpret_cast<const char *>(split_frame.data()), split_frame.size());
    ASSERT_EQ(64, cipher.encrypt_split(split_text, tag.data(), split_frame.data(), from_hex(v.iv)));
    EXPECT_EQ(from_hex(v.ciphertext), split_frame);
    EXPECT_EQ(from_hex(v.tag), tag);
  }

  TEST(aes_gcm, tampering_wrong_key_or_wrong_iv_fail) {
    const auto &v = gcm_vectors[2];
    const auto iv = from_hex(v.iv);
    const auto tagged = concat(from_hex(v.tag), from_hex(v.ciphertext));

    struct case_t {
      const char *name;
      std::size_t flipped_byte;
    };

    const case_t flips[] = {{"tag first byte", 0}, {"tag last byte", 15}, {"ciphertext first byte", 16}, {"ciphertext last byte", 79}};
    crypto::aes_gcm_t cipher {from_hex(v.key), false};
    for (const auto &c : flips) {
      SCOPED_TRACE(c.name);
      auto tampered = tagged;
      tampered[c.flipped_byte] ^= 0x01;
      bytes_t out;
      EXPECT_EQ(-1, cipher.decrypt(view(tampered), out, iv));
      EXPECT_TRUE(out.empty());
    }

    bytes_t out;
    auto wrong_iv = iv;
    wrong_iv[11] ^= 0x80;
    EXPECT_EQ(-1, cipher.decrypt(view(tagged), out, wrong_iv));

    auto wrong_key = from_hex(v.key);
    wrong_key[0] ^= 0x01;
    crypto::aes_gcm_t other {wrong_key, false};
    EXPECT_EQ(-1, other.decrypt(view(tagged), out, iv));

    // A failed message does not poison the context for the next one.
    EXPECT_EQ(0, cipher.decrypt(view(tagged), out, iv));
    EXPECT_EQ(from_hex(v.plaintext), out);
  }

  TEST(aes_gcm, tag_only_and_runt_inputs) {
    const auto &v = gcm_vectors[0];
    crypto::aes_gcm_t cipher {from_hex(v.key), false};
    const auto iv = from_hex(v.iv);

    bytes_t tag(16);
    EXPECT_EQ(0, cipher.encrypt(std::string_view {}, tag.data(), iv));
    EXPECT_EQ(from_hex(v.tag), tag);

    bytes_t out {9};
    EXPECT_EQ(0, cipher.decrypt(view(tag), out, iv));
    EXPECT_TRUE(out.empty());

    for (std::size_t size : {0u, 1u, 15u}) {
      SCOPED_TRACE(size);
      EXPECT_EQ(-1, cipher.decrypt(view(bytes_t(tag.begin(), tag.begin() + size)), out, iv));
    }
  }

  TEST(aes_gcm, each_direction_keeps_the_iv_length_of_its_first_use) {
    const auto key = from_hex(sp800_38a_key);
    const bytes_t plaintext(100, 0x11);
    const bytes_t iv12(12, 3);
    const bytes_t iv16(16, 3);

    crypto::aes_gcm_t twelve {key, false};
    bytes_t out(116);
    ASSERT_EQ(100, twelve.encrypt(view(plaintext), out.data(), iv12));
    EXPECT_EQ(-1, twelve.encrypt(view(plaintext), out.data(), iv16));
    EXPECT_EQ(-1, twelve.encrypt(view(plaintext), out.data(), bytes_t(8, 3)));
    bytes_t decrypted;
    ASSERT_EQ(0, twelve.decrypt(view(out), decrypted, iv12));
    EXPECT_EQ(plaintext, decrypted);

    // The older control framing uses 16-byte IVs; its messages differ from
    // those under the first 12 bytes of the same IV.
    crypto::aes_gcm_t sixteen {key, false};
    bytes_t out16(116);
    ASSERT_EQ(100, sixteen.encrypt(view(plaintext), out16.data(), iv16));
    EXPECT_NE(out, out16);
    EXPECT_EQ(-1, sixteen.decrypt(view(out16), decrypted, iv12));
    crypto::aes_gcm_t reader16 {key, false};
    ASSERT_EQ(0, reader16.decrypt(view(out16), decrypted, iv16));
    EXPECT_EQ(plaintext, decrypted);
  }

  TEST(aes_gcm, stream_of_messages_with_counter_ivs) {
    const auto key = from_hex(sp800_38a_key);
    crypto::aes_gcm_t sender {key, false};
    crypto::aes_gcm_t receiver {key, false};
    std::array<std::uint8_t, 12> iv {};
    iv[11] = 'V';
    bytes_t packet(1024);
    bytes_t tagged(16 + packet.size());
    bytes_t received;
    for (std::uint8_t counter = 0; counter < 50; ++counter) {
      iv[0] = counter;
      std::fill(packet.begin(), packet.end(), counter);
      ASSERT_EQ(1024, sender.encrypt(view(packet), tagged.data(), iv));
      ASSERT_EQ(0, receiver.decrypt(view(tagged), received, iv));
      ASSERT_EQ(packet, received);
    }

    // Moving keeps the contexts working.
    crypto::aes_gcm_t moved = std::move(receiver);
    ASSERT_EQ(0, moved.decrypt(view(tagged), received, iv));
    EXPECT_EQ(packet, received);
  }

  TEST(aes, keys_of_the_wrong_length_are_refused) {
    const bytes_t plaintext(32, 0x61);
    const bytes_t iv16(16, 0);
    const bytes_t iv12(12, 0);
    for (std::size_t size : {0u, 15u, 17u, 24u, 32u}) {
      SCOPED_TRACE(size);
      const bytes_t key(size, 0x24);
      bytes_t out(64);
      bytes_t vector_out;

      crypto::aes_ecb_t ecb {key, false};
      EXPECT_EQ(-1, ecb.encrypt(view(plaintext), vector_out));
      EXPECT_EQ(-1, ecb.decrypt(view(plaintext), vector_out));

      crypto::aes_cbc_t cbc {key, true};
      EXPECT_EQ(-1, cbc.encrypt(view(plaintext), out.data(), iv16));

      crypto::aes_gcm_t gcm {key, false};
      EXPECT_EQ(-1, gcm.encrypt(view(plaintext), out.data(), iv12));
      bytes_t tag(16);
      EXPECT_EQ(-1, gcm.encrypt_split(view(plaintext), tag.data(), out.data(), iv12));
      EXPECT_EQ(-1, gcm.decrypt(view(out), vector_out, iv12));
    }
  }

  TEST(sha256, published_vectors) {
    struct case_t {
      std::string message;
      const char *digest;
    };

    const case_t cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.message.substr(0, 20));
      auto digest = crypto::sha256(c.message);
      EXPECT_EQ(from_hex(c.digest), bytes_t(digest.begin(), digest.end()));
    }
  }

  TEST(sha256, pin_key_is_first_half_of_salted_pin_digest) {
    crypto::pairing_salt_t salt;
    for (std::size_t i = 0; i < salt.size(); ++i) {
      salt[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    auto key = crypto::aes_key_from_pin(salt, "1234");
    EXPECT_EQ(key, crypto::aes_key_from_pin(salt, "1234"));

    auto digest = crypto::sha256(std::string(salt.begin(), salt.end()) + "1234");
    EXPECT_EQ(bytes_t(digest.begin(), digest.begin() + 16), key);
    EXPECT_NE(key, crypto::aes_key_from_pin(salt, "1235"));
  }

  TEST(random, bytes_and_alphabet_text) {
    EXPECT_EQ(0u, crypto::random_bytes(0).size());
    auto first = crypto::random_bytes(32);
    auto second = crypto::random_bytes(32);
    ASSERT_EQ(32u, first.size());
    EXPECT_NE(first, second);
    EXPECT_NE(std::string(32, '\0'), first);

    EXPECT_EQ(std::string(40, 'x'), crypto::random_from_alphabet(40, "x"));
    EXPECT_EQ("", crypto::random_from_alphabet(40, ""));

    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&";
    auto text = crypto::random_from_alphabet(1000, alphabet);
    ASSERT_EQ(1000u, text.size());
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [&](char ch) {
      return alphabet.find(ch) != std::string::npos;
    }));
  }

  /**
   * Key pairs are slow to make: each is made on first use and shared by the
   * tests of one run. Clients get smaller keys; their size plays no part here.
   */
  class certificates: public ::testing::Test {
  protected:
    static const crypto::key_and_cert_t &host() {
      static const auto host = crypto::make_key_and_cert("Lumivane Gamestream Host", 2048);
      return host;
    }

    static const crypto::key_and_cert_t &client(std::size_t index) {
      // Client certificates all share one subject, as real clients' do.
      static std::array<crypto::key_and_cert_t, 3> clients;
      if (clients[index].x509.empty()) {
        clients[index] = crypto::make_key_and_cert("NVIDIA GameStream Client", 1024);
      }
      return clients[index];
    }

    static crypto::x509_ptr client_cert(std::size_t index) {
      return crypto::x509_from_pem(client(index).x509);
    }
  };

  TEST_F(certificates, host_certificate_is_self_signed_and_matches_its_key) {
    auto cert = crypto::x509_from_pem(host().x509);
    auto key = crypto::pkey_from_pem(host().pkey);
    ASSERT_TRUE(cert);
    ASSERT_TRUE(key);

    EXPECT_EQ(2, X509_get_version(cert.get()));
    EXPECT_EQ(1, X509_check_private_key(cert.get(), key.get()));
    EXPECT_EQ(1, X509_verify(cert.get(), key.get()));
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(cert.get()));
    EXPECT_EQ(2048, EVP_PKEY_get_bits(key.get()));

    char name[128] {};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof(name));
    EXPECT_STREQ("/CN=Lumivane Gamestream Host", name);
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())));

    auto serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr);
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 159);
    BN_free(serial);

    int days = 0;
    int seconds = 0;
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())));
    EXPECT_EQ(7300, days);
    EXPECT_EQ(0, seconds);
    // Valid from now on, not from some later moment.
    EXPECT_EQ(-1, X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr));

    // Each certificate gets its own key and serial.
    auto other = crypto::x509_from_pem(client(0).x509);
    EXPECT_NE(0, ASN1_INTEGER_cmp(X509_get_serialNumber(cert.get()), X509_get_serialNumber(other.get())));
    EXPECT_NE(1, EVP_PKEY_eq(X509_get0_pubkey(cert.get()), X509_get0_pubkey(other.get())));
  }

  TEST(key_and_cert, failed_generation_gives_no_texts) {
    for (int key_bits : {-1, 0, 128}) {
      SCOPED_TRACE(key_bits);
      auto result = crypto::make_key_and_cert("Lumivane Gamestream Host", key_bits);
      EXPECT_EQ("", result.x509);
      EXPECT_EQ("", result.pkey);
    }
  }

  TEST_F(certificates, pem_round_trips_and_rejects_other_text) {
    auto cert = crypto::x509_from_pem(host().x509);
    auto key = crypto::pkey_from_pem(host().pkey);
    EXPECT_EQ(host().x509, crypto::x509_to_pem(cert.get()));
    EXPECT_EQ(host().pkey, crypto::pkey_to_pem(key.get()));
    EXPECT_NE(std::string::npos, host().pkey.find("-----BEGIN PRIVATE KEY-----"));

    EXPECT_FALSE(crypto::x509_from_pem(""));
    EXPECT_FALSE(crypto::x509_from_pem("not a certificate"));
    EXPECT_FALSE(crypto::x509_from_pem(host().pkey));
    EXPECT_FALSE(crypto::x509_from_pem(host().x509.substr(0, host().x509.size() / 2)));
    EXPECT_FALSE(crypto::pkey_from_pem(""));
    EXPECT_FALSE(crypto::pkey_from_pem(host().x509));
    EXPECT_EQ("", crypto::x509_to_pem(nullptr));
    EXPECT_EQ("", crypto::pkey_to_pem(nullptr));
  }

  TEST_F(certificates, encrypted_key_is_refused_without_a_prompt) {
    auto key = crypto::pkey_from_pem(host().pkey);
    util::uniq_ptr<BIO, BIO_free> bio {BIO_new(BIO_s_mem())};
    char passphrase[] = "secret";
    ASSERT_EQ(1, PEM_write_bio_PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr, passphrase));
    char *data = nullptr;
    auto size = BIO_get_mem_data(bio.get(), &data);
    EXPECT_FALSE(crypto::pkey_from_pem(std::string_view(data, size)));
  }

  TEST_F(certificates, signature_view_is_the_certificates_own) {
    auto cert = crypto::x509_from_pem(host().x509);
    auto signature = crypto::x509_signature(cert.get());
    ASSERT_EQ(256u, signature.size());

    // DER ends with the signature's bit string.
    unsigned char *der = nullptr;
    auto der_size = i2d_X509(cert.get(), &der);
    ASSERT_GT(der_size, 256);
    EXPECT_EQ(signature, std::string_view(reinterpret_cast<const char *>(der) + der_size - 256, 256));
    OPENSSL_free(der);

    EXPECT_TRUE(crypto::x509_signature(nullptr).empty());
  }

  TEST_F(certificates, sign_and_verify_sha256) {
    auto key = crypto::pkey_from_pem(host().pkey);
    auto cert = crypto::x509_from_pem(host().x509);
    auto other_cert = client_cert(0);
    const std::string secret = "sixteen byte sec";

    auto signature = crypto::sign_sha256(key.get(), secret);
    ASSERT_EQ(256u, signature.size());
    // PKCS #1 v1.5 is deterministic, unlike PSS.
    EXPECT_EQ(signature, crypto::sign_sha256(key.get(), secret));
    EXPECT_TRUE(crypto::verify_sha256(cert.get(), secret, view(signature)));

    auto flipped = signature;
    flipped[100] ^= 0x04;
    EXPECT_FALSE(crypto::verify_sha256(cert.get(), secret, view(flipped)));
    EXPECT_FALSE(crypto::verify_sha256(cert.get(), "sixteen byte seC", view(signature)));
    EXPECT_FALSE(crypto::verify_sha256(other_cert.get(), secret, view(signature)));
    EXPECT_FALSE(crypto::verify_sha256(cert.get(), secret, ""));
    EXPECT_FALSE(crypto::verify(cert.get(), secret, view(signature), EVP_sha1()));
    EXPECT_FALSE(crypto::verify_sha256(nullptr, secret, view(signature)));
    EXPECT_TRUE(crypto::sign_sha256(nullptr, secret).empty());
  }

  void add_common_name(X509_NAME *name, const char *common_name) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
  }

  /** An unsigned v3 certificate for `key_pem`, valid between the two offsets from now. */
  crypto::x509_ptr unsigned_certificate(const std::string &key_pem, const char *subject_name, const char *issuer_name, long not_before_seconds, long not_after_seconds) {
    auto key = crypto::pkey_from_pem(key_pem);
    crypto::x509_ptr cert {X509_new()};
    add_common_name(X509_get_subject_name(cert.get()), subject_name);
    add_common_name(X509_get_issuer_name(cert.get()), issuer_name);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_seconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_seconds);
    X509_set_pubkey(cert.get(), key.get());
    return cert;
  }

  crypto::x509_ptr signed_by(crypto::x509_ptr cert, const std::string &issuer_key_pem) {
    auto issuer_key = crypto::pkey_from_pem(issuer_key_pem);
    if (X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) <= 0) {
      return {};
    }
    return cert;
  }

  /**
   * A client certificate for `key_pem` valid between the two offsets from
   * now, signed by `issuer_key_pem` under `issuer_name`; self-signed when
   * both are the certificate's own.
   */
  crypto::x509_ptr make_certificate(const std::string &key_pem, const std::string &issuer_key_pem, const char *issuer_name, long not_before_seconds, long not_after_seconds) {
    return signed_by(unsigned_certificate(key_pem, "NVIDIA GameStream Client", issuer_name, not_before_seconds, not_after_seconds), issuer_key_pem);
  }

  /** A self-signed certificate authority named `name`, valid for the hour around now. */
  crypto::x509_ptr make_authority(const std::string &key_pem, const char *name) {
    auto cert = unsigned_certificate(key_pem, name, name, -3600, 3600);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    auto *constraints = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert.get(), constraints, -1);
    X509_EXTENSION_free(constraints);
    return signed_by(std::move(cert), key_pem);
  }

  crypto::x509_ptr make_self_signed(const std::string &key_pem, long not_before_seconds, long not_after_seconds) {
    return make_certificate(key_pem, key_pem, "NVIDIA GameStream Client", not_before_seconds, not_after_seconds);
  }

  TEST_F(certificates, client_store_accepts_only_paired_certificates) {
    crypto::client_cert_store_t store;
    auto a = client_cert(0);
    auto b = client_cert(1);
    auto stranger = client_cert(2);

    EXPECT_STREQ("ok", store.verify(a.get()));

    store.add(client_cert(0));
    store.add(client_cert(1));
    EXPECT_EQ(nullptr, store.verify(a.get()));
    EXPECT_EQ(nullptr, store.verify(b.get()));
    // Same subject as the paired clients, another key: a mimic, refused.
    EXPECT_STREQ("self-signed certificate", store.verify(stranger.get()));
    EXPECT_NE(nullptr, store.verify(nullptr));

    store.clear();
    EXPECT_STREQ("ok", store.verify(a.get()));
  }

  TEST_F(certificates, client_store_ignores_validity_dates) {
    constexpr long year = 365L * 24 * 3600;
    auto expired = make_self_signed(client(0).pkey, -2 * year, -year);
    auto not_yet_valid = make_self_signed(client(1).pkey, year, 2 * year);
    ASSERT_TRUE(expired);
    ASSERT_TRUE(not_yet_valid);

    crypto::client_cert_store_t store;
    store.add(crypto::x509_ptr {X509_dup(expired.get())});
    store.add(crypto::x509_ptr {X509_dup(not_yet_valid.get())});
    EXPECT_EQ(nullptr, store.verify(expired.get()));
    EXPECT_EQ(nullptr, store.verify(not_yet_valid.get()));
  }

  TEST_F(certificates, client_store_entry_without_certificate_accepts_nobody) {
    crypto::client_cert_store_t store;
    auto a = client_cert(0);

    store.add(crypto::x509_from_pem("garbage"));
    EXPECT_NE(nullptr, store.verify(a.get()));

    store.add(client_cert(0));
    EXPECT_EQ(nullptr, store.verify(a.get()));
  }
  TEST_F(certificates, client_store_trusts_a_paired_certificate_without_its_issuer) {
    auto issued = make_certificate(client(0).pkey, client(1).pkey, "Some issuer", -3600, 3600);
    ASSERT_TRUE(issued);

    crypto::client_cert_store_t store;
    store.add(crypto::x509_ptr {X509_dup(issued.get())});
    EXPECT_EQ(nullptr, store.verify(issued.get()));
  }

  TEST_F(certificates, client_store_trusts_only_the_stored_certificate_itself) {
    // A paired certificate that may issue others, and one it issued: a chain
    // that ends at a stored certificate is still not that certificate.
    auto paired = make_authority(client(1).pkey, "Paired authority");
    auto issued_by_paired = make_certificate(client(0).pkey, client(1).pkey, "Paired authority", -3600, 3600);
    ASSERT_TRUE(paired);
    ASSERT_TRUE(issued_by_paired);
    auto paired_pem = crypto::x509_to_pem(paired.get());

    crypto::client_cert_store_t store;
    store.add(crypto::x509_from_pem(paired_pem));
    store.add(crypto::x509_from_pem(paired_pem));

    struct case_t {
      const char *name;
      crypto::x509_ptr presented;
      const char *refusal;
    };
    case_t cases[] = {
      {"the stored certificate, read again", crypto::x509_from_pem(paired_pem), nullptr},
      {"issued by the stored certificate", std::move(issued_by_paired), "self-signed certificate"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(c.presented);
      if (c.refusal) {
        EXPECT_STREQ(c.refusal, store.verify(c.presented.get()));
      } else {
        EXPECT_EQ(nullptr, store.verify(c.presented.get()));
      }
    }
  }

  TEST_F(certificates, der_digest_names_the_certificate_not_its_text) {
    auto cert = client_cert(0);
    auto pem = crypto::x509_to_pem(cert.get());
    std::string crlf_pem;
    for (char ch : pem) {
      crlf_pem += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    auto digest = crypto::der_digest(cert.get());
    ASSERT_TRUE(digest);

    EXPECT_EQ(crypto::der_digest(crypto::x509_from_pem(crlf_pem).get()), digest);
    EXPECT_NE(crypto::der_digest(client_cert(1).get()), digest);
    EXPECT_FALSE(crypto::der_digest(nullptr));
  }
}  // namespace
