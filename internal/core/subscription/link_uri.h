// Pieces shared by the readers of URI-form share links (scheme "://" user
// "@" host [":" port] [path] ["?" query] ["#" name]): control characters,
// host names and IPv6 literals, the query and the display name. Pure
// functions; any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/model/models.h"

namespace korvale {

// True when `s` holds a byte below 0x20 or 0x7F: such a line is not one link.
bool HasControlCharacter(std::string_view s);

// A registered name: unreserved characters and (valid UTF-8) non-ASCII text.
// Everything else (blanks, quotes, sub-delimiters, ":") is refused rather
// than passed on to the core as a server name.
bool IsAcceptableHostName(std::string_view host);

// The text inside "[...]": an IPv6 address, optionally with a zone written
// "%25zone" (RFC 6874). Returns the address with the zone as "%zone".
std::optional<std::string> ReadIPv6(std::string_view inside);

// text.find("://").
size_t FindSchemeEnd(std::string_view text);

// A link cut into its parts, as written (nothing decoded). The user part is
// everything before the last "@" of the part before "?" and "#", so that a
// user part in base64 may hold "/"; the host and port end at the first "/"
// after it. `hasUser` is false when there is no "@".
struct LinkURI {
  std::string_view user;
  std::string_view hostPort;
  std::string_view query;
  std::string_view fragment;
  bool hasUser = false;
};
// False when the text has no "scheme://" or holds a control character.
bool SplitLinkURI(std::string_view text, LinkURI& out);

// The host of `hostPort` (brackets of an IPv6 literal removed) and the text
// after its port colon, not checked (empty when there is none). False when
// the host is empty or not acceptable.
bool SplitHostPort(std::string_view hostPort, std::string& host, std::string_view& portText);

// Calls `visit(i)` for the position of each byte that shapes a query ("&",
// "=", "%", "+"), in order. Sixteen bytes are tested at a time (the
// compilers' generic vectors): most bytes of a query are none of these, and
// a test and a branch per byte were the larger part of reading a link.
template <typename Visit>
inline void ForEachQueryMark(std::string_view q, Visit visit) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {  // byte k of a lane is bits 8k..
    using Bytes = unsigned char __attribute__((vector_size(16)));
    for (; i + 16 <= q.size(); i += 16) {
      Bytes v;
      std::memcpy(&v, q.data() + i, 16);
      const auto hit = (v == '&') | (v == '=') | (v == '%') | (v == '+');
      uint64_t lanes[2];
      static_assert(sizeof hit == sizeof lanes);
      std::memcpy(lanes, &hit, sizeof lanes);
      for (size_t lane = 0; lane < 2; ++lane) {
        // One bit per marked byte, its lowest.
        for (uint64_t bits = lanes[lane] & 0x0101010101010101ull; bits != 0; bits &= bits - 1) {
          visit(i + lane * 8 + static_cast<size_t>(__builtin_ctzll(bits) >> 3));
        }
      }
    }
  }
  for (; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '&' || c == '=' || c == '%' || c == '+') visit(i);
  }
}

// A link's query, cut into its "&"-separated pairs once (the first 32; a
// link has far fewer), each at its first "=".
class LinkQuery {
 public:
  explicit LinkQuery(std::string_view query);

  // The value of the first pair whose key is exactly `key`, form decoded
  // ("+" is a blank); pairs with malformed escapes are passed over. nullopt
  // when there is none.
  std::optional<std::string> Value(std::string_view key) const;
  // The first of `keys` with a value that is not blank, or "".
  std::string First(std::initializer_list<std::string_view> keys) const;
  // isTrue of the first value of any of `keys`.
  bool IsTrue(std::initializer_list<std::string_view> keys) const;

 private:
  struct Pair {
    std::string_view key, value;
    bool keyEscaped = false, valueEscaped = false;  // hold "%" or "+"
  };
  // The first usable pair with `key`, or null.
  const Pair* Find(std::string_view key) const;
  static constexpr size_t kMaxPairs = 32;
  Pair pairs_[kMaxPairs];
  size_t count_ = 0;
};

// Percent-decodes `s` into `out` ("+" stays "+"); false on a malformed
// escape. A text without escapes, the usual case, is copied as it is.
bool DecodeLinkPart(std::string_view s, std::string& out);

// Sets the node's name from the percent-decoded fragment ("+" stays "+"),
// falling back to its server, ":" and port when it is blank, and its region
// from the name. False when the fragment holds a malformed escape.
bool SetLinkName(std::string_view fragment, Node& node);

}  // namespace korvale
