/*
 * Gives a test a private directory, with helpers to fill it and to read files back. The
 * constructor builds a name from the running test and lets mkdtemp make it unique. The write and
 * mkdir helpers join names onto that stored path, and the destructor removes the tree. Failing to
 * create the directory aborts, while later file errors come back in a Result.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace korvale::testkit {

namespace {

// "Suite.Name" of the running test, reduced to characters safe in a path and
// kept short: Unix socket paths inside the directory must stay below 108 bytes.
std::string testLabel() {
  std::string label = "korvale";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    label = std::string(info->test_suite_name()) + "." + info->name();
  }
  for (char& c : label) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  }
  // With base /tmp the directory takes at most 4 + 4 + 40 + 7 = 55 bytes, which leaves 52 of the
  // 107 usable ones for a slash and the socket's name.
  if (label.size() > 40) label.resize(40);
  return label;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kt-" + testLabel() + "-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::fprintf(stderr, "TempDir: mkdtemp(%s): %s\n", templ.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // Any non-empty value keeps the directory, even "0".
  if (const char* keep = std::getenv("KORVALE_KEEP_TMP"); keep && *keep) {
    std::fprintf(stderr, "TempDir: kept %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

Result<std::string> TempDir::Write(std::string_view name, std::string_view content) const {
  std::string p = File(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + p + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the data, so each turn resumes at done.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Error("write " + p + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return p;
}

Result<std::string> TempDir::MakeDir(std::string_view name) const {
  std::string p = File(name);
  // EEXIST is accepted, so a second call with the same name succeeds.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("mkdir " + p + ": " + std::strerror(errno));
  }
  return p;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadFileOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  return text.ok() ? std::move(text).value() : std::string();
}

}  // namespace korvale::testkit
