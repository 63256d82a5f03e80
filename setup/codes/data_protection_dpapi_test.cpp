// DPAPI protection of the saved keys: a round trip, the text form, and
// values that do not unprotect.
#include "common/data_protection.h"

#include <gtest/gtest.h>

#include <string>

namespace keyferry {
namespace {

// Checks DPAPI protection through the DataProtection interface alone, on the real system calls.
// Open() supplies the object for each test, with an empty key directory because this backend
// ignores it; the tests then compare what Protect, Unprotect and LooksProtected say about the same
// text.
std::unique_ptr<DataProtection> Open() {
  std::string error;
  std::unique_ptr<DataProtection> protection = OpenUserDataProtection("", &error);
  EXPECT_NE(protection, nullptr) << error;
  return protection;
}

TEST(DpapiDataProtectionTest, RoundTrip) {
  std::unique_ptr<DataProtection> protection = Open();
  ASSERT_NE(protection, nullptr);
  // The explicit length of 11 keeps the zero byte and what follows it; built from the bare
  // literal, the string would end at "zero".
  const std::string keys[] = {"", "k", "a passphrase of sixty-three characters..........................",
                              "\xe5\xaf\x86\xe7\xa0\x81 with UTF-8", std::string("zero\0inside", 11)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::string blob, back;
    ASSERT_TRUE(protection->Protect(key, &blob));
    EXPECT_EQ(blob.rfind("dpapi1:", 0), 0u) << blob;
    // The colon is allowed only for the prefix; base64 itself has none.
    EXPECT_EQ(blob.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=:"),
              std::string::npos)
        << "fit for an XML attribute as it stands";
    EXPECT_TRUE(LooksProtected(blob));
    ASSERT_TRUE(protection->Unprotect(blob, &back));
    EXPECT_EQ(back, key);
  }
}

TEST(DpapiDataProtectionTest, ValuesThatDoNotUnprotect) {
  std::unique_ptr<DataProtection> protection = Open();
  ASSERT_NE(protection, nullptr);
  std::string blob;
  ASSERT_TRUE(protection->Protect("secret", &blob));
  std::string damaged = blob;
  // At most the last two characters are padding, so the sixth from the end is always data.
  // Swapping it for another letter keeps the base64 valid, and the refusal has to come from
  // CryptUnprotectData.
  damaged[damaged.size() - 6] = damaged[damaged.size() - 6] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string value;
    bool looksProtected;
  };
  const Case cases[] = {
      {"a key in plain text", "the key in plain text", false},
      {"empty", "", false},
      {"damaged", damaged, true},
      {"not base64", "dpapi1:not base64!", false},
      {"cut base64", blob.substr(0, blob.size() - 1), false},
      {"no blob at all", "dpapi1:", false},
      {"another program's blob, without our entropy", "dpapi1:AQAAAA==", true},
      {"the Linux form", "kf1:3q2+7w3q2+7w3q2+7w3q2+7w3q2+7w3q2+7w3q2+7w3q2+7w", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string secret = "unchanged";
    EXPECT_FALSE(protection->Unprotect(c.value, &secret));
    // LooksProtected judges the prefix and the base64 alone, so a damaged or foreign blob still
    // looks protected although it does not unprotect.
    EXPECT_EQ(LooksProtected(c.value), c.looksProtected);
  }
}

// Each save draws a fresh blob: the same key never gives the same text.
TEST(DpapiDataProtectionTest, SameKeyDifferentText) {
  std::unique_ptr<DataProtection> protection = Open();
  ASSERT_NE(protection, nullptr);
  std::string first, second;
  ASSERT_TRUE(protection->Protect("same", &first));
  ASSERT_TRUE(protection->Protect("same", &second));
  // Comparing blobs therefore cannot tell whether a key has changed; the unprotected values must
  // be compared.
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace keyferry
