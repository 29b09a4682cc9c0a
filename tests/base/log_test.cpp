/*
 * Checks the log's timestamp format, its file output under concurrent writers and its state after
 * a failed open. The open file and its path are shared by the whole process, so the concurrency
 * test opens its own file, joins its writers before reading it, and removes it at the end.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/base/log.h"
#include "internal/core/base/stop_token.h"

namespace korvale {
namespace {

TEST(LogTest, TimestampFormat) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(8) +
           std::chrono::minutes(9) + std::chrono::seconds(10) + std::chrono::microseconds(123456);
  // The cast is needed because the system clock's tick differs between platforms. The trailing
  // space separates the stamp from the message.
  EXPECT_EQ(LogTimestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)),
            "2024/05/01 08:09:10.123456 ");
  ::unsetenv("TZ");
  ::tzset();
}

// Lines from many threads arrive whole, one per message, with a line break
// added only where the message lacks one.
TEST(LogTest, WholeLinesFromManyThreads) {
  std::string path = std::filesystem::temp_directory_path() /
                     ("korvale-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  ASSERT_TRUE(OpenLogFile(path));
  EXPECT_EQ(LogFilePath(), path);
  {
    // The inner scope joins all writers before the file is read.
    std::vector<JoiningThread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) {
          // Odd messages lack the line break and even ones carry it; both must give one line, so 4
          // threads times 100 messages make 400.
          if (i % 2)
            Logf("消息 t={} i={} {}", t, i, std::string(300, 'x'));
          else
            LogLine(fmt::format("消息 t={} i={} {}\n", t, i, std::string(300, 'x')));
        }
      });
    }
  }
  std::ifstream in(path);
  std::string line;
  int count = 0;
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} 消息 t=\d i=\d+ x{300})");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, 400);
  // A failed open also forgets the earlier file, so the path becomes empty.
  EXPECT_FALSE(OpenLogFile("/nonexistent-dir/x.log"));
  EXPECT_EQ(LogFilePath(), "");
  LogLine("still goes to standard error");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace korvale
