// The events a hidden window keeps back: only the traffic figures wait, the
// newest of them runs once when the window shows, and a late one posted
// before the window went never replaces a newer one.
#include "app/shell/hidden_events.h"

#include <gtest/gtest.h>

#include <string>

namespace korvale {
namespace {

// Emits `script` as event `name`: what the page gets at once ("" when held).
std::string emit(HiddenEvents& held, const char* name, std::string script) {
  return held.Hold(name, script) ? std::string() : script;
}

TEST(HiddenEventsTest, OnlyTrafficWaitsWhileHidden) {
  HiddenEvents held;
  EXPECT_EQ(emit(held, "traffic", "t1"), "t1");  // shown: everything passes
  EXPECT_EQ(held.SetHidden(true), "");
  for (const char* name : {"status", "subscription", "settings", "latency"}) {
    EXPECT_EQ(emit(held, name, "s"), "s") << name;
  }
  EXPECT_EQ(emit(held, "traffic", "t2"), "");
  EXPECT_EQ(emit(held, "traffic", "t3"), "");
  EXPECT_EQ(held.SetHidden(false), "t3");  // the newest, once
  EXPECT_EQ(held.SetHidden(true), "");
  EXPECT_EQ(held.SetHidden(false), "");
  EXPECT_EQ(emit(held, "traffic", "t4"), "t4");
}

TEST(HiddenEventsTest, APostedEventKeepsANewerOneHeld) {
  HiddenEvents held;
  std::string posted = "old";  // emitted while shown, not yet run
  held.SetHidden(true);
  EXPECT_EQ(emit(held, "traffic", "new"), "");
  EXPECT_TRUE(held.HoldLate("traffic", posted));
  EXPECT_EQ(held.SetHidden(false), "new");

  // Alone, the posted one is what the page gets when the window shows.
  held.SetHidden(true);
  std::string alone = "late";
  EXPECT_TRUE(held.HoldLate("traffic", alone));
  std::string status = "status";
  EXPECT_FALSE(held.HoldLate("status", status));
  EXPECT_EQ(held.SetHidden(false), "late");
  std::string shown = "shown";
  EXPECT_FALSE(held.HoldLate("traffic", shown));
}

}  // namespace
}  // namespace korvale
