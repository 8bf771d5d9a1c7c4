// SHA-256 by nettle.
#include <nettle/sha2.h>

#include <cstdint>

#include "files/sha256.h"

namespace station {

// Defined here and only named in the header, which keeps nettle's types out of every file that
// includes it.
struct Sha256::State {
  sha256_ctx context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  sha256_init(&state_->context);
}

// Defaulted here and not in the header, because unique_ptr can delete a State only where the type
// is complete.
Sha256::~Sha256() = default;

void Sha256::Restart() {
  sha256_init(&state_->context);
}

void Sha256::Update(const void* data, std::size_t length) {
  sha256_update(&state_->context, length, static_cast<const std::uint8_t*>(data));
}

std::string Sha256::Finish() {
  // nettle starts the context again once it gave the digest.
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(&state_->context, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    // The high half comes first, so 0xA3 becomes "a3"; 32 bytes give 64 digits.
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::string Sha256::Of(const void* data, std::size_t length) {
  Sha256 hash;
  hash.Update(data, length);
  return hash.Finish();
}

}  // namespace station
