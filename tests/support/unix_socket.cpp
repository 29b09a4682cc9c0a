/*
 * Connects to a Unix stream socket, sends bytes over it and collects the reply. The functions
 * share nothing but the descriptor, which the caller passes from one to the next and finally
 * closes; only a failed connect closes it here.
 */
#include "tests/support/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace korvale::testkit {

using Clock = std::chrono::steady_clock;

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadUntilClose(int fd, std::chrono::milliseconds limit, bool stopAtLine) {
  std::string out;
  auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    // Recomputed on each turn, so a peer that trickles data cannot stretch the limit: with 500 ms
    // and a chunk after 200, the next poll waits at most 300.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (stopAtLine && out.find('\n') != std::string::npos) break;
  }
  // Timeout, close and error all end here with the bytes gathered so far.
  return out;
}

}  // namespace korvale::testkit
