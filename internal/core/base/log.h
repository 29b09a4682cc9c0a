// The process-wide log of both programs. Each line is
// "2024/05/01 08:09:10.123456 message" in local time, a line break added
// unless the message ends with one, written whole to the log file (when one is
// open) and then to standard error. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvale {

// Appends to `path` (created with `mode`). False when it cannot be opened;
// the log then goes to standard error alone. Replaces any file opened before.
bool OpenLogFile(const std::string& path, int mode = 0644);
// The file opened last, or "" when none.
std::string LogFilePath();
// Hands the log a descriptor opened for appending to `path` (the helper opens
// its log itself, see internal/helper/logperm.h); replaces any file before.
void UseLogFile(int fd, const std::string& path);

// Caps the log file: once it has reached `limit` bytes, `reopen` is called
// (with the log's lock held, so it must not log) to move the full file aside
// and return a descriptor of a fresh one, or -1, after which the log goes to
// standard error alone.
void SetLogRotation(int64_t limit, std::function<int()> reopen);

// On: control characters in a message (line feeds, carriage returns, escape
// sequences, DEL) are written as \n, \r, \t or \xHH, so a text from outside
// (a node's name, a tool's output) can never start a line of its own. Off by
// default.
void SetLogEscaping(bool on);
// The escaping itself (exposed for tests).
std::string EscapeControlCharacters(std::string_view text);

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The line prefix for `now` (exposed for tests): "YYYY/MM/DD HH:MM:SS.ffffff ".
std::string LogTimestamp(std::chrono::system_clock::time_point now);

}  // namespace korvale
