#include "app/app.h"

namespace korvale {

std::string DefaultOsascriptPath() { return "/usr/bin/osascript"; }

}  // namespace korvale
