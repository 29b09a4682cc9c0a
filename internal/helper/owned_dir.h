// The helper's directories and the files it writes in them as root, handled so
// that nothing another user placed there is ever followed or trusted.
//
// An OwnedDir is a directory opened once (never through a symbolic link) and
// checked to be a real directory owned by the helper's own user; every file
// is then opened relative to that descriptor with O_NOFOLLOW and O_NONBLOCK,
// so neither a link planted under a file's name, nor a FIFO, nor the directory
// being renamed and replaced by a link later leads anywhere else. Owners and
// modes are set on open descriptors (fchown/fchmod), never by path.
//
// Thread: an OwnedDir may be used from several threads; it keeps no state but
// its descriptor. Failure texts are the system's, prefixed with the path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/base/result.h"

namespace korvale::helper {

// Owner and mode the helper gives a directory or file it prepares.
struct Ownership {
  std::optional<gid_t> group;  // nullopt: the group stays as it is
  mode_t mode = 0755;
};

class OwnedDir {
 public:
  // Opens `path`, creating it (and missing parents, mode 0755) when absent.
  // Fails when it is a symbolic link or not a directory, or is owned by
  // another user than the helper's. Otherwise, as root, gives it the owner
  // root, the group (when set) and the mode of `own`, which also takes away
  // group and other write bits another program may have left.
  static Result<OwnedDir> Prepare(const std::string& path, const Ownership& own);
  // As Prepare, but changes nothing: also fails when the directory is
  // writable by its group or by others.
  static Result<OwnedDir> Open(const std::string& path);

  // An OwnedDir of a directory descriptor the caller opened and checked; it
  // takes the descriptor over.
  static OwnedDir Adopt(std::string path, int fd) { return OwnedDir(std::move(path), fd); }
  // As root, owner root and the group of `own` (when set); the mode of `own`.
  // Set on the descriptor.
  static void ApplyOwnership(int fd, const Ownership& own);

  OwnedDir(OwnedDir&& other) noexcept;
  OwnedDir& operator=(OwnedDir&& other) noexcept;
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  ~OwnedDir();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // A descriptor (close-on-exec, blocking, appending) of the file `name`. A
  // file found there is used only when it is a regular file with one link
  // owned by the helper's user; anything else (a symbolic link, a hard link
  // to another file, a FIFO, a file of another user) is removed without being
  // followed and a fresh file is created with O_EXCL. Owner (as root) and
  // mode come from `own`, set on the descriptor.
  Result<int> OpenAppend(std::string_view name, const Ownership& own) const;

  // Replaces `name` whole: writes a fresh temporary file ("name.tmp", any old
  // one removed first, created with O_EXCL and `mode`), flushes it to disk and
  // renames it over `name`. On failure the temporary file is removed and
  // `name` is left as it was.
  Status ReplaceFile(std::string_view name, std::string_view text, mode_t mode) const;

  // The content of `name`; nullopt when it does not exist. Refuses (an error)
  // a file that is a symbolic link, not a regular file, has more than one
  // link, is owned by another user or is writable by its group or others.
  Result<std::optional<std::string>> ReadOwnedFile(std::string_view name) const;

  // A read-only descriptor (close-on-exec) of `name`, with the same refusals
  // as ReadOwnedFile; a missing file is an error too.
  Result<int> OpenOwnedFile(std::string_view name) const;

  // The directory `name` in this one, opened as Open does.
  Result<OwnedDir> OpenSubdir(std::string_view name) const;

  // Whether `name` exists (a link counts; it is not followed).
  bool Exists(std::string_view name) const;
  // Removes `name` (a link itself, never its target); absent is no error.
  Status Remove(std::string_view name) const;
  // Moves `name` to `name`+".1" (replacing that) once it has reached `limit`
  // bytes. False when nothing was moved.
  bool RotateAt(std::string_view name, int64_t limit) const;

 private:
  OwnedDir(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace korvale::helper
