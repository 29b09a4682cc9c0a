// networksetup: a stand-in for the macOS tool of the same name, for Linux
// builds and tests of the helper. It keeps network services with their web,
// secure web and SOCKS proxies, bypass domains, automatic proxy configuration
// (a PAC file's URL) and auto proxy discovery in a JSON state file
// ($KORVALE_NETWORKSETUP_STATE, else /var/lib/korvale-networksetup/state.json)
// and answers in the real tool's output formats.
//
// State file:
//   {"services": [{"name": "Wi-Fi", "enabled": true,
//                  "web": {"enabled": false, "server": "", "port": 0,
//                          "authenticated": false},
//                  "secure": {...}, "socks": {...}, "bypass": ["*.local"],
//                  "autoConfig": {"enabled": false, "url": ""},
//                  "autoDiscovery": false}],
//    "location": "Automatic",
//    "locations": {"Office": [services of that location, as above]},
//    "failures": [{"command": "-setwebproxy", "service": "Wi-Fi"}]}
// A missing file means two services, "Ethernet" and "Wi-Fi", with no proxies,
// in the one location "Automatic". Each Network Location has services of its
// own; "services" are those of the current "location", "locations" holds the
// others' until -switchtolocation brings them back.
// "failures" makes a command fail for a service ("*": any service; "" for
// -listallnetworkservices), with "output" and "exitStatus" if given; one
// with "hangMs" instead makes the command hang that long first (as a tool
// stuck on a busy configuration daemon does), holding no lock. Every
// invocation is appended as a JSON array of its arguments, one a line, to the
// state file's name with ".calls" appended, so tests can see and count what
// was run. The state file itself is written only when a command changes a
// setting, so its change time moves with the settings alone, as the Mac's
// SystemConfiguration preferences file does.
//
// Setting a proxy with the server and port alone leaves its authentication
// as it is; the form with "on"/"off", a user name and a password sets it (the
// password is not kept: on a Mac it goes to the keychain).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

std::string statePath() {
  const char* p = std::getenv("KORVALE_NETWORKSETUP_STATE");
  return (p != nullptr && *p != '\0') ? p : "/var/lib/korvale-networksetup/state.json";
}

ordered_json endpoint() { return {{"enabled", false}, {"server", ""}, {"port", 0}}; }

ordered_json defaultState() {
  ordered_json s;
  s["services"] = ordered_json::array();
  for (const char* name : {"Ethernet", "Wi-Fi"}) {
    s["services"].push_back({{"name", name},
                             {"enabled", true},
                             {"web", endpoint()},
                             {"secure", endpoint()},
                             {"socks", endpoint()},
                             {"bypass", ordered_json::array()}});
  }
  s["failures"] = ordered_json::array();
  return s;
}

void makeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

bool load(const std::string& path, ordered_json& state) {
  std::ifstream in(path);
  if (!in) {
    state = defaultState();
    return true;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  state = ordered_json::parse(ss.str(), nullptr, false);
  if (state.is_discarded() || !state.is_object()) return false;
  if (!state.contains("services")) state["services"] = ordered_json::array();
  if (!state.contains("failures")) state["failures"] = ordered_json::array();
  return true;
}

bool save(const std::string& path, const ordered_json& state) {
  makeParents(path);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump(2);
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

ordered_json* findService(ordered_json& state, const std::string& name) {
  for (auto& s : state["services"]) {
    if (s.value("name", "") == name) return &s;
  }
  return nullptr;
}

int invalidService(const std::string& name) {
  std::cout << name << " is not a recognized network service.\n"
            << "** Error: The parameters were not valid.\n";
  return 4;
}

int invalidParameters() {
  std::cout << "** Error: The parameters were not valid.\n";
  return 4;
}

// An injected failure for this command and service, if any: its exit status.
int injectedFailure(const ordered_json& state, const std::string& command,
                    const std::string& service) {
  for (const auto& f : state["failures"]) {
    if (f.value("command", "") != command || f.contains("hangMs")) continue;
    std::string svc = f.value("service", "*");
    if (svc != "*" && svc != service) continue;
    std::cout << f.value("output", "** Error: Unable to commit changes to network database.")
              << "\n";
    return f.value("exitStatus", 14);
  }
  return 0;
}

const char* kindKey(const std::string& kind) {
  if (kind == "web") return "web";
  if (kind == "secureweb") return "secure";
  if (kind == "socksfirewall") return "socks";
  return nullptr;
}

// "-getwebproxy" -> "web"; "-setsecurewebproxystate" -> "secureweb" (with state=true).
bool proxyCommand(const std::string& cmd, const std::string& verb, std::string& kind, bool& state) {
  std::string prefix = "-" + verb;
  if (cmd.rfind(prefix, 0) != 0) return false;
  std::string rest = cmd.substr(prefix.size());
  state = false;
  if (rest.size() > 10 && rest.compare(rest.size() - 10, 10, "proxystate") == 0) {
    state = true;
    rest = rest.substr(0, rest.size() - 10);
  } else if (rest.size() > 5 && rest.compare(rest.size() - 5, 5, "proxy") == 0) {
    rest = rest.substr(0, rest.size() - 5);
  } else {
    return false;
  }
  if (kindKey(rest) == nullptr) return false;
  kind = rest;
  return true;
}

bool parsePort(const std::string& s, int64_t& port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoll(s);
  return port <= 65535;
}

int run(ordered_json& state, const std::vector<std::string>& args, bool& changed) {
  const std::string& cmd = args[0];
  std::string service = args.size() > 1 ? args[1] : "";

  if (cmd == "-listallnetworkservices") {
    if (int rc = injectedFailure(state, cmd, ""); rc != 0) return rc;
    std::cout << "An asterisk (*) denotes that a network service is disabled.\n";
    for (const auto& s : state["services"]) {
      std::cout << (s.value("enabled", true) ? "" : "*") << s.value("name", "") << "\n";
    }
    return 0;
  }
  if (cmd == "-getcurrentlocation") {
    if (int rc = injectedFailure(state, cmd, ""); rc != 0) return rc;
    std::cout << state.value("location", "Automatic") << "\n";
    return 0;
  }
  if (cmd == "-switchtolocation") {
    if (args.size() != 2) return invalidParameters();
    if (int rc = injectedFailure(state, cmd, ""); rc != 0) return rc;
    const std::string current = state.value("location", "Automatic");
    if (!state.contains("locations")) state["locations"] = ordered_json::object();
    auto& locations = state["locations"];
    if (args[1] != current && !locations.contains(args[1])) {
      std::cout << args[1] << " location not found.\n";
      return 4;
    }
    // The services of the location left are kept, those of the one switched
    // to come back as they were.
    if (args[1] != current) {
      locations[current] = state["services"];
      state["services"] = locations[args[1]];
      locations.erase(args[1]);
      state["location"] = args[1];
      changed = true;
    }
    std::cout << "found it!\n";
    return 0;
  }
  if (args.size() < 2) return invalidParameters();
  if (int rc = injectedFailure(state, cmd, service); rc != 0) return rc;
  ordered_json* svc = findService(state, service);

  std::string kind;
  bool isState = false;
  if (proxyCommand(cmd, "get", kind, isState) && !isState) {
    if (svc == nullptr) return invalidService(service);
    const auto& ep = (*svc)[kindKey(kind)];
    std::cout << "Enabled: " << (ep.value("enabled", false) ? "Yes" : "No") << "\n"
              << "Server: " << ep.value("server", "") << "\n"
              << "Port: " << ep.value("port", 0) << "\n"
              << "Authenticated Proxy Enabled: " << (ep.value("authenticated", false) ? 1 : 0)
              << "\n";
    return 0;
  }
  if (proxyCommand(cmd, "set", kind, isState)) {
    if (svc == nullptr) return invalidService(service);
    auto& ep = (*svc)[kindKey(kind)];
    if (isState) {
      if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) return invalidParameters();
      ep["enabled"] = args[2] == "on";
    } else {
      int64_t port = 0;
      if ((args.size() != 4 && args.size() != 7) || !parsePort(args[3], port)) {
        return invalidParameters();
      }
      if (args.size() == 7) {
        if (args[4] != "on" && args[4] != "off") return invalidParameters();
        ep["authenticated"] = args[4] == "on";
      }
      // Like the real tool, setting a proxy's server also switches it on.
      ep["server"] = args[2];
      ep["port"] = port;
      ep["enabled"] = true;
    }
    changed = true;
    return 0;
  }
  if (cmd == "-getproxybypassdomains") {
    if (svc == nullptr) return invalidService(service);
    const auto& list = (*svc)["bypass"];
    if (!list.is_array() || list.empty()) {
      std::cout << "There aren't any bypass domains set on " << service << ".\n";
      return 0;
    }
    for (const auto& d : list) std::cout << d.get<std::string>() << "\n";
    return 0;
  }
  if (cmd == "-setproxybypassdomains") {
    if (svc == nullptr) return invalidService(service);
    if (args.size() < 3) return invalidParameters();
    ordered_json list = ordered_json::array();
    if (!(args.size() == 3 && args[2] == "Empty")) {
      for (size_t i = 2; i < args.size(); ++i) list.push_back(args[i]);
    }
    (*svc)["bypass"] = list;
    changed = true;
    return 0;
  }
  if (cmd == "-getautoproxyurl") {
    if (svc == nullptr) return invalidService(service);
    const auto pac = svc->value("autoConfig", ordered_json::object());
    const std::string url = pac.value("url", "");
    std::cout << "URL: " << (url.empty() ? "(null)" : url) << "\n"
              << "Enabled: " << (pac.value("enabled", false) ? "Yes" : "No") << "\n";
    return 0;
  }
  if (cmd == "-setautoproxyurl") {
    if (svc == nullptr) return invalidService(service);
    if (args.size() != 3) return invalidParameters();
    // Like the real tool, setting the URL also switches it on.
    (*svc)["autoConfig"] = {{"enabled", true}, {"url", args[2]}};
    changed = true;
    return 0;
  }
  if (cmd == "-setautoproxystate") {
    if (svc == nullptr) return invalidService(service);
    if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) return invalidParameters();
    auto pac = svc->value("autoConfig", ordered_json{{"enabled", false}, {"url", ""}});
    pac["enabled"] = args[2] == "on";
    (*svc)["autoConfig"] = pac;
    changed = true;
    return 0;
  }
  if (cmd == "-getproxyautodiscovery") {
    if (svc == nullptr) return invalidService(service);
    std::cout << "Auto Proxy Discovery: " << (svc->value("autoDiscovery", false) ? "On" : "Off")
              << "\n";
    return 0;
  }
  if (cmd == "-setproxyautodiscovery") {
    if (svc == nullptr) return invalidService(service);
    if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) return invalidParameters();
    (*svc)["autoDiscovery"] = args[2] == "on";
    changed = true;
    return 0;
  }
  std::cout << "Error: unknown command " << cmd << "\n";
  return 1;
}

}  // namespace

// Sleeps as long as an injected "hangMs" for this command and service says,
// read before the lock is taken so that other invocations go on meanwhile.
void hangIfTold(const std::string& path, const std::vector<std::string>& args) {
  ordered_json state;
  if (!load(path, state)) return;
  const std::string service = args.size() > 1 ? args[1] : "";
  for (const auto& f : state["failures"]) {
    if (f.value("command", "") != args[0] || !f.contains("hangMs")) continue;
    std::string svc = f.value("service", "*");
    if (svc != "*" && svc != service) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(f.value("hangMs", 0)));
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cout << "Usage: networksetup -listallnetworkservices | -get...proxy SERVICE | ...\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string path = statePath();
  makeParents(path);
  hangIfTold(path, args);
  // One invocation at a time changes the state file.
  std::string lockPath = path + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);

  ordered_json state;
  if (!load(path, state)) {
    std::cout << "** Error: the stand-in's state file is not valid JSON: " << path << "\n";
    return 1;
  }
  bool changed = false;
  int rc = 0;
  try {
    rc = run(state, args, changed);
  } catch (const std::exception& e) {
    std::cout << "** Error: " << e.what() << "\n";
    rc = 1;
  }
  std::ofstream(path + ".calls", std::ios::app) << ordered_json(args).dump() << "\n";
  std::cout.flush();
  if (changed && !save(path, state)) {
    std::cerr << "cannot save " << path << "\n";
    return 1;
  }
  return rc;
}
