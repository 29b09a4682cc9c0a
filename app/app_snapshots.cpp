#include "app/app_snapshots.h"

namespace korvale {

std::string_view ConnectionStatusName(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::kConnecting:
      return "connecting";
    case ConnectionStatus::kConnected:
      return "connected";
    case ConnectionStatus::kError:
      return "error";
    case ConnectionStatus::kDisconnected:
      break;
  }
  return "disconnected";
}

}  // namespace korvale
