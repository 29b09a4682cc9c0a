// The controller's internals that its tests drive directly: the status
// machine and the engine's reports, without a real run behind them, and the
// engine itself.
#pragma once

#include <string>

#include "app/app.h"

namespace korvale {

class AppTestPeer {
 public:
  explicit AppTestPeer(App& app) : app_(app) {}

  // `status` by its page name ("connected", ...).
  void setStatus(const std::string& status, const std::string& errText) {
    app_.setStatus(Named(status), errText);
  }
  Error fail(const std::string& text) { return app_.fail(text); }
  void onEngineStatus(bool running, const std::string& message) {
    app_.onEngineStatus(running, message);
  }
  void onTraffic(const LiveTraffic& sample) { app_.onTraffic(sample); }
  Status reconnect() { return app_.reconnect(); }
  Engine& engine() { return *app_.engine_; }

  static ConnectionStatus Named(const std::string& status) {
    for (ConnectionStatus s : {ConnectionStatus::kDisconnected, ConnectionStatus::kConnecting,
                               ConnectionStatus::kConnected, ConnectionStatus::kError}) {
      if (ConnectionStatusName(s) == status) return s;
    }
    return ConnectionStatus::kDisconnected;
  }

 private:
  App& app_;
};

}  // namespace korvale
