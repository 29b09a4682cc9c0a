// What a TUN core leaves in the system's routing, and the helper's own guards
// around it: a block of all traffic while one TUN core replaces another, the
// routing the core's own rules lack, and the removal of everything a core
// that ended without cleaning up (SIGKILL, a crash) left behind.
//
// Each function runs the platform's routing or packet-filter tool and waits
// for it (at most the layout's tool limit per run). Callers hold the
// operation lock, so the helper changes the routing from one thread at a time.
// The platform files (tun_guard_linux.cpp, tun_guard_darwin.cpp) say what is
// touched.
#pragma once

#include "internal/core/base/result.h"
#include "internal/helper/layout.h"

namespace korvale::helper {

// Drops every packet that would leave through an interface other than
// loopback, until LiftTrafficBlock or RemoveTunLeftovers(kAll). Loopback
// stays open: the next core's Clash API must answer meanwhile.
Status BlockTraffic(const HelperLayout& l);
void LiftTrafficBlock(const HelperLayout& l);
// Whether a block may be in place: its rules file in the data directory stays
// from BlockTraffic until LiftTrafficBlock, also across a crash.
bool TrafficBlockMayBeHeld(const HelperLayout& l);

// Before a TUN core starts: routing the core's own rules miss.
void PrepareTunRouting(const HelperLayout& l);

// Whether the running TUN core's routes and rules are all in place, so that
// lifting the block lets no packet past the tunnel. Polls until `limit`.
bool WaitTunRoutes(const HelperLayout& l, Millis limit);

enum class TrafficBlock { kKeep, kRemove };
// Removes the routes and rules a TUN core installs, and the helper's own
// (the block too with kRemove). Nothing of another program is touched.
// Logs what it removed; failures are logged, never returned: there is
// nothing a caller could do but go on.
void RemoveTunLeftovers(const HelperLayout& l, TrafficBlock block);

}  // namespace korvale::helper
