// A stand-in for macOS's launchctl on Linux. It records every call as one line
// of its arguments, separated by tabs, in the file named by
// KORVALE_LAUNCHCTL_LOG (nothing is recorded without it). It loads nothing, so
// "bootout" answers as launchctl does for an agent that is not loaded
// (status 3); "bootstrap" and "print" succeed quietly; anything else is a
// usage error (status 64).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "bootout" && argc == 3) {
    std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
    return 3;
  }
  if ((cmd == "bootstrap" && argc == 3) || (cmd == "print" && argc == 3)) return 0;
  std::fprintf(stderr, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
  return 64;
}
