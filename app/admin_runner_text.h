// What the user reads when a script run with administrator privileges did not
// succeed. The system's AppleScript runner (osascript) reports a failed
// "do shell script" on standard error as
//
//   START:END: execution error: MESSAGE (NUMBER)
//
// where the words before MESSAGE are in the system's language, MESSAGE is the
// script's standard error ("The command exited with a non-zero status." when
// it wrote none) and NUMBER the script's exit status, or -128 when the user
// cancelled the password prompt. That wrapper is the runner's, not ours: the
// user reads MESSAGE alone. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvale {

struct AdminFailure {
  bool canceled = false;  // the user cancelled the password prompt
  std::string text;       // what the user reads (empty when canceled)
};

// A failed run that ended by itself: `output` is what the runner printed,
// `runnerFailure` the runner's own failure ("授权脚本失败：退出状态 1") for
// one that printed nothing.
AdminFailure DescribeAdminFailure(std::string_view output, const std::string& runnerFailure);

// Shown when the time limit ended the runner. The script itself runs as root
// and is out of the application's reach: it may still be running.
inline constexpr const char* kAdminRunTimedOut =
    "授权脚本超时仍未结束，它可能仍在后台运行，请稍后重试";

}  // namespace korvale
