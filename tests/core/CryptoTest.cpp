/*
 * Checks HMAC-SHA256 signing against known vectors and across many keys, streaming against whole
 * SHA-256, length-aware equality, the shapes of keys and GUIDs, and strict Base64.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/uCrypto.h"

TEST(Crypto, HmacMatchesRfc4231) {
  // RFC 4231 test cases 2 and 6 (a key longer than the block), and an empty key.
  EXPECT_EQ(SignHex("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A 131-byte key is longer than the 64-byte HMAC block, so the key is hashed before use.
  EXPECT_EQ(SignHex("Test Using Larger Than Block-Size Key - Hash Key First", std::string(131, '\xaa')),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(SignHex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, HmacUnderManyKeysInTurn) {
  // More keys than a thread keeps ready, signed in turn: each keeps giving its own MAC.
  const std::string jefe = SignHex("what do ya want for nothing?", "Jefe");
  std::vector<std::string> first;
  for (int i = 0; i < 6; ++i) first.push_back(SignHex("what do ya want for nothing?", "key" + std::to_string(i)));
  // Two rounds go back to each key after all the others have been used, so any stale per-key state
  // would give a mismatch.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(SignHex("what do ya want for nothing?", "key" + std::to_string(i)), first[i]);
      EXPECT_NE(first[i], jefe);
    }
  EXPECT_EQ(SignHex("what do ya want for nothing?", "Jefe"), jefe);
  EXPECT_EQ(jefe, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Sha256WholeAndStreamingAgree) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TSha256 hash;
  // Feeding the input in two pieces must give the same digest as hashing it whole.
  hash.Update("a");
  hash.Update("bc");
  EXPECT_EQ(hash.FinalHex(), Sha256Hex("abc"));
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Inputs of different lengths compare unequal.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

TEST(Crypto, KeysAndGuidsHaveTheirForms) {
  const std::string key = GenerateLanKey();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, GenerateLanKey());
  const std::string guid = NewGuid();
  ASSERT_EQ(guid.size(), 36u);
  EXPECT_EQ(guid[8], '-');
  // In the 8-4-4-4-12 layout, position 14 holds the UUID version digit, which is 4 for random
  // GUIDs.
  EXPECT_EQ(guid[14], '4');
  EXPECT_EQ(NewGuidHex().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Crypto, Base64RoundTripAndStrictness) {
  for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", std::string("\0\xFF\x10", 3)})
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // Missing padding, a character outside the alphabet, a misplaced '=' and a trailing newline each
  // throw ECryptoError.
  for (const char* bad : {"Zm9", "Zm9v!", "Z=9v", "Zm9v\n"}) EXPECT_THROW(Base64Decode(bad), ECryptoError) << bad;
}
