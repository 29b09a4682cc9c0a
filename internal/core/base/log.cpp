#include "internal/core/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace korvale {

namespace {

struct LogSink {
  std::mutex mu;  // guards fd and path; held while one line is written
  int fd = -1;
  std::string path;
};

LogSink& sink() {
  static LogSink* s = new LogSink;  // never destroyed: threads may log during exit
  return *s;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

}  // namespace

bool OpenLogFile(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.path = fd >= 0 ? path : "";
  return fd >= 0;
}

std::string LogFilePath() {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  return s.path;
}

std::string LogTimestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(now);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void LogLine(std::string_view message) {
  std::string line = LogTimestamp(std::chrono::system_clock::now());
  line.append(message);
  if (line.back() != '\n') line += '\n';
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) writeAll(s.fd, line);
  writeAll(STDERR_FILENO, line);
}

}  // namespace korvale
