#include "internal/core/latency/probe_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "internal/core/base/process.h"

namespace korvale {

namespace {

constexpr const char* kRecordPrefix = "korvale-probe-";
constexpr const char* kRecordSuffix = ".pid";

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Whether `pid` still runs with `privateDir` in its command line.
bool stillThatCore(pid_t pid, const std::string& privateDir) {
  auto run = runTool("/bin/ps", {"-p", std::to_string(pid), "-o", "args="}, ToolOutput::kStdout,
                     RunLimits{.timeLimit = std::chrono::seconds(5)});
  return run.ok() && run->succeeded() && run->output.find(privateDir + "/") != std::string::npos;
}

// The record's text, read without following a link and only from a file of
// our own user.
bool readRecord(int dirFd, const char* name, std::string& out) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size < 4096;
  char buf[4096];
  ssize_t n = ok ? ::read(fd, buf, sizeof buf) : -1;
  ::close(fd);
  if (n <= 0) return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

bool isRecordName(const std::string& n) {
  const std::string prefix = kRecordPrefix, suffix = kRecordSuffix;
  return n.size() > prefix.size() + suffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
         n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string ProbeBaseDir(const std::string& runDir) {
  if (!runDir.empty()) return runDir;
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

ProbeRecord::ProbeRecord(const std::string& base, pid_t core, const std::string& privateDir) {
  const std::string path = base + "/" + kRecordPrefix + std::to_string(core) + kRecordSuffix;
  const std::string text =
      std::to_string(core) + " " + std::to_string(::getpid()) + " " + privateDir + "\n";
  (void)::unlink(path.c_str());  // a record of a core long gone with this pid
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written) {
    path_ = path;
  } else {
    (void)::unlink(path.c_str());
  }
}

ProbeRecord::ProbeRecord(ProbeRecord&& other) noexcept : path_(std::exchange(other.path_, "")) {}

ProbeRecord& ProbeRecord::operator=(ProbeRecord&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, "");
  }
  return *this;
}

void ProbeRecord::Remove() {
  if (path_.empty()) return;
  (void)::unlink(path_.c_str());
  path_.clear();
}

void EndLeftoverProbeCores(const std::string& runDir) {
  const std::string base = ProbeBaseDir(runDir);
  const int dirFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* d = ::fdopendir(::dup(dirFd));
  if (d == nullptr) {
    ::close(dirFd);
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    std::string text;
    if (!isRecordName(name) || !readRecord(dirFd, name.c_str(), text)) continue;
    std::istringstream in(text);
    long long core = 0, app = 0;
    std::string privateDir;
    if (!(in >> core >> app) || !std::getline(in >> std::ws, privateDir)) continue;
    // A record of this application or of one still running is not left over.
    if (app == ::getpid() || alive(static_cast<pid_t>(app))) continue;
    if (core > 1 && alive(static_cast<pid_t>(core)) &&
        privateDir.find(std::string("/") + kRecordPrefix) != std::string::npos &&
        stillThatCore(static_cast<pid_t>(core), privateDir)) {
      ::kill(static_cast<pid_t>(core), SIGKILL);
    }
    (void)::unlinkat(dirFd, name.c_str(), 0);
  }
  ::closedir(d);
  ::close(dirFd);
}

}  // namespace korvale
