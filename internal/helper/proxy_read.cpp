// Reading the network services and their proxy settings.
#include <algorithm>
#include <cctype>

#include "internal/core/base/log.h"
#include "internal/core/base/text_util.h"
#include "internal/helper/proxy.h"
#include "internal/helper/proxy_run.h"

namespace korvale::helper {

namespace {

using Clock = std::chrono::steady_clock;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// "Key: value" lines, trimmed; lines without ":" are left out.
std::vector<std::pair<std::string, std::string>> keyValues(std::string_view out) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& line : splitLines(out)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    pairs.emplace_back(std::string(TrimSpace(std::string_view(line).substr(0, colon))),
                       std::string(TrimSpace(std::string_view(line).substr(colon + 1))));
  }
  return pairs;
}

int64_t decimalOrZero(const std::string& value) {
  if (value.empty()) return 0;
  size_t i = (value[0] == '-' || value[0] == '+') ? 1 : 0;
  if (i == value.size()) return 0;
  for (size_t k = i; k < value.size(); ++k) {
    if (value[k] < '0' || value[k] > '9') return 0;
  }
  try {
    return std::stoll(value);
  } catch (...) {
    return 0;
  }
}

std::string commandText(const std::vector<std::string>& args) {
  std::string command = "networksetup";
  for (const auto& a : args) command += " " + a;
  return command;
}

// A read's output, or why there is none.
Result<std::string> readRun(const ProxyTool& t, const std::vector<std::string>& args) {
  auto run = runNetworksetup(t, args, ToolOutput::kStdout);
  if (!run.ok()) return run.error();
  if (!run->succeeded()) return Error(commandText(args) + "：" + run->failureText());
  return std::move(run->output);
}

}  // namespace

Result<ToolRun> runNetworksetup(const ProxyTool& t, const std::vector<std::string>& args,
                                ToolOutput which) {
  auto limit = t.toolLimit;
  if (t.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      return Error(commandText(args) + " 未运行：已到时限，稍后重试");
    }
    limit = std::min(limit, left);
  }
  SpawnRequest request;
  request.path = t.networksetup;
  request.args = args;
  request.group = ProcessGroup::kOwn;
  auto run = runProcess(request, which, RunLimits{.timeLimit = limit});
  if (run.ok() && run->timedOut) {
    std::string text = fmt::format("{} 超过 {:g} 秒未结束，已终止", commandText(args),
                                   static_cast<double>(limit.count()) / 1000.0);
    Logf("工具超时：{}", text);
    return Error(text);
  }
  return run;
}

std::optional<std::string> runSet(const ProxyTool& t, const std::string& service,
                                  const std::vector<std::string>& args) {
  auto run = runNetworksetup(t, args, ToolOutput::kCombined);
  if (!run.ok()) return service + kFullColon + run.error().text();
  if (!run->succeeded()) return service + kFullColon + run->failureText();
  return std::nullopt;
}

std::string joinTexts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "；";
    out += p;
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    lines.push_back(std::string(TrimSpace(s.substr(start, nl - start))));
    start = nl + 1;
  }
  return lines;
}

namespace {

// The listed names; with `disabledToo`, also those the tool marks with "*"
// (switched off), without the mark.
std::vector<std::string> serviceNames(std::string_view out, bool disabledToo) {
  std::vector<std::string> names;
  for (auto& line : splitLines(out)) {
    if (line.empty()) continue;
    if (line.find("asterisk") != std::string::npos) continue;
    if (line[0] == '*') {
      std::string name(TrimSpace(std::string_view(line).substr(1)));
      if (disabledToo && !name.empty()) names.push_back(name);
      continue;
    }
    if (line.rfind("An ", 0) == 0) continue;
    names.push_back(line);
  }
  return names;
}

Result<std::vector<std::string>> listNames(const ProxyTool& t, bool disabledToo) {
  auto run = runNetworksetup(t, {"-listallnetworkservices"}, ToolOutput::kStdout);
  if (!run.ok()) return Error("读取网络服务失败：" + run.error().text());
  if (!run->succeeded()) return Error("读取网络服务失败：" + exitText(run->waitStatus));
  auto names = serviceNames(run->output, disabledToo);
  if (names.empty()) return Error("没有可用的网络服务");
  return names;
}

}  // namespace

std::vector<std::string> parseServiceList(std::string_view out) {
  return serviceNames(out, /*disabledToo=*/false);
}

std::vector<std::string> parseAllServices(std::string_view out) {
  return serviceNames(out, /*disabledToo=*/true);
}

Result<std::vector<std::string>> listServices(const ProxyTool& t) { return listNames(t, false); }

Result<std::vector<std::string>> listAllServices(const ProxyTool& t) { return listNames(t, true); }

proxyEndpoint parseEndpoint(std::string_view out) {
  proxyEndpoint e;
  for (const auto& [key, value] : keyValues(out)) {
    if (key == "Enabled") {
      e.Enabled = equalsIgnoreCase(value, "Yes");
    } else if (key == "Server") {
      e.Server = value;
    } else if (key == "Port") {
      e.Port = decimalOrZero(value);
    } else if (key == "Authenticated Proxy Enabled") {
      e.Authenticated = decimalOrZero(value) != 0;
    }
  }
  return e;
}

proxyAutoConfig parseAutoConfig(std::string_view out) {
  proxyAutoConfig a;
  for (const auto& [key, value] : keyValues(out)) {
    if (key == "URL") {
      // The tool prints "(null)" for a service that never had one.
      a.URL = value == "(null)" ? "" : value;
    } else if (key == "Enabled") {
      a.Enabled = equalsIgnoreCase(value, "Yes");
    }
  }
  return a;
}

std::optional<bool> parseAutoDiscovery(std::string_view out) {
  std::optional<bool> on;
  for (const auto& [key, value] : keyValues(out)) {
    if (key == "Auto Proxy Discovery") on = equalsIgnoreCase(value, "On");
  }
  return on;
}

std::vector<std::string> parseBypass(std::string_view out) {
  std::string all(TrimSpace(out));
  if (all.empty() || all.find("aren't any bypass domains") != std::string::npos) return {};
  std::vector<std::string> entries;
  for (auto& line : splitLines(all)) {
    if (!line.empty()) entries.push_back(line);
  }
  return entries;
}

std::string readLocation(const ProxyTool& t) {
  auto out = readRun(t, {"-getcurrentlocation"});
  return out.ok() ? std::string(TrimSpace(*out)) : std::string();
}

proxyEndpoint readEndpoint(const ProxyTool& t, std::string_view kind, const std::string& service) {
  auto out = readRun(t, {"-get" + std::string(kind) + "proxy", service});
  return out.ok() ? parseEndpoint(*out) : proxyEndpoint{};
}

std::pair<std::vector<std::string>, bool> readBypass(const ProxyTool& t,
                                                     const std::string& service) {
  auto out = readRun(t, {"-getproxybypassdomains", service});
  if (!out.ok()) return {{}, false};
  return {parseBypass(*out), true};
}

namespace {

// The six reads of one service, in order. `strict` stops at the first proxy
// read that fails and returns its error: what a restore writes depends on
// them. A bypass list or automatic setting that cannot be read is left
// unknown either way.
Result<proxyService> readService(const ProxyTool& t, const std::string& service, bool strict) {
  proxyService s;
  s.Service = service;
  auto bypass = readRun(t, {"-getproxybypassdomains", service});
  s.BypassKnown = bypass.ok();
  if (bypass.ok()) s.Bypass = parseBypass(*bypass);
  struct Kind {
    const char* flag;
    proxyEndpoint& into;
  };
  for (const Kind& k : {Kind{"-getwebproxy", s.Web}, Kind{"-getsecurewebproxy", s.Secure},
                        Kind{"-getsocksfirewallproxy", s.Socks}}) {
    auto out = readRun(t, {k.flag, service});
    if (!out.ok() && strict) return out.error();
    if (out.ok()) k.into = parseEndpoint(*out);
  }
  auto pac = readRun(t, {"-getautoproxyurl", service});
  if (pac.ok()) s.AutoConfig = parseAutoConfig(*pac);
  auto discovery = readRun(t, {"-getproxyautodiscovery", service});
  if (discovery.ok()) s.AutoDiscovery = parseAutoDiscovery(*discovery);
  return s;
}

}  // namespace

proxyService snapshotService(const ProxyTool& t, const std::string& service) {
  return *readService(t, service, /*strict=*/false);
}

Result<proxyService> readServiceNow(const ProxyTool& t, const std::string& service) {
  return readService(t, service, /*strict=*/true);
}

}  // namespace korvale::helper
