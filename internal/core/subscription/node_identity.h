// The identities of the nodes kept so far in a list (Node::Key()), for
// dropping later duplicates while the list is read: the readers of link
// lists and of Clash YAML test each node as they make it, while it is still
// in cache, rather than in a second walk over tens of thousands of nodes.
// Not thread-safe; one per list being read.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/model/models.h"

namespace korvale {

// The identities (Node::ID: server "|" port "|" name) of the nodes kept so
// far in a list, for dropping later duplicates. The identity text is built
// only for the node being tested (into a reused buffer) and, when the hashes
// agree, for the earlier node it is compared with: no allocation per node,
// which matters for lists of tens of thousands.
//
// The open-addressing table is split by how often each part is read: one
// tag byte per slot (seven bits of the hash), probed for every node and
// small enough to stay in cache mostly, and the node's place per slot, read
// only when a tag agrees. A new identity, the common case, thus reads only
// the tags.
class NodeIdentitySet {
 public:
  // `nodes` is the list the kept nodes are in: the n-th identity added is
  // that of nodes[n]. `expected` is how many will likely be added; the table
  // grows beyond it.
  NodeIdentitySet(const std::vector<Node>& nodes, size_t expected) : nodes_(nodes) {
    Reserve(expected);
  }

  // Sizes the table for `expected` identities in all; before any is added.
  void Reserve(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    Resize(capacity);
    hashes_.reserve(expected);
  }

  // True when no earlier node has the identity of `node`; its identity is
  // then remembered as that of the next kept node, nodes[size()].
  bool AddIfNew(const Node& node) {
    WriteIdentity(node, id_);
    const size_t h = hasher_(std::string_view(id_));
    const uint8_t tag = TagOf(h);
    size_t slot = h & mask_;
    for (; tags_[slot] != kEmpty; slot = (slot + 1) & mask_) {
      if (tags_[slot] != tag || hashes_[places_[slot]] != h) continue;
      WriteIdentity(nodes_[places_[slot]], other_);
      if (other_ == id_) return false;
    }
    tags_[slot] = tag;
    places_[slot] = static_cast<uint32_t>(hashes_.size());
    hashes_.push_back(h);
    if (hashes_.size() * 2 > tags_.size()) Grow();
    return true;
  }

  size_t size() const { return hashes_.size(); }

 private:
  static constexpr uint8_t kEmpty = 0;
  // Never kEmpty: the high bit is set.
  static uint8_t TagOf(size_t hash) { return static_cast<uint8_t>(0x80 | (hash >> 57)); }

  // Node::Key() into `out`, reusing its buffer.
  static void WriteIdentity(const Node& n, std::string& out) {
    char port[24];
    const auto [portEnd, ec] = std::to_chars(port, port + sizeof port, n.Port);
    const size_t portLength = static_cast<size_t>(portEnd - port);
    // Sized once and filled by copying, rather than appended piece by piece.
    out.resize(n.Server.size() + portLength + n.Name.size() + 2);
    char* d = out.data();
    d = std::copy(n.Server.begin(), n.Server.end(), d);
    *d++ = '|';
    d = std::copy(port, portEnd, d);
    *d++ = '|';
    std::copy(n.Name.begin(), n.Name.end(), d);
  }

  void Resize(size_t capacity) {
    tags_.assign(capacity, kEmpty);
    places_.resize(capacity);
    mask_ = capacity - 1;
  }

  // Doubles the table, keeping it at most half full; the remembered hashes
  // put every identity in its new slot.
  void Grow() {
    Resize(tags_.size() * 2);
    for (size_t place = 0; place < hashes_.size(); ++place) {
      size_t slot = hashes_[place] & mask_;
      while (tags_[slot] != kEmpty) slot = (slot + 1) & mask_;
      tags_[slot] = TagOf(hashes_[place]);
      places_[slot] = static_cast<uint32_t>(place);
    }
  }

  const std::vector<Node>& nodes_;
  std::vector<uint8_t> tags_;
  // Places in `nodes_`; a list of more than 2^32 nodes (terabytes) cannot
  // occur.
  std::vector<uint32_t> places_;
  size_t mask_ = 0;
  std::vector<size_t> hashes_;  // by place
  std::string id_, other_;      // scratch, reused for every node
  std::hash<std::string_view> hasher_;
};

}  // namespace korvale
