// SHA-256 through the system's own library (BCrypt), for the Windows build where nettle is
// not: fed piece by piece as a file is read, finished as 64 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>

namespace windows {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, std::size_t length);
  // The digest of everything given so far; the object starts again empty.
  std::string Finish();

 private:
  void Begin();
  void* algorithm_ = nullptr;
  void* hash_ = nullptr;
};

}  // namespace windows
