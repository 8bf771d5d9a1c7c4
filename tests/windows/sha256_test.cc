// SHA-256 through BCrypt: the standard's test vectors, whole and fed in pieces, and a second
// digest after the first.
#include "windows/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(WindowsSha256, TheStandardsVectorsWholeAndInPieces) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // One object serves the whole table, so Finish must leave it ready for a new message. Anything
  // carried over would spoil the next digest.
  windows::Sha256 sha;
  for (const Case& c : cases) {
    sha.Update(c.text.data(), c.text.size());
    EXPECT_EQ(sha.Finish(), c.digest) << c.text.substr(0, 20);
    // Seven does not divide SHA-256's 64-byte block, so in the long text pieces straddle block
    // borders. A million bytes make 142,857 full pieces and a last one of 1 byte. The empty text
    // makes no piece, so Finish runs without an Update.
    for (std::size_t at = 0; at < c.text.size(); at += 7) {
      sha.Update(c.text.data() + at, std::min<std::size_t>(7, c.text.size() - at));
    }
    EXPECT_EQ(sha.Finish(), c.digest) << "in pieces: " << c.text.substr(0, 20);
  }
}

}  // namespace
