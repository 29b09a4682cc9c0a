#include "internal/helper/logperm.h"

#include <grp.h>

#include <cerrno>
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

std::optional<gid_t> groupOf(const std::string& name) {
  auto gid = adminGID(name);
  if (!gid) return std::nullopt;
  return static_cast<gid_t>(*gid);
}

}  // namespace

Result<OwnedDir> FixLogDirectory(const std::string& path, const std::string& group) {
  return OwnedDir::Prepare(path, Ownership{groupOf(group), 0755});
}

Result<int> FixLogPermissions(const OwnedDir& dir, std::string_view name,
                              const std::string& group) {
  return dir.OpenAppend(name, Ownership{groupOf(group), 0640});
}

void rotateLog(const OwnedDir& dir, std::string_view name) {
  (void)dir.RotateAt(name, kLogRotateBytes);
}

}  // namespace korvale::helper
