// Installing and uninstalling the helper: the scripts in the resource
// directory run through osascript's "do shell script ... with administrator
// privileges", which shows the system's password prompt.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/admin_runner_text.h"
#include "app/app.h"
#include "internal/core/base/log.h"
#include "internal/core/base/process.h"
#include "internal/core/base/text_util.h"

namespace korvale {
namespace {

// Turns a script name and arguments into one elevated command, runs it and sorts the outcome into
// success, cancelled or failed. InstallHelper and UninstallHelper disconnect a running engine
// first and report failures through fail; installHelper is the inner step that ensureHelper also
// uses, and it leaves reporting to its caller. A finished install script is not enough: the helper
// must also answer a ping within the time limit.
constexpr const char* kInstallScript = "install-helper.sh";
constexpr const char* kUninstallScript = "uninstall-helper.sh";
constexpr const char* kUninstallLabel = "卸载";
constexpr const char* kCancelLabel = "取消";
constexpr size_t kMaxRunnerOutput = 1 << 20;  // enough for any script's complaint

QuestionDialog uninstallConfirmation() {
  QuestionDialog d;
  d.title = "卸载网络组件";
  d.message = "卸载后云梭将无法连接。需要管理员授权，确定继续吗？";
  d.buttons = {kUninstallLabel, kCancelLabel};
  // Cancel is the default here, unlike in the install prompt, so confirming without choosing
  // removes nothing.
  d.defaultButton = kCancelLabel;
  d.cancelButton = kCancelLabel;
  return d;
}

// What the user reads when a file of the bundle is missing: the bundle is
// incomplete (a partial download or copy), and only a fresh copy helps.
constexpr const char* kIncompleteBundle = "安装文件不完整，请重新下载云梭";

// The runner's own failure, for a runner that printed nothing.
std::string runnerFailureText(const ToolRun& r) {
  if (WIFEXITED(r.waitStatus))
    return "授权脚本失败：退出状态 " + std::to_string(WEXITSTATUS(r.waitStatus));
  if (WIFSIGNALED(r.waitStatus))
    return "授权脚本被信号 " + std::to_string(WTERMSIG(r.waitStatus)) + " 终止";
  return "授权脚本失败";
}

}  // namespace

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close the word, add an escaped quote and
      // reopen: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string appleScriptQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Doubling keeps the backslashes shellQuote wrote: '\'' travels as '\\'' and reaches the shell
    // as '\'' again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += "\"";
  return out;
}

AdminScriptOutcome App::runAdminScript(const std::string& script,
                                       const std::vector<std::string>& args) {
  const std::string path = (std::filesystem::path(options_.resourceDir) / script).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Logf("安装脚本缺失：{}：{}", path, std::strerror(errno));
    return {"", Error(kIncompleteBundle)};
  }
  std::string command = shellQuote(path);
  for (const auto& a : args) command += " " + shellQuote(a);
  const std::string appleScript =
      "do shell script " + appleScriptQuote(command) + " with administrator privileges";

  // A group of its own: at the time limit the runner and whatever it started
  // within our reach are killed together. The script itself runs as root,
  // out of our reach, and may go on (kAdminRunTimedOut says so).
  SpawnRequest request;
  request.path = options_.osascriptPath;
  request.args = {"-e", appleScript};
  request.group = ProcessGroup::kOwn;
  RunLimits limits;
  limits.timeLimit = options_.adminScriptLimit;
  limits.outputCap = kMaxRunnerOutput;
  const auto started = runProcess(std::move(request), ToolOutput::kCombined, limits);
  if (!started.ok()) {
    Logf("无法启动 {}：{}", options_.osascriptPath, started.error().text());
    return {"", Error("无法请求管理员授权：系统的授权程序无法启动")};
  }
  const ToolRun& run = *started;
  AdminScriptOutcome out{std::string(TrimSpace(run.output)), Status::Ok()};
  if (run.timedOut) {
    out.status = Error(kAdminRunTimedOut);
    return out;
  }
  if (WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0) return out;
  const AdminFailure failure = DescribeAdminFailure(run.output, runnerFailureText(run));
  out.status =
      failure.canceled ? Error("已取消管理员授权", ErrorKind::kCanceled) : Error(failure.text);
  return out;
}

Status App::installHelper() {
  const AdminScriptOutcome run = runAdminScript(kInstallScript, {std::to_string(::getuid())});
  if (!run.status.ok()) {
    Logf("安装网络组件失败：{} output={}", run.status.error().text(), run.output);
    return run.status.error().wrap("安装网络组件失败：");
  }
  if (waitForHelper()) return Status::Ok();
  return Error("安装已完成，但网络组件未启动，请重启电脑后重试");
}

bool App::waitForHelper() {
  const auto deadline = std::chrono::steady_clock::now() + options_.helperReadyWait;
  for (;;) {
    if (auto ping = helper_.Ping(); ping.ok()) {
      LogLine("网络组件已就绪");
      noteHelper(ping);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(options_.helperReadyPause);
  }
}

Status App::InstallHelper() {
  if (engine_->Running()) (void)Disconnect();
  if (Status st = installHelper(); !st.ok()) return fail(st.error().text());
  return Status::Ok();
}

Status App::UninstallHelper() {
  if (engine_->Running()) (void)Disconnect();
  if (Shell* ctx = context()) {
    auto answer = ctx->AskQuestion(uninstallConfirmation());
    if (!answer.ok()) return fail("无法显示确认提示：" + answer.error().text());
    if (*answer != kUninstallLabel) return fail("已取消卸载");
  }
  const AdminScriptOutcome run = runAdminScript(kUninstallScript, {});
  if (!run.status.ok()) return fail(run.status.error().text());
  LogLine("网络组件已卸载");
  noteHelper(HelperState::kMissing);
  return Status::Ok();
}

}  // namespace korvale
