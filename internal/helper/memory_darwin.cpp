#include "internal/helper/memory.h"

namespace korvale::helper {

// The macOS allocator uses magazines per core, not per thread: nothing to do.
void LimitAllocatorArenas() {}

}  // namespace korvale::helper
