// An HTTPS site on a test host that answers every request with 204 and an
// empty body, as a delay test address does, counting the requests.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/core/base/result.h"
#include "internal/core/base/stop_token.h"

namespace httplib {
class SSLServer;
}

namespace korvale::testkit {

class NetNamespace;
struct TlsKeyPair;

class Https204 {
 public:
  // Serves ip:port inside `ns` with the certificate `keys` (for instance one
  // of MakeTlsKeyPair). Connections stay open after an answer, as a real
  // site keeps them: the core's delay test through Hysteria2 fails when the
  // site closes right after answering (sing-box 1.14.1).
  static Result<std::unique_ptr<Https204>> Start(const NetNamespace& ns, const std::string& ip,
                                                 int port, const TlsKeyPair& keys);
  ~Https204();
  int requests() const { return requests_.load(); }

 private:
  Https204() = default;
  httplib::SSLServer* server_ = nullptr;  // lives on thread_ until stopped
  std::atomic<int> requests_{0};
  JoiningThread thread_;
};

}  // namespace korvale::testkit
