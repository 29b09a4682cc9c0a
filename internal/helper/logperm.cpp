#include "internal/helper/logperm.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/core/base/log.h"
#include "internal/helper/files.h"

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

inline constexpr const char* kLogDirRecord = "log-dir";

std::string identity(const struct stat& st) {
  return std::to_string(static_cast<uint64_t>(st.st_dev)) + " " +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

// Whether every entry of the directory open on `fd` is one that `allowed`
// accepts; a directory that cannot be read passes for none. Read through a
// copy of the descriptor, which stays open for the caller.
template <typename Allowed>
bool everyEntryIs(int fd, Allowed allowed) {
  int copy = ::dup(fd);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return false;
  }
  bool all = true;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != ".." && !allowed(n)) all = false;
  }
  ::closedir(d);
  return all;
}

// Whether the directory open on `fd` holds nothing but logs of ours.
bool onlyOurLogs(int fd) {
  return everyEntryIs(fd, [](std::string_view n) {
    return n.substr(0, 10) == "helper.log" || n.substr(0, 12) == "sing-box.log";
  });
}

bool isEmpty(int fd) {
  return everyEntryIs(fd, [](std::string_view) { return false; });
}

// The log directory's parent and its own name.
struct Place {
  int parentFd = -1;
  std::string name;
  std::string path;
  ~Place() {
    if (parentFd >= 0) ::close(parentFd);
  }
};

Error sysErr(const std::string& op, const std::string& path) {
  return Error(op + " " + path + ": " + std::strerror(errno));
}

// Moves whatever is under the name out of the way: a directory aside (it is
// not ours to delete), anything else removed (a link itself, never its target).
Status displace(const Place& at, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(at.parentFd, at.name.c_str(), 0) != 0) return sysErr("remove", at.path);
    return Status::Ok();
  }
  for (int i = 0; i < 100; ++i) {
    std::string aside = at.name + ".untrusted-" + std::to_string(static_cast<uint64_t>(st.st_ino));
    if (i > 0) aside += "-" + std::to_string(i);
    if (::renameat(at.parentFd, at.name.c_str(), at.parentFd, aside.c_str()) == 0) {
      Logf("日志目录不是本组件创建的，已移到一旁：{}", aside);
      return Status::Ok();
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return sysErr("rename", at.path);
  }
  return Error("无法移开不可信的日志目录：" + at.path);
}

}  // namespace

Result<OwnedDir> FixLogDirectory(const HelperLayout& layout) {
  // Without a trusted data directory (the helper then refuses to start, but
  // logs why) there is no record: only a directory of our logs is adopted.
  auto records = OwnedDir::Open(layout.dataDir);
  const std::string& path = layout.logDir;
  Place at;
  at.path = path;
  const auto slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  at.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!pathExists(parent)) {
    Status made = makeDirs(parent, 0755);
    if (!made.ok()) return made.error();
  }
  at.parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at.parentFd < 0) return sysErr("open", parent);

  auto keep = [&](const struct stat& st) -> Status {
    return records.ok() ? records->ReplaceFile(kLogDirRecord, identity(st), 0600) : Status::Ok();
  };
  auto recorded = records.ok() ? records->ReadOwnedFile(kLogDirRecord)
                               : Result<std::optional<std::string>>(std::optional<std::string>{});
  const std::string record = recorded.ok() && recorded->has_value() ? **recorded : "";
  const Ownership own{groupOf(layout.adminGroup), 0755};
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

  struct stat found {};
  if (::fstatat(at.parentFd, at.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
    int fd = ::openat(at.parentFd, at.name.c_str(), flags);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (identity(st) == record || (record.empty() && onlyOurLogs(fd)))) {
      OwnedDir dir = OwnedDir::Adopt(path, fd);
      // Narrowed, never widened: group and other lose their write bits.
      OwnedDir::ApplyOwnership(dir.fd(),
                               Ownership{own.group, static_cast<mode_t>(st.st_mode & 0755)});
      if (identity(st) != record) (void)keep(st);
      return dir;
    }
    if (fd >= 0) ::close(fd);
    Status moved = displace(at, fd >= 0 ? st : found);
    if (!moved.ok()) return moved.error();
  }
  if (::mkdirat(at.parentFd, at.name.c_str(), 0700) != 0) return sysErr("mkdir", path);
  int fd = ::openat(at.parentFd, at.name.c_str(), flags);
  if (fd < 0) return sysErr("open", path);
  OwnedDir dir = OwnedDir::Adopt(path, fd);
  // What was opened is the directory just made, unless another was moved in
  // between: an empty one of ours is as good, anything else is refused.
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0 || st.st_uid != ::geteuid() || !isEmpty(dir.fd())) {
    return Error("目录不安全：" + path + "（创建后被替换）");
  }
  OwnedDir::ApplyOwnership(dir.fd(), own);
  Status kept = keep(st);
  if (!kept.ok()) return kept.error();
  return dir;
}

Result<int> FixLogPermissions(const OwnedDir& dir, std::string_view name,
                              const std::string& group) {
  return dir.OpenAppend(name, Ownership{groupOf(group), 0640});
}

void rotateLog(const OwnedDir& dir, std::string_view name, int64_t cap) {
  (void)dir.RotateAt(name, cap);
}

}  // namespace korvale::helper
