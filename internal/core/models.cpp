#include "internal/core/models.h"

namespace korvale {

std::string itoa(int64_t n) { return std::to_string(n); }

std::string Node::ID() const { return Server + "|" + itoa(Port) + "|" + Name; }

std::string Node::Address() const {
  // A bare IPv6 address needs brackets before ":port" to be dialable.
  if (Server.find(':') != std::string::npos && Server.front() != '[') {
    return "[" + Server + "]:" + itoa(Port);
  }
  return Server + ":" + itoa(Port);
}

int64_t TrafficInfo::Used() const {
  if (Upload + Download > 0) return Upload + Download;
  return TotalUp + TotalDown;
}

Settings DefaultSettings() { return Settings{}; }

State NewState() { return State{}; }

}  // namespace korvale
