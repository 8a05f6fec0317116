/**
 * @file tests/http/simple_web/base64_test.cpp
 * @brief The server layer's base64 decoder against RFC 4648's vectors, and
 *        text that is not base64.
 */
#include <gtest/gtest.h>

#include "src/http/simple_web/utility.h"

TEST(Base64Decode, RfcVectors) {
  struct case_t {
    const char *encoded;
    const char *decoded;
  };
  const case_t cases[] = {
    {"", ""},
    {"Zg==", "f"},
    {"Zm8=", "fo"},
    {"Zm9v", "foo"},
    {"Zm9vYg==", "foob"},
    {"Zm9vYmE=", "fooba"},
    {"Zm9vYmFy", "foobar"},
    {"YWRtaW46cHc6eA==", "admin:pw:x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(c.decoded, SimpleWeb::Crypto::Base64::decode(c.encoded));
  }
}

TEST(Base64Decode, TextThatIsNotBase64DecodesToNothing) {
  for (const char *text : {"Zg", "Zg=", "Z===", "====", "Zm9v\n", "Zm 9", "Zh==", "!!!!", "Zg==Zg=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ("", SimpleWeb::Crypto::Base64::decode(text));
  }
  EXPECT_EQ(std::string("\xff\x00", 2), SimpleWeb::Crypto::Base64::decode("/wA="));
}
