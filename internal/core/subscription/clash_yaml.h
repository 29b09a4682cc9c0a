// The "proxies:" list of a Clash YAML subscription turned into nodes. The
// list is read as YAML (yaml_reader.h); each entry reaches the reader of its
// "type" as a small tree. Adding a type is one reader function and one line
// in the table in clash_yaml.cpp. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/model/models.h"
#include "internal/core/subscription/subscription.h"
#include "internal/core/subscription/yaml_reader.h"

namespace korvale {

// Whether the provider's notice pseudo-nodes (isNoticeName) stay in a list.
enum class ClashNotices { kKeep, kDrop };

// The nodes of the first "proxies:" list, in order and de-duplicated; empty
// when there is no such list or no usable entry. Never fails: an entry that
// cannot be read, or whose node the core could not carry (AdmitNode), is
// skipped and counted in `skipped` (when given) with its reason; the others
// remain. With kDrop the notices are left out too (not counted: they are no
// nodes), the same list as filterNotices of the kept one.
std::vector<Node> parseClashYAML(std::string_view text, SkippedNodes* skipped = nullptr,
                                 ClashNotices notices = ClashNotices::kKeep);

// The words for an entry no node could be read from.
inline constexpr std::string_view kUnreadableEntry = "条目无法读取";

// Fills `node` from one entry of its type, which the caller matched by the
// lower-cased "type"; false when the entry is not usable. `Region` is set by
// the caller afterwards.
using ClashTypeReader = bool (*)(const YamlNode& entry, Node& node);

// What every type shares, from `entry` into `node`: Name (or the fallback
// server:port), Server, Port, SNI ("sni", "servername"), ALPN, AllowInsecure
// ("skip-cert-verify", "allow-insecure", "insecure"), TLS ("tls", on unless
// false), Fingerprint ("client-fingerprint", or "fingerprint" when it names
// a client and not a certificate), and Transport with WSPath, WSHost and
// GRPCService (a network the core lacks kept by its name, for the
// acceptance check), and a certificate pin ("fingerprint" that names no
// client) in Options.PinSHA256. False when the server or the port is unusable.
bool readClashCommon(const YamlNode& entry, Node& node);

// The names of a list option such as "alpn": the items of a sequence, or
// one text cut at "," and "|" (splitALPN); empty pieces are dropped.
std::vector<std::string> clashList(const YamlNode* value);

// The text of a scalar, "" for anything else (absent, mapping, sequence).
std::string_view clashText(const YamlNode* value);

}  // namespace korvale
