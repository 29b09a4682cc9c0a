#include "app/shell/hidden_events.h"

#include <utility>

namespace korvale {
namespace {

bool waits(std::string_view name) { return name == "traffic"; }

}  // namespace

bool HiddenEvents::Hold(std::string_view name, std::string& script) {
  if (!waits(name)) return false;
  std::lock_guard lock(mu_);
  if (!hidden_) return false;
  held_ = std::move(script);
  return true;
}

bool HiddenEvents::HoldLate(std::string_view name, std::string& script) {
  if (!waits(name)) return false;
  std::lock_guard lock(mu_);
  if (!hidden_) return false;
  // A posted event is older than one held directly after the window went.
  if (held_.empty()) held_ = std::move(script);
  return true;
}

std::string HiddenEvents::SetHidden(bool hidden) {
  std::lock_guard lock(mu_);
  hidden_ = hidden;
  return hidden ? std::string() : std::exchange(held_, std::string());
}

}  // namespace korvale
