// The last output of one core process, for the error text of a failed start.
// Any thread may call; the mutex is a leaf lock (taken after the server's).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace korvale::helper {

inline constexpr size_t kTailBytes = 8192;

class tailBuffer {
 public:
  // Appends and keeps only the last kTailBytes; never fails.
  size_t Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

}  // namespace korvale::helper
