#include "internal/helper/layout.h"

namespace korvale::helper {

HelperLayout DefaultLayout() { return HelperLayout{}; }

}  // namespace korvale::helper
