// A reader of the one YAML sequence a subscription's Clash document is read
// for (its "proxies" list), that hands each item over as a small tree of
// scalars, mappings and sequences. Block and flow style at any nesting, both
// quote styles with their escapes, comments, CRLF line ends, a BOM, anchors,
// aliases and the merge key "<<" are understood. What it cannot read (a tab
// in the indentation, a construct outside the supported set, a malformed
// item) spoils only the item it occurs in: that item is passed over and the
// next one read.
//
// Not supported (the item is passed over): block scalars ("|", ">"), plain
// scalars running over several lines, complex keys ("? "), several
// documents. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace korvale {

class YamlNode;

// One member of a mapping (key and value) or item of a sequence (value
// only), linked to the next.
struct YamlMember {
  std::string_view key;  // empty for sequence items
  const YamlNode* value = nullptr;
  const YamlMember* next = nullptr;
  // Taken over from a mapping merged in with "<<". Its key may repeat one
  // that comes earlier: YamlNode::get resolves which one counts.
  bool merged = false;
  // The key's length and its first and last bytes, case folded: lookups
  // compare this before the key.
  uint32_t digest = 0;
};

// The digest YamlMember::digest holds for `key`.
constexpr uint32_t yamlKeyDigest(std::string_view key) {
  if (key.empty()) return 0;
  auto fold = [](char c) { return static_cast<uint32_t>(static_cast<unsigned char>(c) | 0x20); };
  return static_cast<uint32_t>(key.size()) << 16 | fold(key.front()) << 8 | fold(key.back());
}

// A value of the document. The tree, its texts and the nodes aliases point
// to are valid only during the visit that hands it over.
class YamlNode {
 public:
  enum class Kind : unsigned char { Scalar, Map, List };

  Kind kind() const { return kind_; }
  bool isScalar() const { return kind_ == Kind::Scalar; }
  bool isMap() const { return kind_ == Kind::Map; }
  bool isList() const { return kind_ == Kind::List; }

  // A scalar's text with quotes removed and escapes resolved; "" for a null
  // ("~", "null" or nothing), for a mapping and for a sequence.
  std::string_view text() const { return text_; }

  // The members of a mapping or the items of a sequence, in document order
  // (merged members after the mapping's own); null when there are none.
  const YamlMember* members() const { return first_; }

  // The value of `key` in a mapping, comparing keys without regard to ASCII
  // case. A key the mapping itself repeats counts with its last value; its
  // own keys come before merged ones, and of merged mappings the first that
  // has the key counts. Null when absent or when this is not a mapping.
  const YamlNode* get(std::string_view key) const;
  // get() along a path of keys: find({"ws-opts", "headers", "host"}).
  const YamlNode* find(std::initializer_list<std::string_view> path) const;
  // The text of the scalar at `path`; "" when absent or not a scalar.
  std::string_view textAt(std::initializer_list<std::string_view> path) const;

 private:
  friend class YamlParser;
  Kind kind_ = Kind::Scalar;
  bool kept_ = false;  // lives in the document-wide store of anchored nodes
  std::string_view text_;
  const YamlMember* first_ = nullptr;
};

// Calls `visit` with each item of the sequence that is the value of the
// first key `key` written at the start of a line (indentation allowed), in
// order. Block sequences ("- " lines) and flow sequences ("[...]") are read;
// any other value means no items. An item that cannot be read is passed
// over. Anchors defined before the list and in earlier items can be used.
// `expect`, when given, is told first how many items a block sequence has
// (so that a caller can size its output once); it is not called for a flow
// sequence.
void readYamlList(std::string_view text, std::string_view key,
                  const std::function<void(const YamlNode& item)>& visit,
                  const std::function<void(size_t items)>& expect = {});

}  // namespace korvale
