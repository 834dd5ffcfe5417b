/*
 * Checks SHA-256 against the FIPS 180-4 examples, through both the one-shot sha256_hex and a
 * Sha256 fed piece by piece. It also checks that finish() hands back the 32 raw bytes and resets
 * the hasher, that a moved-to hasher keeps working, and that to_lower_hex prints two lower-case
 * digits per byte.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brim {
namespace {

// The examples of FIPS 180-4 (one block, two blocks, the empty message, the 896-bit message and
// a million "a").
struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

// A function-local static, so the million-byte message is built once for all tests; the third test
// relies on entry 0 being abc and entry 1 the empty message.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = {
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return all;
}

TEST(Sha256, OneShotMatchesTheStandardVectors) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(sha256_hex(v.message), v.digest);
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  // Piece sizes that straddle the 64-byte block in every way, including empty pieces.
  const std::vector<std::size_t> sizes = {1, 0, 63, 64, 65, 7, 1000, 4096, 3};
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    Sha256 hasher;
    std::size_t at = 0;
    for (std::size_t i = 0; at < v.message.size(); ++i) {
      // The cycling size is clamped to what is left, and a zero size feeds an empty piece without
      // moving on. For abc the pieces are 1, 0 and then min(63, 2) = 2 bytes, while the empty
      // message feeds nothing before finish.
      const std::size_t n = std::min(sizes[i % sizes.size()], v.message.size() - at);
      hasher.update(std::string_view(v.message).substr(at, n));
      at += n;
    }
    EXPECT_EQ(hasher.finish_hex(), v.digest);
  }
}

TEST(Sha256, FinishStartsOverAndGivesRawBytes) {
  Sha256 hasher;
  hasher.update("ab");
  hasher.update("c");
  auto raw = hasher.finish();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 32u);
  EXPECT_EQ(to_lower_hex(*raw), vectors()[0].digest);
  // Nothing of "abc" is left over.
  EXPECT_EQ(hasher.finish_hex(), vectors()[1].digest);

  Sha256 moved_to = std::move(hasher);
  moved_to.update("abc");
  EXPECT_EQ(moved_to.finish_hex(), vectors()[0].digest);
  // The explicit length of 4 keeps the leading zero byte, and each byte gets two digits even when
  // its high digit is zero.
  EXPECT_EQ(to_lower_hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

}  // namespace
}  // namespace brim
