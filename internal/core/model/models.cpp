#include "internal/core/model/models.h"

#include <limits>

namespace korvale {

std::string itoa(int64_t n) { return std::to_string(n); }

bool isUTLSFingerprint(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::string Node::ID() const { return Server + "|" + itoa(Port) + "|" + Name; }

std::string Node::Address() const {
  // A bare IPv6 address needs brackets before ":port" to be dialable.
  if (Server.find(':') != std::string::npos && Server.front() != '[') {
    return "[" + Server + "]:" + itoa(Port);
  }
  return Server + ":" + itoa(Port);
}

namespace {

// a + b, held at the 64-bit limits instead of overflowing: quota figures come
// from a subscription's header, which may carry the largest values there are.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return a > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

int64_t TrafficInfo::Used() const {
  if (int64_t quota = addSaturating(Upload, Download); quota > 0) return quota;
  return addSaturating(TotalUp, TotalDown);
}

Settings DefaultSettings() { return Settings{}; }

State NewState() { return State{}; }

}  // namespace korvale
