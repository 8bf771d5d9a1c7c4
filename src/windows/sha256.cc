/*
 * Hashes through one algorithm handle held for the object's life and one hash handle per digest.
 * Begin makes the hash handle, Update feeds it, and Finish turns it into text and calls Begin
 * again, so one object can hash several inputs in turn.
 */
#include "windows/sha256.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace windows {
namespace {

constexpr ULONG kDigestBytes = 32;

}  // namespace

Sha256::Sha256() {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  algorithm_ = algorithm;
  Begin();
}

Sha256::~Sha256() {
  if (hash_) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
  if (algorithm_) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(algorithm_), 0);
}

void Sha256::Begin() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The provider keeps the hash object's memory itself (a null buffer, Windows 7 and later).
  BCryptCreateHash(static_cast<BCRYPT_ALG_HANDLE>(algorithm_), &hash, nullptr, 0, nullptr, 0, 0);
  hash_ = hash;
}

void Sha256::Update(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // BCryptHashData takes at most 4 GiB at a time.
  while (length > 0) {
    // At most 1 GiB goes in one call, so the cast to ULONG cannot cut the length: 2.5 GiB goes as
    // 1, 1 and 0.5 GiB.
    const ULONG piece = length > 0x40000000 ? 0x40000000 : static_cast<ULONG>(length);
    BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(hash_), const_cast<PUCHAR>(bytes), piece, 0);
    bytes += piece;
    length -= piece;
  }
}

std::string Sha256::Finish() {
  unsigned char digest[kDigestBytes] = {};
  BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(hash_), digest, kDigestBytes, 0);
  // A finished hash takes no more data, so it is replaced by a new one.
  BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
  hash_ = nullptr;
  Begin();
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    // High half first, with leading zeros kept: 0x0A gives "0a".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

}  // namespace windows
