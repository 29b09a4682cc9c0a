#include "internal/core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/core/base/platform_dirs.h"
#include "internal/core/model/model_json.h"

namespace korvale {

namespace {

Error systemError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

// Creates `dir` and every missing parent with mode 0755 (less the umask);
// directories that exist keep their mode. Failures are ignored: they show up
// later as a write error.
void makeDirs(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0755);
  }
}

}  // namespace

std::string DefaultDataDir() {
  if (auto base = UserConfigDir(); base && !base->empty()) return *base + "/Korvale";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  return base + "/Korvale";
}

Status WriteFileAtomically(const std::string& path, std::string_view text, int mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open", tmp, errno);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return systemError("write", tmp, err);
    }
    p += n;
    left -= size_t(n);
  }
  // Flush before the rename so that a power loss leaves the old file or the
  // complete new one, never an empty or partial file under the real name.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return systemError("sync", tmp, err);
  }
  if (::close(fd) != 0) return systemError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return systemError("rename", tmp + " " + path, errno);
  }
  // Make the rename itself durable.
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::Ok();
}

Store::Store(std::string dir) : dir_(std::move(dir)), state_(NewState()) {}

std::unique_ptr<Store> Store::NewStore() { return NewStoreIn(DefaultDataDir()); }

std::unique_ptr<Store> Store::NewStoreIn(std::string dir) {
  std::unique_ptr<Store> s(new Store(std::move(dir)));
  makeDirs(s->dir_);
  s->load();
  return s;
}

std::string Store::StatePath() const { return dir_ + "/state.json"; }

void Store::load() {
  std::ifstream in(StatePath(), std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return;
  auto decoded = DecodeStateFile(text.str());
  if (!decoded.ok()) return;  // a broken file yields the defaults, silently
  state_ = std::move(decoded->State);
  // A file of an older form is brought up to date once, at once, so that
  // what this version drops does not linger until the next change. A failure
  // is the next Update's to report.
  if (decoded->OlderForm) (void)saveLocked();
}

State Store::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

Status Store::Update(const std::function<Status(State&)>& change) {
  std::unique_lock lock(mu_);
  Status s = change(state_);
  if (!s.ok()) return s;
  return saveLocked();
}

Status Store::saveLocked() {
  return WriteFileAtomically(StatePath(), EncodeStateFile(state_), 0600);
}

}  // namespace korvale
