// UTF-8 validation, decoding and repair: the one place that reads UTF-8 by
// hand. In repair, every byte that does not start a valid UTF-8 sequence
// becomes U+FFFD (one replacement character per such byte).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvale {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF are
// invalid). REQUIRES: i < s.size().
size_t ValidUTF8SequenceAt(std::string_view s, size_t i);

// The code point of the valid sequence of `len` bytes at s[i], where `len`
// is what ValidUTF8SequenceAt(s, i) returned (not 0).
char32_t DecodeUTF8At(std::string_view s, size_t i, size_t len);

bool IsValidUTF8(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD (EF BF BD).
std::string SanitizeUTF8(std::string_view s);

}  // namespace korvale
