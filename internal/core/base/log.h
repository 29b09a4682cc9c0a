// The process-wide log of both programs. Each line is
// "2024/05/01 08:09:10.123456 message" in local time, a line break added
// unless the message ends with one, written whole to the log file (when one is
// open) and then to standard error. Safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvale {

// Appends to `path` (created with `mode`). False when it cannot be opened;
// the log then goes to standard error alone. Replaces any file opened before.
bool OpenLogFile(const std::string& path, int mode = 0644);
// The file opened last, or "" when none.
std::string LogFilePath();

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The line prefix for `now` (exposed for tests): "YYYY/MM/DD HH:MM:SS.ffffff ".
std::string LogTimestamp(std::chrono::system_clock::time_point now);

}  // namespace korvale
