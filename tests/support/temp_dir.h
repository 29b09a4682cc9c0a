// A fresh directory for one test, named after the running test (so parallel
// tests never share one) and removed with everything in it on destruction.
// Set KORVALE_KEEP_TMP=1 to keep it for a post-mortem.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/base/result.h"

namespace korvale::testkit {

class TempDir {
 public:
  TempDir();  // aborts the test program if no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name (no check that it exists).
  std::string File(std::string_view name) const;
  // Writes `content` to path()/name (mode 0600) and returns that path.
  Result<std::string> Write(std::string_view name, std::string_view content) const;
  // Creates path()/name as a directory and returns its path.
  Result<std::string> MakeDir(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file, or an error naming it.
Result<std::string> ReadFile(const std::string& path);
// The whole content of a file, "" when it cannot be read: for logs and /proc
// entries that may be missing, where the text only feeds a message or a poll.
std::string ReadFileOrEmpty(const std::string& path);

}  // namespace korvale::testkit
