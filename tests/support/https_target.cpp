#include "tests/support/https_target.h"

#include <httplib.h>

#include <future>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/singbox.h"

namespace korvale::testkit {

Result<std::unique_ptr<Https204>> Https204::Start(const NetNamespace& ns, const std::string& ip,
                                                  int port, const TlsKeyPair& keys) {
  std::unique_ptr<Https204> site(new Https204());
  std::promise<httplib::SSLServer*> up;
  auto ready = up.get_future();
  Https204* self = site.get();
  // The server object lives on the thread inside the namespace, so its
  // listening socket is made there.
  site->thread_ = ns.Spawn([&up, keys, ip, port, self](StopToken) {
    httplib::SSLServer server(keys.certPath.c_str(), keys.keyPath.c_str());
    server.Get(".*", [self](const httplib::Request&, httplib::Response& res) {
      ++self->requests_;
      res.status = 204;
    });
    server.set_keep_alive_timeout(1);  // a stop waits for open connections at most this long
    if (!server.bind_to_port(ip, port)) {
      up.set_value(nullptr);
      return;
    }
    up.set_value(&server);
    server.listen_after_bind();
  });
  site->server_ = ready.get();
  if (!site->server_) return Error("the HTTPS site cannot listen on " + ip);
  return site;
}

Https204::~Https204() {
  if (!server_) return;
  // A stop before the accept loop runs would be lost and the join would hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
}

}  // namespace korvale::testkit
