// SHA-256 fed piece by piece as a file is read, through the host's own library (nettle on
// Linux, BCrypt on Windows), finished as 64 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace station {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Forgets what was given so far.
  void Restart();
  void Update(const void* data, std::size_t length);
  // The digest of everything given since the start; the hash starts again empty.
  std::string Finish();

  // The digest of `length` bytes at `data`.
  static std::string Of(const void* data, std::size_t length);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace station
