// SHA-256 by BCrypt, through the Windows host's hash.
#include "files/sha256.h"
#include "windows/sha256.h"

namespace station {

struct Sha256::State {
  windows::Sha256 hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

// State is complete only from here on, which unique_ptr needs to delete it.
Sha256::~Sha256() = default;

void Sha256::Restart() {
  // The digest is thrown away: the call counts on Finish leaving the hash empty for the next
  // Update.
  state_->hash.Finish();
}

void Sha256::Update(const void* data, std::size_t length) {
  state_->hash.Update(data, length);
}

std::string Sha256::Finish() {
  return state_->hash.Finish();
}

std::string Sha256::Of(const void* data, std::size_t length) {
  Sha256 hash;
  hash.Update(data, length);
  return hash.Finish();
}

}  // namespace station
