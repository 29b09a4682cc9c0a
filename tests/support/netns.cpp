#include "tests/support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/core/base/stop_token.h"
#include "tests/support/process.h"

namespace korvale::testkit {

namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Status loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Error(errnoText("socket"));
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  Status st;
  if (::ioctl(s, SIOCGIFFLAGS, &req) != 0) {
    st = Error(errnoText("SIOCGIFFLAGS lo"));
  } else {
    req.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &req) != 0) st = Error(errnoText("SIOCSIFFLAGS lo"));
  }
  ::close(s);
  return st;
}

}  // namespace

Result<NetNamespace> NetNamespace::Create() {
  // unshare() moves only the calling thread, so a short-lived thread makes the
  // namespace and hands over a descriptor that keeps it alive.
  int fd = -1;
  Status st;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      st = Error(errnoText("unshare(CLONE_NEWNET) (tests must run as root)"));
      return;
    }
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      st = Error(errnoText("open /proc/thread-self/ns/net"));
      return;
    }
    st = loopbackUp();
  }).join();
  NetNamespace ns;
  ns.fd_ = fd;
  if (!st.ok()) return st.error();
  return ns;
}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) ::close(fd_);
}

NetNamespace::NetNamespace(NetNamespace&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

NetNamespace& NetNamespace::operator=(NetNamespace&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::string NetNamespace::path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

Status NetNamespace::Run(const std::function<void()>& fn) const {
  Status st;
  std::thread([&] {
    if (::setns(fd_, CLONE_NEWNET) != 0) {
      st = Error(errnoText("setns"));
      return;
    }
    fn();
  }).join();
  return st;
}

JoiningThread NetNamespace::Spawn(std::function<void(StopToken)> fn) const {
  int fd = fd_;
  return JoiningThread([fd, fn = std::move(fn)](StopToken stop) {
    if (::setns(fd, CLONE_NEWNET) != 0) return;  // fn never runs; its waits time out
    fn(stop);
  });
}

Status NetNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv, this, std::chrono::seconds(10));
  if (!r.ok()) return r.error();
  if (r->exitCode != 0) return Error(JoinArgs(argv) + ": " + r->err + r->out);
  return Status::Ok();
}

Result<TestHost> TestHost::Create() {
  auto client = NetNamespace::Create();
  if (!client.ok()) return client.error();
  auto host = NetNamespace::Create();
  if (!host.ok()) return host.error();
  TestHost t{std::move(client).value(), std::move(host).value()};
  // The veth pair is made inside the client namespace with its peer placed
  // straight into the host namespace, so the names never meet another test's.
  const std::vector<std::vector<std::string>> clientSteps = {
      {"link", "add", "kc0", "type", "veth", "peer", "name", "kh0", "netns", t.host.path()},
      {"addr", "add", std::string(kClientAddr) + "/30", "dev", "kc0"},
      {"link", "set", "kc0", "up"}};
  const std::vector<std::vector<std::string>> hostSteps = {
      {"addr", "add", std::string(kHostAddr) + "/30", "dev", "kh0"},
      {"addr", "add", std::string(kTargetAddr) + "/32", "dev", "lo"},
      {"link", "set", "kh0", "up"}};
  for (const auto& step : clientSteps) {
    if (Status st = t.client.Ip(step); !st.ok()) return st.error();
  }
  for (const auto& step : hostSteps) {
    if (Status st = t.host.Ip(step); !st.ok()) return st.error();
  }
  return t;
}

}  // namespace korvale::testkit
