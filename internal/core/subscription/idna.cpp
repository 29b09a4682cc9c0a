#include "internal/core/subscription/idna.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace korvale {

std::optional<std::string> HostToASCII(std::string_view host) {
  // ASCII names and addresses (bracketed IPv6 included) need no processing;
  // returning them as they are keeps what the user typed in logs and errors.
  if (std::all_of(host.begin(), host.end(), [](char c) { return (c & 0x80) == 0; })) {
    return std::string(host);
  }
  // UTS #46 nontransitional processing maps what keyboards produce onto the
  // name the user means before encoding: upper case, full-width letters and
  // the ideographic full stops all become their plain forms.
  const std::string text(host);
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace korvale
