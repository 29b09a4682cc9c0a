// fake-sing-box: a stand-in core that fails on purpose, for the helper's
// failure paths. Started like sing-box ("run", "-c", CONFIG); what it does is
// read from "fake-sing-box.mode" in the directory of argv[0] (the helper's
// "bin"): the first line is the mode, the rest is printed first.
//   exit        print, then exit with status 1 at once
//   noapi       print, then run until signalled, never opening the API
//   401         serve the Clash API port, answering every request 401
//   ok          serve the API: 200 for the configuration's secret, else 401
//   ignoreterm  like ok, but SIGTERM is ignored (only SIGKILL ends it)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Api {
  int port = 19090;
  std::string secret;
};

Api apiFromConfig(const std::string& path) {
  Api api;
  auto j = nlohmann::json::parse(readFile(path), nullptr, false);
  if (j.is_discarded()) return api;
  auto clash = j.value("/experimental/clash_api"_json_pointer, nlohmann::json::object());
  std::string controller = clash.value("external_controller", "127.0.0.1:19090");
  auto colon = controller.rfind(':');
  if (colon != std::string::npos) api.port = std::atoi(controller.c_str() + colon + 1);
  api.secret = clash.value("secret", "");
  return api;
}

[[noreturn]] void serve(const Api& api, bool always401) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(api.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("fake-sing-box: listen");
    std::exit(1);
  }
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    bool authorised = !always401 && !api.secret.empty() &&
                      req.find("Authorization: Bearer " + api.secret + "\r\n") != std::string::npos;
    std::string body = authorised ? "{\"version\":\"fake\"}" : "{\"message\":\"Unauthorized\"}";
    std::string resp =
        std::string("HTTP/1.1 ") + (authorised ? "200 OK" : "401 Unauthorized") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(c, resp.data(), resp.size());
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  auto slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  std::string modeFile = readFile(dir + "/fake-sing-box.mode");
  auto nl = modeFile.find('\n');
  std::string mode = modeFile.substr(0, nl);
  std::string output = nl == std::string::npos ? "" : modeFile.substr(nl + 1);
  std::string config = argc >= 4 ? argv[3] : "config.json";

  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);
  if (mode == "exit") return 1;
  if (mode == "noapi") {
    for (;;) ::pause();
  }
  if (mode == "ignoreterm") std::signal(SIGTERM, SIG_IGN);
  serve(apiFromConfig(config), mode == "401");
}
