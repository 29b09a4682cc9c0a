#include "internal/core/launchagent/launch_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/core/base/process.h"
#include "internal/core/base/utf8.h"
#include "internal/core/store/store.h"

namespace korvale {
namespace {

// The Char production of XML 1.0 (tab, LF and CR are handled before).
bool xmlAllows(char32_t c) {
  return (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::string errnoText(int err) { return std::strerror(err); }

// Runs `argv` with standard streams on /dev/null and waits for it; the exit
// status does not matter to the caller.
void runAndWait(const std::vector<std::string>& argv) {
  (void)runTool(argv[0], {argv.begin() + 1, argv.end()}, ToolOutput::kNone);
}

// Whether launchctl reports `target` running as this process ("pid = N").
bool jobIsThisProcess(const std::string& launchctl, const std::string& target) {
  RunLimits limits;
  limits.timeLimit = std::chrono::seconds(5);
  auto run = runTool(launchctl, {"print", target}, ToolOutput::kStdout, limits);
  return run.ok() && run->succeeded() && JobPidFromPrint(run->output) == ::getpid();
}

Result<std::string> homeDirectory(const LaunchAgentEnv& env) {
  if (!env.homeDir.empty()) return env.homeDir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Error("无法确定用户主目录：HOME 未设置");
  return std::string(home);
}

Status enableAgent(const std::string& home, const LaunchAgentEnv& env) {
  std::string exe = env.executablePath;
  if (exe.empty()) {
    auto found = RunningExecutablePath();
    if (!found.ok()) return found.error();
    exe = *found;
  }
  // Opened straight from a download, macOS runs the application from a
  // random read-only copy that is gone after the next restart.
  if (IsTranslocatedPath(exe)) {
    return Error("请先把云梭移到“应用程序”文件夹并从那里打开，再开启登录时启动");
  }
  const std::filesystem::path dir = std::filesystem::path(home) / "Library" / "LaunchAgents";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    // Parents one by one; each directory made here gets 0755 whatever the umask.
    std::filesystem::path step;
    for (const auto& part : dir) {
      step /= part;
      if (::mkdir(step.c_str(), 0755) == 0) {
        ::chmod(step.c_str(), 0755);
      } else if (errno != EEXIST) {
        return Error("无法创建目录 " + step.string() + "：" + errnoText(errno));
      }
    }
  }
  const std::string path = LaunchAgentPath(home);
  Status st = WriteFileAtomically(path, LaunchAgentPlist(exe), 0644);
  if (!st.ok()) return st;
  // An earlier file may have had another mode; the agent file is always 0644.
  if (::chmod(path.c_str(), 0644) != 0) {
    return Error("无法设置文件权限 " + path + "：" + errnoText(errno));
  }
  return Status::Ok();
}

Status disableAgent(const std::string& home, const LaunchAgentEnv& env) {
  const std::string launchctl =
      env.launchctlPath.empty() ? DefaultLaunchctlPath() : env.launchctlPath;
  const std::string target =
      "gui/" + std::to_string(::getuid()) + "/" + std::string(kLaunchAgentLabel);
  // Booting out the job would SIGTERM this very process when the agent
  // started it; removing the file is enough then (the job ends with the
  // session). Otherwise it fails harmlessly when the agent is not loaded.
  if (!jobIsThisProcess(launchctl, target)) runAndWait({launchctl, "bootout", target});
  const std::string path = LaunchAgentPath(home);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error("无法删除 " + path + "：" + errnoText(errno));
  }
  return Status::Ok();
}

}  // namespace

std::optional<pid_t> JobPidFromPrint(std::string_view text) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (!line.starts_with("pid = ")) continue;
    line.remove_prefix(6);
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && ptr == line.data() + line.size() && pid > 0) return pid;
    return std::nullopt;
  }
  return std::nullopt;
}

bool IsTranslocatedPath(std::string_view path) {
  return path.find("/AppTranslocation/") != std::string_view::npos;
}

std::string EscapeXMLText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&#34;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      case '\t':
        out += "&#x9;";
        ++i;
        continue;
      case '\n':
        out += "&#xA;";
        ++i;
        continue;
      case '\r':
        out += "&#xD;";
        ++i;
        continue;
      default:
        break;
    }
    const size_t len = ValidUTF8SequenceAt(s, i);
    if (len == 0) {  // one replacement per byte that starts no valid sequence
      out += kReplacement;
      ++i;
      continue;
    }
    if (xmlAllows(DecodeUTF8At(s, i, len))) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += len;
  }
  return out;
}

std::string LaunchAgentPlist(std::string_view executable) {
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\">\n";
  p += "<dict>\n";
  p += "\t<key>Label</key>\n";
  p += "\t<string>" + std::string(kLaunchAgentLabel) + "</string>\n";
  p += "\t<key>ProgramArguments</key>\n";
  p += "\t<array>\n";
  p += "\t\t<string>" + EscapeXMLText(executable) + "</string>\n";
  p += "\t</array>\n";
  p += "\t<key>RunAtLoad</key>\n";
  p += "\t<true/>\n";
  // Attributes the login item to the application in System Settings.
  p += "\t<key>AssociatedBundleIdentifiers</key>\n";
  p += "\t<string>" + std::string(kAppBundleIdentifier) + "</string>\n";
  p += "\t<key>LimitLoadToSessionType</key>\n";
  p += "\t<string>Aqua</string>\n";
  p += "</dict>\n";
  p += "</plist>\n";
  return p;
}

std::string LaunchAgentPath(const std::string& homeDir) {
  return (std::filesystem::path(homeDir) / "Library" / "LaunchAgents" /
          (std::string(kLaunchAgentLabel) + ".plist"))
      .string();
}

Status SetAutoStart(bool enable) { return SetAutoStart(enable, LaunchAgentEnv{}); }

Status SetAutoStart(bool enable, const LaunchAgentEnv& env) {
  auto home = homeDirectory(env);
  if (!home.ok()) return home.error();
  return enable ? enableAgent(*home, env) : disableAgent(*home, env);
}

}  // namespace korvale
