#include "app/link_text.h"

#include <cctype>
#include <optional>

#include "internal/core/base/text_util.h"

namespace korvale {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct LinkParts {
  std::string host;      // without port and brackets
  size_t tailStart = 0;  // where the path (and query) begin; link.size() when none
};

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Splits a link the way a URL parser does, as far as a log line needs it;
// nullopt when the text is not a URL at all (control characters, a colon
// first, a bad port, bad brackets or escapes in the host).
std::optional<LinkParts> splitLink(std::string_view link) {
  for (char c : link) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The scheme: letters first, then letters, digits, "+", "-", "."; up to ":".
  size_t afterScheme = 0;
  for (size_t i = 0; i < link.size(); ++i) {
    const char c = link[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      afterScheme = i + 1;
    }
    break;
  }
  LinkParts parts;
  std::string_view rest = link.substr(afterScheme);
  if (rest.substr(0, 2) != "//" || rest.substr(0, 3) == "///") {
    parts.tailStart = afterScheme;
    return parts;  // no authority, so no host
  }
  const size_t authStart = afterScheme + 2;
  size_t authEnd = link.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = link.size();
  parts.tailStart = authEnd;
  std::string_view authority = link.substr(authStart, authEnd - authStart);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);  // user info may carry a password
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (!isDigit(c)) return std::nullopt;
  }
  if (!validEscapes(host)) return std::nullopt;
  parts.host = std::string(host);
  return parts;
}

}  // namespace

std::string linkHostForLog(std::string_view link) {
  auto parts = splitLink(link);
  return parts ? parts->host : "unknown";
}

std::string linkHost(std::string_view link) {
  auto parts = splitLink(link);
  return parts ? parts->host : "";
}

std::string redactLink(std::string text, std::string_view link) {
  auto cut = [&text](std::string_view secret) {
    if (secret.size() < 2) return;  // "" or "/": nothing secret
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "…");
    }
  };
  cut(link);
  if (auto parts = splitLink(link)) {
    cut(link.substr(parts->tailStart));
  } else {
    // Not a URL: whatever follows the first "/" or "?" may still be a token.
    if (size_t p = link.find_first_of("/?"); p != std::string_view::npos) cut(link.substr(p));
  }
  return text;
}

}  // namespace korvale
