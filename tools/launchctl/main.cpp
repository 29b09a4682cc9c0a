// A stand-in for macOS's launchctl on Linux. It records every call as one line
// of its arguments, separated by tabs, in the file named by
// KORVALE_LAUNCHCTL_LOG (nothing is recorded without it).
//
// Per-user agents ("gui/UID"): it loads nothing, so "bootout" answers as
// launchctl does for an agent that is not loaded (status 3); "bootstrap"
// succeeds quietly; "print" succeeds and prints the file named by
// KORVALE_LAUNCHCTL_PRINT (nothing without it).
//
// The system domain, for running the real install and uninstall scripts in a
// sandbox: with KORVALE_LAUNCHCTL_JOBS naming a directory, "bootstrap system
// PLIST" starts the job's program (the first of ProgramArguments) as launchd
// would, detached, with the null device for its streams, no other inherited
// descriptor and "/" as its working directory, and keeps its process id there under the job's
// Label; "print system/LABEL" succeeds while that process lives (else status 113); "bootout
// system/LABEL" sends it SIGTERM and, after 20 seconds (the job's ExitTimeOut), SIGKILL (status 3
// when nothing is loaded); "enable" succeeds. A file LABEL.background-off in that directory stands
// for the user having switched the job off under Login Items › Allow in the Background (macOS 13+):
// its bootstrap then fails as launchd's does, "Bootstrap failed: 5". Without the variable no system
// job is ever loaded. Anything else is a usage error (status 64).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

void record(int argc, char** argv) {
  const char* path = std::getenv("KORVALE_LAUNCHCTL_LOG");
  if (path == nullptr || path[0] == '\0') return;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '\t';
    line += argv[i];
  }
  line += '\n';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string jobsDir() {
  const char* dir = std::getenv("KORVALE_LAUNCHCTL_JOBS");
  return dir != nullptr ? dir : "";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of the <string> that follows <key>KEY</key> (for ProgramArguments,
// the first string of its array).
std::string plistString(const std::string& plist, const std::string& key) {
  auto at = plist.find("<key>" + key + "</key>");
  if (at == std::string::npos) return "";
  auto open = plist.find("<string>", at);
  auto close = plist.find("</string>", open);
  if (open == std::string::npos || close == std::string::npos) return "";
  open += 8;
  return plist.substr(open, close - open);
}

bool alive(pid_t pid) {
  if (pid <= 1 || ::kill(pid, 0) != 0) return false;
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

pid_t loadedPid(const std::string& label) {
  if (jobsDir().empty()) return 0;
  std::string text = readAll(jobsDir() + "/" + label + ".pid");
  pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
  return alive(pid) ? pid : 0;
}

int bootstrap(const std::string& plistPath) {
  const std::string plist = readAll(plistPath);
  const std::string label = plistString(plist, "Label");
  const std::string program = plistString(plist, "ProgramArguments");
  if (jobsDir().empty() || label.empty() || program.empty()) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  struct stat switchedOff {};
  if (loadedPid(label) != 0 ||
      ::stat((jobsDir() + "/" + label + ".background-off").c_str(), &switchedOff) == 0) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  pid_t pid = ::fork();
  if (pid < 0) return 5;
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    // launchd starts a job with nothing of its requester open: an inherited
    // pipe (the install script's own standard error, a caller's output
    // capture) would keep whoever reads it waiting for as long as the job runs.
    ::close_range(3, ~0U, 0);
    if (::chdir("/") != 0) ::_exit(127);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::ofstream(jobsDir() + "/" + label + ".pid", std::ios::trunc) << pid;
  return 0;
}

int bootout(const std::string& label) {
  pid_t pid = loadedPid(label);
  if (pid == 0) {
    std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
    return 3;
  }
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (alive(pid)) ::kill(pid, SIGKILL);
  std::remove((jobsDir() + "/" + label + ".pid").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  const std::string target = argc > 2 ? argv[2] : "";
  const std::string systemPrefix = "system/";
  const bool systemJob = target.rfind(systemPrefix, 0) == 0;
  const std::string label = systemJob ? target.substr(systemPrefix.size()) : "";

  if (cmd == "bootstrap" && argc == 4 && target == "system") return bootstrap(argv[3]);
  if (cmd == "bootout" && argc == 3 && systemJob) return bootout(label);
  if (cmd == "print" && argc == 3 && systemJob) {
    if (loadedPid(label) != 0) return 0;
    std::fprintf(stderr, "Could not find service \"%s\" in domain for system\n", label.c_str());
    return 113;
  }
  if (cmd == "enable" && argc == 3 && systemJob) return 0;
  if (cmd == "bootout" && argc == 3) {
    std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
    return 3;
  }
  if (cmd == "print" && argc == 3) {
    if (const char* path = std::getenv("KORVALE_LAUNCHCTL_PRINT"); path && *path) {
      std::ifstream in(path);
      std::cout << in.rdbuf();
    }
    return 0;
  }
  if (cmd == "bootstrap" && argc == 3) return 0;
  std::fprintf(stderr, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
  return 64;
}
