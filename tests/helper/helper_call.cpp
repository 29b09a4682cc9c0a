// helper-call: sends one request line to a helper socket and prints the answer
// (for scripts). Usage: helper-call SOCKET CMD
// With "start", a test node and settings the core runs without reaching
// anything are added.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/core/link/helper_protocol.h"
#include "tests/support/nodes.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: helper-call SOCKET CMD\n");
    return 2;
  }
  korvale::HelperRequest req;
  // A name the protocol does not have goes out without a command.
  req.Cmd = korvale::HelperCommandNamed(argv[2]);
  if (req.Cmd == korvale::HelperCommand::kStart) {
    korvale::Node n = korvale::testkit::TestNode("script");
    n.SNI = "proxy.test";
    korvale::Settings s = korvale::DefaultSettings();
    s.Mode = "direct";
    s.AdBlock = false;
    req.Node = n;
    req.Settings = s;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  std::string line = korvale::EncodeHelperRequest(req) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  std::fputs(answer.c_str(), stdout);
  return answer.rfind("{\"ok\":true", 0) == 0 ? 0 : 1;
}
