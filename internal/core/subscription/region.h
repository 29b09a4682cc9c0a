// The two-letter region code of a node, derived from its display name.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvale {

// The code of the first place-name keyword (Chinese, simplified or
// traditional) found in `name`; otherwise the code of the leftmost match of
// (?:^|[^A-Za-z])(TW|HK|JP|...|UA)\d*(?:[^A-Za-z]|$), with "UK" read as
// "GB"; otherwise "".
std::string regionOf(std::string_view name);

}  // namespace korvale
