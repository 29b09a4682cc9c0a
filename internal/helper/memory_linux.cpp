#include <malloc.h>

#include "internal/helper/memory.h"

namespace korvale::helper {

// glibc creates up to 8 arenas per core for threaded programs; the helper's
// threads allocate little, so one shared arena is enough.
void LimitAllocatorArenas() { mallopt(M_ARENA_MAX, 1); }

}  // namespace korvale::helper
