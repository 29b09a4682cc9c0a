// Keeps the daemon's resident memory small: it serves many short connections
// on threads of their own, and one allocation arena per thread would grow its
// footprint several times over for no gain.
#pragma once

namespace korvale::helper {

// Call first thing in main, before any thread starts.
void LimitAllocatorArenas();

}  // namespace korvale::helper
