#include "internal/core/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace korvale {

namespace {

struct LogSink {
  std::mutex mu;  // guards the fields below; held while one line is written
  int fd = -1;
  std::string path;
  int64_t size = 0;   // bytes in the file, counted from its opening
  int64_t limit = 0;  // 0: no rotation
  std::function<int()> reopen;
  bool escape = false;
};

int64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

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
  s.size = fd >= 0 ? fileSize(fd) : 0;
  return fd >= 0;
}

void UseLogFile(int fd, const std::string& path) {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.path = fd >= 0 ? path : "";
  s.size = fd >= 0 ? fileSize(fd) : 0;
}

void SetLogRotation(int64_t limit, std::function<int()> reopen) {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  s.limit = limit;
  s.reopen = std::move(reopen);
}

void SetLogEscaping(bool on) {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  s.escape = on;
}

std::string EscapeControlCharacters(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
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
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.escape) {
    // The message's own final line break is the line's end, not text.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    line += EscapeControlCharacters(message);
  } else {
    line.append(message);
  }
  if (line.back() != '\n') line += '\n';
  if (s.fd >= 0 && s.limit > 0 && s.size >= s.limit && s.reopen) {
    ::close(s.fd);
    s.fd = s.reopen();
    s.size = s.fd >= 0 ? fileSize(s.fd) : 0;
    if (s.fd < 0) s.path.clear();
  }
  if (s.fd >= 0) {
    writeAll(s.fd, line);
    s.size += static_cast<int64_t>(line.size());
  }
  writeAll(STDERR_FILENO, line);
}

}  // namespace korvale
