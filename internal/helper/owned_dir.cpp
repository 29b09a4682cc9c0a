#include "internal/helper/owned_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/helper/files.h"

namespace korvale::helper {

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

Result<int> openDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  int err = errno;
  if (err == ELOOP || err == ENOTDIR) {
    return Error("目录不安全：" + path + "（是符号链接或不是目录）");
  }
  return sysError("open", path, err);
}

// The directory behind `fd` is ours: a directory owned by our user, and, when
// `strict`, writable by nobody else.
Status checkDirectory(int fd, const std::string& path, bool strict) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error("目录不安全：" + path + "（不是目录）");
  if (st.st_uid != ::geteuid()) {
    return Error("目录不安全：" + path + "（属主 uid=" + std::to_string(st.st_uid) + "）");
  }
  if (strict && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error("目录不安全：" + path + "（其他用户可写）");
  }
  return Status::Ok();
}

bool ownRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

}  // namespace

// Root gives what it prepares the owner root; another user (tests, a helper
// run by hand) can only keep itself as the owner.
void OwnedDir::ApplyOwnership(int fd, const Ownership& own) {
  if (::geteuid() == 0 && own.group) {
    while (::fchown(fd, 0, *own.group) != 0 && errno == EINTR) {
    }
  }
  (void)::fchmod(fd, own.mode);
}

Result<OwnedDir> OwnedDir::Prepare(const std::string& path, const Ownership& own) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysError("stat", path, errno);
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      Status parent = makeDirs(path.substr(0, slash), 0755);
      if (!parent.ok()) return parent.error();
    }
    if (::mkdir(path.c_str(), own.mode) != 0 && errno != EEXIST) {
      return sysError("mkdir", path, errno);
    }
  }
  auto fd = openDirectory(path);
  if (!fd.ok()) return fd.error();
  OwnedDir dir(path, *fd);
  Status checked = checkDirectory(dir.fd_, path, /*strict=*/false);
  if (!checked.ok()) return checked.error();
  ApplyOwnership(dir.fd_, own);
  return dir;
}

Result<OwnedDir> OwnedDir::Open(const std::string& path) {
  auto fd = openDirectory(path);
  if (!fd.ok()) return fd.error();
  OwnedDir dir(path, *fd);
  Status checked = checkDirectory(dir.fd_, path, /*strict=*/true);
  if (!checked.ok()) return checked.error();
  return dir;
}

OwnedDir::OwnedDir(OwnedDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

OwnedDir& OwnedDir::operator=(OwnedDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedDir::~OwnedDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> OwnedDir::OpenAppend(std::string_view name, const Ownership& own) const {
  const std::string n(name);
  const std::string full = path_ + "/" + n;
  // O_NONBLOCK: opening a FIFO planted under the name must not hang the helper.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(fd_, n.c_str(), flags);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !ownRegularFile(st)) {
      ::close(fd);
      fd = -1;
      if (::unlinkat(fd_, n.c_str(), 0) != 0) return sysError("unlink", full, errno);
    }
  } else if (errno != ENOENT) {
    // A symbolic link (ELOOP), a FIFO without reader (ENXIO), a file we may
    // not write: whatever it is, it goes, and is not followed.
    int err = errno;
    if (::unlinkat(fd_, n.c_str(), 0) != 0) return sysError("open", full, err);
  }
  if (fd < 0) {
    fd = ::openat(fd_, n.c_str(), flags | O_CREAT | O_EXCL, own.mode);
    if (fd < 0) return sysError("open", full, errno);
  }
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  ApplyOwnership(fd, own);
  return fd;
}

Status OwnedDir::ReplaceFile(std::string_view name, std::string_view text, mode_t mode) const {
  const std::string tmp = std::string(name) + ".tmp";
  const std::string full = path_ + "/" + tmp;
  if (::unlinkat(fd_, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return sysError("unlink", full, errno);
  }
  int fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", full, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return sysError(op, full, err);
  };
  (void)::fchmod(fd, mode);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  // On disk before the rename: a power loss leaves the old file or the whole
  // new one under the real name.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return sysError("close", full, err);
  }
  if (::renameat(fd_, tmp.c_str(), fd_, std::string(name).c_str()) != 0) {
    int err = errno;
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return sysError("rename", full, err);
  }
  (void)::fsync(fd_);
  return Status::Ok();
}

Result<int> OwnedDir::OpenOwnedFile(std::string_view name) const {
  const std::string n(name);
  const std::string full = path_ + "/" + n;
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Error(full + " 是符号链接");
    return sysError("open", full, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !ownRegularFile(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return Error(full + " 不是本组件写入的文件（属主、权限或链接不符）");
  }
  (void)::fcntl(fd, F_SETFL, 0);  // blocking from here on, for whoever reads it
  return fd;
}

Result<std::optional<std::string>> OwnedDir::ReadOwnedFile(std::string_view name) const {
  if (!Exists(name)) return std::optional<std::string>{};
  auto fd = OpenOwnedFile(name);
  if (!fd.ok()) {
    if (!Exists(name)) return std::optional<std::string>{};  // removed meanwhile
    return fd.error();
  }
  std::string out;
  const int err = readDescriptor(*fd, out);
  ::close(*fd);
  if (err != 0) return sysError("read", path_ + "/" + std::string(name), err);
  return std::optional<std::string>(std::move(out));
}

Result<OwnedDir> OwnedDir::OpenSubdir(std::string_view name) const {
  const std::string n(name);
  const std::string full = path_ + "/" + n;
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Error("目录不安全：" + full + "（是符号链接或不是目录）");
    }
    return sysError("open", full, errno);
  }
  OwnedDir dir(full, fd);
  Status checked = checkDirectory(dir.fd_, full, /*strict=*/true);
  if (!checked.ok()) return checked.error();
  return dir;
}

bool OwnedDir::Exists(std::string_view name) const {
  struct stat st {};
  return ::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status OwnedDir::Remove(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT) {
    return sysError("remove", path_ + "/" + n, errno);
  }
  return Status::Ok();
}

bool OwnedDir::RotateAt(std::string_view name, int64_t limit) const {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (st.st_size < limit) return false;
  // renameat replaces a link named ".1" itself, never its target.
  return ::renameat(fd_, n.c_str(), fd_, (n + ".1").c_str()) == 0;
}

}  // namespace korvale::helper
