#include "internal/helper/logperm.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace korvale::helper {

std::optional<uint32_t> adminGID(const std::string& name) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  while (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return static_cast<uint32_t>(found->gr_gid);
}

namespace {

void fixOwnerAndMode(const std::string& path, const std::string& group, mode_t mode) {
  if (::geteuid() != 0) return;
  auto gid = adminGID(group);
  if (!gid) return;
  while (::chown(path.c_str(), 0, static_cast<gid_t>(*gid)) != 0 && errno == EINTR) {
  }
  (void)::chmod(path.c_str(), mode);
}

}  // namespace

void FixLogDirectory(const std::string& path, const std::string& group) {
  fixOwnerAndMode(path, group, 0775);
}

void FixLogPermissions(const std::string& path, const std::string& group) {
  fixOwnerAndMode(path, group, 0640);
}

void rotateLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (st.st_size < kLogRotateBytes) return;
  std::string old = path + ".1";
  (void)::unlink(old.c_str());
  (void)::rename(path.c_str(), old.c_str());
}

}  // namespace korvale::helper
