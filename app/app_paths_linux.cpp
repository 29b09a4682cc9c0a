// On Linux osascript is a stand-in of ours (tools/osascript).
#include "app/app.h"

namespace korvale {

std::string DefaultOsascriptPath() { return StandInToolPath("osascript"); }

}  // namespace korvale
