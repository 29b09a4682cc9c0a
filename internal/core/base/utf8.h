// UTF-8 validation and repair: every byte that does not start a valid UTF-8
// sequence becomes U+FFFD (one replacement character per such byte).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvale {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF are
// invalid). REQUIRES: i < s.size().
size_t ValidUTF8SequenceAt(std::string_view s, size_t i);

bool IsValidUTF8(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD (EF BF BD).
std::string SanitizeUTF8(std::string_view s);

}  // namespace korvale
