/**
 * @file tests/support/gamestream_client.cpp
 * @brief The test client: OpenSSL for the pairing maths, libcurl for the requests.
 */
#include "tests/support/gamestream_client.h"

#include <array>
#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/xml_parser.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "tests/support/xml_check.h"

namespace test_support {
  namespace {
    // The free function is part of the type, so the deleter has no state and the smart pointers
    // below stay the size of a plain pointer.
    template<class T, void (*free_function)(T *)>
    struct openssl_deleter {
      void operator()(T *object) const {
        free_function(object);
      }
    };

    using bio_ptr = std::unique_ptr<BIO, openssl_deleter<BIO, BIO_free_all>>;
    using pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_deleter<EVP_PKEY, EVP_PKEY_free>>;
    using x509_ptr = std::unique_ptr<X509, openssl_deleter<X509, X509_free>>;
    using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, openssl_deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
    using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, openssl_deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

    /** Test set-up failures are fatal to the test: they throw. */
    void require(bool ok, const char *what) {
      if (!ok) {
        throw std::runtime_error(std::string("test client: ") + what);
      }
    }

    const unsigned char *as_bytes(std::string_view text) {
      return reinterpret_cast<const unsigned char *>(text.data());
    }

    std::string random_bytes(std::size_t n) {
      // The string is sized first and filled in place; the result is raw bytes, zeros included,
      // and has to go through `to_hex` before it enters a URL.
      std::string bytes(n, '\0');
      require(RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(n)) == 1, "RAND_bytes");
      return bytes;
    }

    std::string sha256(std::string_view data) {
      // 32 bytes is the fixed size of a SHA-256 digest, so the reported length is not needed
      // afterwards.
      std::string digest(32, '\0');
      unsigned int length = 0;
      require(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char *>(digest.data()), &length, EVP_sha256(), nullptr) == 1, "EVP_Digest");
      return digest;
    }

    /** AES-128-ECB without padding; empty when the input is not whole blocks. */
    std::string aes_ecb(std::string_view key, std::string_view input, bool encrypt) {
      cipher_ctx_ptr context {EVP_CIPHER_CTX_new()};
      // One spare block beyond the input is the most room OpenSSL may ask for; the string is cut
      // to the bytes really written at the end.
      std::string output(input.size() + 16, '\0');
      int update_length = 0;
      int final_length = 0;
      auto out = reinterpret_cast<unsigned char *>(output.data());
      // The steps are chained so that the first failure skips the rest. With padding off, the
      // final call fails if a partial block is left over: 48 bytes in give 48 out, while 47 give
      // an empty string. A key that is not exactly 16 bytes is refused before OpenSSL reads it.
      bool ok = key.size() == 16 && EVP_CipherInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, as_bytes(key), nullptr, encrypt ? 1 : 0) == 1 &&
                EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                EVP_CipherUpdate(context.get(), out, &update_length, as_bytes(input), static_cast<int>(input.size())) == 1 &&
                EVP_CipherFinal_ex(context.get(), out + update_length, &final_length) == 1;
      if (!ok) {
        return {};
      }
      output.resize(static_cast<std::size_t>(update_length + final_length));
      return output;
    }

    std::string sign_sha256(EVP_PKEY *key, std::string_view data) {
      md_ctx_ptr context {EVP_MD_CTX_new()};
      std::size_t length = 0;
      // The first `EVP_DigestSign` has no output buffer and only reports the largest size the
      // signature can take; the second call, below, signs.
      require(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                EVP_DigestSign(context.get(), nullptr, &length, as_bytes(data), data.size()) == 1,
              "EVP_DigestSign size");
      std::string signature(length, '\0');
      require(EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, as_bytes(data), data.size()) == 1, "EVP_DigestSign");
      // The second call stores the actual size in `length`, which may be smaller than the size
      // reserved.
      signature.resize(length);
      return signature;
    }

    bool verify_sha256(X509 *certificate, std::string_view data, std::string_view signature) {
      // The key is borrowed from the certificate and must not be freed here. It is null when the
      // certificate's key cannot be decoded, and the result is then false.
      EVP_PKEY *key = X509_get0_pubkey(certificate);
      md_ctx_ptr context {EVP_MD_CTX_new()};
      return key && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(context.get(), as_bytes(signature), signature.size(), as_bytes(data), data.size()) == 1;
    }

    x509_ptr x509_from_pem(std::string_view pem) {
      // The BIO reads straight from the caller's text without copying it, so the text has to live
      // until parsing is done. Text that holds no certificate gives a null pointer, which callers
      // check.
      bio_ptr bio {BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
      return x509_ptr {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
    }

    pkey_ptr pkey_from_pem(std::string_view pem) {
      bio_ptr bio {BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))};
      return pkey_ptr {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
    }

    /** The certificate's own signature bytes. */
    std::string certificate_signature(std::string_view pem) {
      auto certificate = x509_from_pem(pem);
      if (!certificate) {
        return {};
      }
      // The signature pointer belongs to the certificate, so the bytes are copied into the
      // returned string before the certificate is freed.
      const ASN1_BIT_STRING *signature = nullptr;
      X509_get0_signature(&signature, nullptr, certificate.get());
      return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(signature)), static_cast<std::size_t>(ASN1_STRING_length(signature)));
    }

    std::string bio_text(BIO *bio) {
      // The data stays owned by the BIO; it is copied with its explicit length, as the buffer has
      // no terminating zero to rely on.
      char *data = nullptr;
      auto length = BIO_get_mem_data(bio, &data);
      return std::string(data, static_cast<std::size_t>(length));
    }

    /** A fresh RSA key and a self-signed certificate for it, as PEM texts. */
    std::pair<std::string, std::string> make_identity() {
      pkey_ptr key {EVP_RSA_gen(2048)};
      require(key != nullptr, "EVP_RSA_gen");
      x509_ptr certificate {X509_new()};
      // X.509 versions are numbered from zero, so 2 means version 3.
      X509_set_version(certificate.get(), 2);
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
      // Valid from the moment of creation for 60 * 60 * 24 * 365 = 31,536,000 seconds, one year.
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 365);
      auto name = X509_get_subject_name(certificate.get());
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("NVIDIA GameStream Client"), -1, -1, 0);
      // Issuer and subject are the same name, which together with signing by its own key makes the
      // certificate self-signed. All fields must be set before `X509_sign`, because the signature
      // covers them.
      X509_set_issuer_name(certificate.get(), name);
      X509_set_pubkey(certificate.get(), key.get());
      // `X509_sign` returns the signature's size rather than 1, so success is any positive value.
      require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

      bio_ptr cert_bio {BIO_new(BIO_s_mem())};
      bio_ptr key_bio {BIO_new(BIO_s_mem())};
      require(PEM_write_bio_X509(cert_bio.get(), certificate.get()) == 1, "PEM_write_bio_X509");
      // No cipher and no passphrase: the key is written as unencrypted PEM, which `pkey_from_pem`
      // and libcurl can load without asking for one.
      require(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
      return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
    }

    // libcurl calls this once per piece of the body, possibly many times. Returning anything other
    // than the number of bytes offered would make it abort the transfer.
    std::size_t append_body(char *data, std::size_t size, std::size_t count, void *out) {
      static_cast<std::string *>(out)->append(data, size * count);
      return size * count;
    }

    // With the copy flag libcurl takes its own copy when the option is set, so the blobs in `get`
    // may go out of scope before the transfer runs. The const_cast only satisfies the struct's
    // field type.
    curl_blob blob_of(const std::string &text) {
      return curl_blob {const_cast<char *>(text.data()), text.size(), CURL_BLOB_COPY};
    }
  }  // namespace

  std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Iterating as unsigned char matters: a negative char would shift to a negative index. The
    // byte 0xAB becomes "ab".
    for (unsigned char byte : bytes) {
      text += digits[byte >> 4];
      text += digits[byte & 0xF];
    }
    return text;
  }

  // Empty is the answer both to empty text and to malformed text, so callers judge by the size of
  // what they get.
  std::string from_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
      return {};
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      // Both digits are checked first because `std::stoi` is more lenient: it would read "+5" as 5
      // and skip a leading blank.
      if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
        return {};
      }
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return bytes;
  }

  int xml_reply_t::status_code() const {
    // The default also covers an attribute that is not a number and a reply that never arrived,
    // since the tree is then empty. Callers can therefore compare with 200 without checking the
    // transfer first.
    return tree.get<int>("root.<xmlattr>.status_code", -1);
  }

  std::string xml_reply_t::status_message() const {
    return tree.get<std::string>("root.<xmlattr>.status_message", "");
  }

  std::string xml_reply_t::element(const std::string &name) const {
    // The name is a property tree path, so a dot in it steps into a child element. A missing
    // element and an empty one both give "", and `has_element` tells them apart.
    return tree.get<std::string>("root." + name, "");
  }

  bool xml_reply_t::has_element(const std::string &name) const {
    return tree.get_child_optional("root." + name).has_value();
  }

  bool pair_outcome_t::paired() const {
    // A pairing that stopped early leaves the later replies default-constructed, and their missing
    // elements read as "", so this is false without a separate check.
    return clientpairingsecret.element("paired") == "1" && pairchallenge.element("paired") == "1";
  }

  gamestream_client_t::gamestream_client_t(host_address_t host, std::string uniqueid):
      host(std::move(host)),
      unique_id(uniqueid.empty() ? to_hex(random_bytes(8)) : std::move(uniqueid)) {
    // Every client object gets its own new key and certificate, so two clients in one test are
    // different identities even when given the same id.
    std::tie(certificate_pem, private_key_pem) = make_identity();
  }

  launch_arguments_t::launch_arguments_t():
      rikey(to_hex(random_bytes(16))) {}

  // Decoded from the current `rikey`, so a test that replaces the text gets the matching bytes, or
  // an empty string if the text is not hex.
  std::string launch_arguments_t::key() const {
    return from_hex(rikey);
  }

  // Values are inserted as they stand, without URL escaping; a test that passes reserved
  // characters changes the query itself. The optional arguments are left out entirely when unset,
  // which differs from sending them empty.
  std::string gamestream_client_t::launch_query(const launch_arguments_t &arguments) const {
    std::string query = "?uniqueid=" + unique_id + "&rikey=" + arguments.rikey + "&rikeyid=" + arguments.rikeyid + "&mode=" + arguments.mode + "&surroundAudioInfo=" + arguments.surround_audio_info;
    if (arguments.appid) {
      query += "&appid=" + *arguments.appid;
    }
    if (arguments.local_audio_play_mode) {
      query += "&localAudioPlayMode=" + *arguments.local_audio_play_mode;
    }
    if (arguments.corever) {
      query += "&corever=" + *arguments.corever;
    }
    // `extra` is appended verbatim and should come without a leading ampersand; it may hold
    // several arguments joined by one.
    if (!arguments.extra.empty()) {
      query += "&" + arguments.extra;
    }
    return query;
  }

  xml_reply_t gamestream_client_t::applist() const {
    return get_https("/applist?uniqueid=" + unique_id);
  }

  xml_reply_t gamestream_client_t::launch(const launch_arguments_t &arguments) const {
    return get_https("/launch" + launch_query(arguments));
  }

  xml_reply_t gamestream_client_t::resume(const launch_arguments_t &arguments) const {
    return get_https("/resume" + launch_query(arguments));
  }

  xml_reply_t gamestream_client_t::cancel() const {
    return get_https("/cancel?uniqueid=" + unique_id);
  }

  xml_reply_t gamestream_client_t::appasset(std::string_view app_id) const {
    return get_https("/appasset?uniqueid=" + unique_id + "&appid=" + std::string(app_id) + "&AssetType=2&AssetIdx=0");
  }

  std::string gamestream_client_t::pair_path(std::string_view arguments) const {
    return "/pair?uniqueid=" + unique_id + "&" + std::string(arguments);
  }

  xml_reply_t gamestream_client_t::get_http(std::string_view path_and_query) const {
    return get("http://" + host.address + ":" + std::to_string(host.http_port) + std::string(path_and_query), false, request_timeout);
  }

  xml_reply_t gamestream_client_t::get_https(std::string_view path_and_query) const {
    return get("https://" + host.address + ":" + std::to_string(host.https_port) + std::string(path_and_query), true, request_timeout);
  }

  // Does not throw for a failed transfer or a bad reply: the outcome is spread over the curl code,
  // the HTTP status, the XML fault and the tree. Only failing to create the curl handle throws.
  // Each call uses a new handle, so no connection or TLS session is carried over between requests.
  xml_reply_t gamestream_client_t::get(const std::string &url, bool with_client_cert, std::chrono::milliseconds timeout) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl {curl_easy_init(), &curl_easy_cleanup};
    require(curl != nullptr, "curl_easy_init");
    xml_reply_t reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.http.body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for timeouts, which matters because `start_getservercert`
    // runs this on a second thread.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    if (!local_address.empty()) {
      // The "host!" prefix makes libcurl take the text as an address or host name and never as the
      // name of a network interface. libcurl copies the string, so the temporary may go.
      curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, ("host!" + local_address).c_str());
    }
    if (with_client_cert) {
      auto cert_blob = blob_of(certificate_pem);
      auto key_blob = blob_of(private_key_pem);
      curl_easy_setopt(curl.get(), CURLOPT_SSLCERT_BLOB, &cert_blob);
      curl_easy_setopt(curl.get(), CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(curl.get(), CURLOPT_SSLKEY_BLOB, &key_blob);
      curl_easy_setopt(curl.get(), CURLOPT_SSLKEYTYPE, "PEM");
      // The host's certificate names no address; it is pinned instead.
      curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
      // The member is empty until `pairing_t::serverchallengeresp` fills it or a test sets it, so
      // requests before that have nothing to compare the host's certificate with.
      if (host_cert_pem.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
      } else {
        auto ca_blob = blob_of(host_cert_pem);
        // The pinned certificate is handed over as the CA bundle, so a host presenting a different
        // one fails the handshake, which shows up as a curl error and not as an HTTP status.
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &ca_blob);
        curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
      }
    }
    // On a failed connection the status stays 0, as no response was received; the body may hold a
    // partial reply if the transfer broke off midway.
    reply.http.curl_code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.http.http_status);

    // A client's parser refuses the whole reply when any of it is not XML 1.0.
    reply.xml_fault = reply.http.body.empty() ? std::string {} : xml_fault(reply.http.body);
    // An empty body is no fault, merely an absent reply. On a fault the tree stays empty, so the
    // accessors return their defaults even if part of the text could have been read.
    if (!reply.xml_fault.empty()) {
      return reply;
    }
    std::istringstream body(reply.http.body);
    try {
      boost::property_tree::read_xml(body, reply.tree);
    } catch (const boost::property_tree::xml_parser_error &) {
      // Drops whatever was parsed before the error, so that a reply is either read whole or not at
      // all.
      reply.tree.clear();
    }
    return reply;
  }

  // Runs the phases in the order they depend on each other and returns after the first whose
  // status is not 200, leaving the later replies empty. The caller sees from the outcome how far
  // the pairing got.
  pair_outcome_t gamestream_client_t::pair(std::string pin, const std::function<void()> &enter_pin) {
    pair_outcome_t outcome;
    // Declared before the future on purpose: if `enter_pin` throws, the future is destroyed first
    // and its destructor waits for the request, which still uses this object.
    pairing_t pairing(*this, std::move(pin));
    auto pending = pairing.start_getservercert();
    // Called on this thread while the first request is in flight, so the PIN can be entered at a
    // host that holds its answer back until then. The request allows for this by using
    // `pin_timeout`.
    enter_pin();
    outcome.getservercert = pending.get();
    if (outcome.getservercert.status_code() != 200) {
      return outcome;
    }
    // Has to come before `serverchallengeresp`, which checks the host's proof against this
    // certificate.
    pairing.take_getservercert_reply(outcome.getservercert);
    outcome.clientchallenge = pairing.clientchallenge();
    if (outcome.clientchallenge.status_code() != 200) {
      return outcome;
    }
    outcome.serverchallengeresp = pairing.serverchallengeresp();
    // Copied before the status check, so the outcome carries the verdict even when the phase
    // itself is refused.
    outcome.host_proved_pin = pairing.host_proved_pin;
    if (outcome.serverchallengeresp.status_code() != 200) {
      return outcome;
    }
    outcome.clientpairingsecret = pairing.clientpairingsecret();
    if (outcome.clientpairingsecret.status_code() != 200) {
      return outcome;
    }
    outcome.pairchallenge = pairing.pairchallenge();
    return outcome;
  }

  pairing_t::pairing_t(gamestream_client_t &client, std::string pin):
      client(client),
      pin(std::move(pin)) {
  }

  std::string pairing_t::getservercert_path(std::optional<std::string> salt_text, std::optional<std::string> cert_text) {
    // A salt given by the test is sent exactly as written, even when malformed or too long, so
    // that the host's handling of it can be tested.
    auto salt_sent = salt_text ? *salt_text : to_hex(random_bytes(16));
    // Only the first 32 hex digits, 16 bytes, enter the key, however long the text sent is. Text
    // that is not hex gives an empty salt, and the key then depends on the PIN alone.
    salt = from_hex(salt_sent.substr(0, 32));
    // The AES-128 key is the first 16 of the 32 bytes of SHA-256 over the raw salt followed by the
    // PIN's characters. All later phases encrypt with it, so host and client agree only if both
    // used the same PIN.
    key = sha256(salt + pin).substr(0, 16);
    // What goes out is the hex of the PEM text itself, header lines included, not of the binary
    // certificate.
    auto cert_sent = cert_text ? *cert_text : client.certificate_pem;
    return client.pair_path("devicename=roth&updateState=1&phrase=getservercert&salt=" + salt_sent + "&clientcert=" + to_hex(cert_sent));
  }

  std::future<xml_reply_t> pairing_t::start_getservercert(std::optional<std::string> salt_text, std::optional<std::string> cert_text) {
    // The path is built here and not inside the task, so salt and key are set on the calling
    // thread before the request starts. The task captures `this`, so the pairing object must
    // outlive the future.
    auto url = "http://" + client.host.address + ":" + std::to_string(client.host.http_port) + getservercert_path(std::move(salt_text), std::move(cert_text));
    return std::async(std::launch::async, [this, url]() {
      return client.get(url, false, client.pin_timeout);
    });
  }

  void pairing_t::take_getservercert_reply(const xml_reply_t &reply) {
    // A missing or malformed element leaves the certificate empty; `serverchallengeresp` then
    // cannot parse it and skips the check of the host's proof.
    host_cert_pem = from_hex(reply.element("plaincert"));
  }

  xml_reply_t pairing_t::send_phase(std::string_view argument, std::string_view bytes) {
    return client.get_http(client.pair_path("devicename=roth&updateState=1&" + std::string(argument) + "=" + to_hex(bytes)));
  }

  xml_reply_t pairing_t::clientchallenge() {
    // Kept as a member because the host's hash, received in this phase, can only be checked in the
    // next one, once the host reveals its secret.
    client_challenge = random_bytes(16);
    auto reply = send_phase("clientchallenge", aes_ecb(key, client_challenge, true));
    auto answer = aes_ecb(key, from_hex(reply.element("challengeresponse")), false);
    // The decrypted answer is 48 bytes: 32 of the host's hash, then 16 of its challenge. Any other
    // size, including the empty result of a failed decryption, leaves both members as they were.
    if (answer.size() == 48) {
      host_hash = answer.substr(0, 32);
      host_challenge = answer.substr(32);
    }
    return reply;
  }

  xml_reply_t pairing_t::serverchallengeresp() {
    client_secret = random_bytes(16);
    // Proves knowledge of the PIN: the host's challenge could only be read with the right key. The
    // hash is 32 bytes, two whole AES blocks, so it needs no padding. This needs the challenge
    // taken from the reply in `clientchallenge`.
    auto client_hash = sha256(host_challenge + certificate_signature(client.certificate_pem) + client_secret);
    auto reply = send_phase("serverchallengeresp", aes_ecb(key, client_hash, true));

    auto pairing_secret = from_hex(reply.element("pairingsecret"));
    auto host_certificate = x509_from_pem(host_cert_pem);
    // The secret is the first 16 bytes and the signature the rest, so 16 or fewer leave no
    // signature to verify.
    if (pairing_secret.size() <= 16 || !host_certificate) {
      return reply;
    }
    auto host_secret = pairing_secret.substr(0, 16);
    auto host_signature = pairing_secret.substr(16);
    // Rebuilds the hash the host committed to in the previous phase, now that its secret is known.
    // A host with another PIN would have decrypted a different client challenge, so its hash would
    // not match.
    auto expected_hash = sha256(client_challenge + certificate_signature(host_cert_pem) + host_secret);
    // Two things must hold: the secret is signed by the key in the host's certificate, and the
    // earlier hash matches. The sizes are compared first because `CRYPTO_memcmp` reads the full
    // length from both buffers, and `host_hash` is empty when `clientchallenge` got no usable
    // answer.
    host_proved_pin = verify_sha256(host_certificate.get(), host_secret, host_signature) && host_hash.size() == expected_hash.size() &&
                      CRYPTO_memcmp(host_hash.data(), expected_hash.data(), expected_hash.size()) == 0;
    // Only a proven certificate is pinned on the client. From here on `get` verifies HTTPS hosts
    // against it, beginning with `pairchallenge`.
    if (host_proved_pin) {
      client.host_cert_pem = host_cert_pem;
    }
    return reply;
  }

  // The 16-byte secret followed by its signature: with the 2048-bit key from `make_identity` the
  // signature is 256 bytes, so 272 in all, sent as 544 hex digits. Call it after
  // `serverchallengeresp`, which draws the secret and sends the hash that commits to it.
  std::string pairing_t::client_pairing_secret() const {
    auto key_object = pkey_from_pem(client.private_key_pem);
    require(key_object != nullptr, "client key");
    return client_secret + sign_sha256(key_object.get(), client_secret);
  }

  xml_reply_t pairing_t::clientpairingsecret() {
    return send_phase("clientpairingsecret", client_pairing_secret());
  }

  // The one phase sent over HTTPS: the client presents its certificate in the handshake, and the
  // host's is checked against the pinned one if the proof succeeded.
  xml_reply_t pairing_t::pairchallenge() {
    return client.get_https(client.pair_path("devicename=roth&updateState=1&phrase=pairchallenge"));
  }
}  // namespace test_support
