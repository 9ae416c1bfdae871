/*
 * Compares the hex text from Sha256Hex with known digests for messages of chosen lengths, in one
 * table-driven test.
 */
#include "utils/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trelvo::utils {
namespace {

// FIPS 180-4 examples, and lengths around the padding's block edges (55/56/64 bytes),
// checked against sha256sum.
TEST(Sha256, MatchesKnownDigests) {
  // Padding adds at least one byte and an 8-byte length. 55 bytes plus 9 fill one 64-byte block,
  // 56 spill into a second, and 64 leave the padding a block to itself; 1000 bytes are 15 blocks
  // and 40 bytes over.
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.digest) << "length " << c.input.size();
  }
}

}  // namespace
}  // namespace trelvo::utils
