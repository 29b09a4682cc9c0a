#include "internal/core/subscription/yaml_reader.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvale {
namespace {

// Nesting deeper than this spoils the item: no real option goes past a few
// levels, and the parser recurses once per level.
constexpr int kMaxDepth = 64;
// Members a mapping may take over through "<<": a proxy entry has a few
// dozen keys, so more can only be a document built to make lookups slow.
constexpr size_t kMaxMergedMembers = 256;

// Stable storage for many small objects, reused from one item to the next:
// after the first few items nothing is allocated any more.
template <class T>
class Arena {
 public:
  T* Make() {
    if (next_ == limit_) NextChunk();
    return next_++;
  }
  void Reset() {
    chunk_ = 0;
    next_ = limit_ = nullptr;
  }

 private:
  static constexpr size_t kChunk = 128;
  void NextChunk() {
    if (next_ != nullptr) ++chunk_;
    if (chunk_ == chunks_.size()) chunks_.push_back(std::make_unique<T[]>(kChunk));
    next_ = chunks_[chunk_].get();
    limit_ = next_ + kChunk;
  }
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t chunk_ = 0;  // the chunk next_ points into
  T* next_ = nullptr;
  T* limit_ = nullptr;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Bytes a plain scalar may end at, in block and in flow context; every
// other byte is passed over with one table lookup.
constexpr std::array<bool, 256> MakeStops(bool flow) {
  std::array<bool, 256> t{};
  t['\n'] = t[':'] = t['#'] = true;
  if (flow) t[','] = t['['] = t[']'] = t['{'] = t['}'] = true;
  return t;
}
constexpr std::array<bool, 256> kBlockStops = MakeStops(/*flow=*/false);
constexpr std::array<bool, 256> kFlowStops = MakeStops(/*flow=*/true);

// The first byte in [p, end) that kFlowStops holds, or end. Sixteen bytes
// are tested at a time (the compilers' generic vectors): the keys and values
// of flow entries are read this way, and a lookup and a branch per byte
// were the larger part of reading a converter's one-line entries.
const char* NextFlowStop(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {  // byte k of a lane is bits 8k..
    using Bytes = unsigned char __attribute__((vector_size(16)));
    while (end - p >= 16) {
      Bytes v;
      std::memcpy(&v, p, 16);
      const auto hit = (v == '\n') | (v == ':') | (v == '#') | (v == ',') | (v == '[') |
                       (v == ']') | (v == '{') | (v == '}');
      uint64_t lanes[2];
      static_assert(sizeof hit == sizeof lanes);
      std::memcpy(lanes, &hit, sizeof lanes);
      if (lanes[0] != 0) return p + (__builtin_ctzll(lanes[0]) >> 3);
      if (lanes[1] != 0) return p + 8 + (__builtin_ctzll(lanes[1]) >> 3);
      p += 16;
    }
  }
  while (p < end && !kFlowStops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

const YamlNode* YamlNode::get(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  const uint32_t digest = yamlKeyDigest(key);
  const YamlNode* found = nullptr;
  // Only a member with the key decides: own keys come first and win; of
  // merged ones (after them) the first counts.
  for (const YamlMember* m = first_; m != nullptr; m = m->next) {
    if (m->digest != digest || !SameKey(m->key, key)) continue;
    if (m->merged) return found != nullptr ? found : m->value;
    found = m->value;
  }
  return found;
}

const YamlNode* YamlNode::find(std::initializer_list<std::string_view> path) const {
  const YamlNode* n = this;
  for (std::string_view key : path) {
    n = n->get(key);
    if (n == nullptr) return nullptr;
  }
  return n;
}

std::string_view YamlNode::textAt(std::initializer_list<std::string_view> path) const {
  const YamlNode* n = find(path);
  return n != nullptr && n->isScalar() ? n->text() : std::string_view();
}

// The parser proper. It reads one item at a time with the cursor p_ bounded
// by end_ (the end of that item's lines), so a fault inside an item can
// never run into the next one. Every reading function returns the node it
// read, or null when the item cannot be read.
class YamlParser {
 public:
  explicit YamlParser(std::string_view text)
      : begin_(text.data()), textEnd_(text.data() + text.size()) {
    // A byte order mark is not content.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") begin_ += 3;
    mergeBudget_ = 65536 + 4 * text.size();
  }

  void ReadList(std::string_view key, const std::function<void(const YamlNode&)>& visit,
                const std::function<void(size_t)>& expect);

 private:
  struct Members {
    YamlNode* node;
    YamlMember* tail = nullptr;
    size_t merged = 0;
  };

  // Cursor.
  bool AtEnd() const { return p_ >= end_; }
  char At(size_t k) const { return p_ + k < end_ ? p_[k] : '\n'; }
  bool AtLineEnd() const { return p_ >= end_ || *p_ == '\n'; }
  int Col() const { return static_cast<int>(p_ - lineStart_); }
  void SkipBlanks() {
    const char* p = p_;
    while (p < end_ && IsBlank(*p)) ++p;
    p_ = p;
  }
  void SkipToLineEnd() {
    const void* nl = std::memchr(p_, '\n', static_cast<size_t>(end_ - p_));
    p_ = nl == nullptr ? end_ : static_cast<const char*>(nl);
  }
  // Blanks and a comment up to the line end; false when something else
  // follows on the line.
  bool LineEnd() {
    SkipBlanks();
    if (p_ < end_ && *p_ == '#') SkipToLineEnd();
    return AtLineEnd();
  }
  bool SeekContent();
  bool FlowSpace() {
    // Mostly there is nothing to pass over, or the one blank after a ","
    // or ":" of a line such as "{name: a, port: 1}".
    if (p_ < end_ && *p_ == ' ') ++p_;
    return (p_<end_&& static_cast<unsigned char>(*p_)> ' ' && *p_ != '#') || FlowSpaceSlow();
  }
  bool FlowSpaceSlow();
  bool IsDashItem() const { return p_ < end_ && *p_ == '-' && (IsBlank(At(1)) || At(1) == '\n'); }

  // Nodes.
  YamlNode* NewNode(YamlNode::Kind kind, std::string_view text = {});
  std::string& NewText();
  void Append(Members& list, std::string_view key, const YamlNode* value, bool merged = false);
  bool Merge(Members& list, const YamlNode* source);
  const YamlNode* Keep(const YamlNode* n);
  std::string_view KeepText(std::string_view t);

  // Block context.
  const YamlNode* Value(int indent, bool inSequence);
  const YamlNode* NextLinesValue(int indent, bool inSequence);
  const YamlNode* NodeHere(bool collectionAllowed);
  const YamlNode* BlockMapping(int indent, std::string_view firstKey, bool plainKey);
  const YamlNode* BlockSequence(int indent);
  // Flow context.
  const YamlNode* FlowNode();
  const YamlNode* FlowCollection();
  // Scalars and properties.
  bool Properties(std::string_view& anchor, bool flow) {
    return p_ >= end_ || (*p_ != '&' && *p_ != '!') || ReadProperties(anchor, flow);
  }
  bool ReadProperties(std::string_view& anchor, bool flow);
  std::string_view Name();
  const YamlNode* Alias();
  bool Quoted(std::string_view& out);
  bool DoubleQuotedSlow(const char* start, std::string_view& out);
  bool SingleQuotedSlow(const char* start, std::string_view& out);
  void FoldLineBreak(std::string& out);
  std::string_view BlockPlain();
  std::string_view FlowPlain();
  const YamlNode* PlainScalar(std::string_view text);
  const YamlNode* Anchored(std::string_view anchor, const YamlNode* n) {
    return n == nullptr || anchor.empty() ? n : KeepAnchored(anchor, n);
  }
  const YamlNode* KeepAnchored(std::string_view anchor, const YamlNode* n);

  // The list.
  const char* ItemEnd(const char* line, int indent) const;
  void ReadBlockItems(int indent, const std::function<void(const YamlNode&)>& visit,
                      const std::function<void(size_t)>& expect);
  void ReadFlowItems(const std::function<void(const YamlNode&)>& visit);
  bool SkipFlowItem();
  void ReadAnchorsBefore(const char* stop, int indent);
  void StartItem(const char* from, const char* lineStart, const char* to);

  const char* begin_;
  const char* textEnd_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  const char* lineStart_ = nullptr;
  int depth_ = 0;
  bool tabbed_ = false;  // the content SeekContent found is indented with a tab

  // The current item's tree, reset for each item.
  Arena<YamlNode> nodes_;
  Arena<YamlMember> members_;
  Arena<std::string> texts_;
  std::vector<const YamlNode*> merges_;  // "<<" values of the mappings being read
  // Anchored nodes, copied out of their item so that later items can use
  // them; they live as long as the parser.
  Arena<YamlNode> keptNodes_;
  Arena<YamlMember> keptMembers_;
  Arena<std::string> keptTexts_;
  std::unordered_map<std::string, const YamlNode*> anchors_;
  size_t mergeBudget_;  // members "<<" may still copy in the whole document
};

// Moves to the next content character: over blanks, a comment, and line
// ends followed by blank or comment lines. False at the end. tabbed_ tells
// whether a tab stands in the indentation of the line it stops on.
bool YamlParser::SeekContent() {
  bool crossed = false;
  const char* p = p_;  // a local, as in BlockPlain
  while (true) {
    while (p < end_ && *p == ' ') ++p;
    const char* afterSpaces = p;
    while (p < end_ && IsBlank(*p)) ++p;
    if (p < end_ && *p == '#') {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end_ - p));
      p = nl == nullptr ? end_ : static_cast<const char*>(nl);
    }
    if (p >= end_) {
      p_ = p;
      return false;
    }
    if (*p != '\n') {
      // A tab (or a lone CR) between the spaces and the content.
      tabbed_ = crossed && p != afterSpaces;
      p_ = p;
      return true;
    }
    ++p;
    lineStart_ = p;
    crossed = true;
  }
}

// Inside a flow collection, line ends and tabs are plain white space.
bool YamlParser::FlowSpaceSlow() {
  while (true) {
    SkipBlanks();
    if (p_ < end_ && *p_ == '#') SkipToLineEnd();
    if (p_ >= end_) return false;
    if (*p_ != '\n') return true;
    ++p_;
    lineStart_ = p_;
  }
}

YamlNode* YamlParser::NewNode(YamlNode::Kind kind, std::string_view text) {
  YamlNode* n = nodes_.Make();
  *n = YamlNode();
  n->kind_ = kind;
  n->text_ = text;
  return n;
}

std::string& YamlParser::NewText() {
  std::string& s = *texts_.Make();
  s.clear();
  return s;
}

void YamlParser::Append(Members& list, std::string_view key, const YamlNode* value, bool merged) {
  YamlMember* m = members_.Make();
  *m = YamlMember{key, value, nullptr, merged, yamlKeyDigest(key)};
  if (list.tail == nullptr) {
    list.node->first_ = m;
  } else {
    list.tail->next = m;
  }
  list.tail = m;
}

// Takes over the members of `source` (a mapping, or a sequence of them) as
// merged members of the mapping being read.
bool YamlParser::Merge(Members& list, const YamlNode* source) {
  if (source->isList()) {
    for (const YamlMember* item = source->members(); item != nullptr; item = item->next) {
      if (!item->value->isMap() || !Merge(list, item->value)) return false;
    }
    return true;
  }
  if (!source->isMap()) return false;
  for (const YamlMember* m = source->members(); m != nullptr; m = m->next) {
    if (++list.merged > kMaxMergedMembers || mergeBudget_ == 0) return false;
    --mergeBudget_;
    Append(list, m->key, m->value, /*merged=*/true);
  }
  return true;
}

std::string_view YamlParser::KeepText(std::string_view t) {
  if (t.empty() || (t.data() >= begin_ && t.data() < textEnd_)) return t;  // in the text itself
  std::string& s = *keptTexts_.Make();
  s.assign(t);
  return s;
}

// A copy of `n` that outlives its item, sharing what is already kept.
const YamlNode* YamlParser::Keep(const YamlNode* n) {
  if (n->kept_) return n;
  YamlNode* copy = keptNodes_.Make();
  *copy = YamlNode();
  copy->kind_ = n->kind_;
  copy->kept_ = true;
  copy->text_ = KeepText(n->text_);
  YamlMember* tail = nullptr;
  for (const YamlMember* m = n->first_; m != nullptr; m = m->next) {
    YamlMember* km = keptMembers_.Make();
    *km = YamlMember{KeepText(m->key), Keep(m->value), nullptr, m->merged, m->digest};
    if (tail == nullptr) {
      copy->first_ = km;
    } else {
      tail->next = km;
    }
    tail = km;
  }
  return copy;
}

const YamlNode* YamlParser::KeepAnchored(std::string_view anchor, const YamlNode* n) {
  const YamlNode* kept = Keep(n);
  anchors_[std::string(anchor)] = kept;
  return kept;
}

// An anchor or alias name: up to a blank, a line end or a flow indicator.
std::string_view YamlParser::Name() {
  const char* start = p_;
  while (p_ < end_ && !IsBlank(*p_) && *p_ != '\n' && !IsFlowIndicator(*p_)) ++p_;
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

// An anchor ("&name") and a tag ("!tag", ignored) in either order.
bool YamlParser::ReadProperties(std::string_view& anchor, bool flow) {
  while (p_ < end_ && (*p_ == '&' || *p_ == '!')) {
    const bool isAnchor = *p_ == '&';
    ++p_;
    const std::string_view name = Name();
    if (isAnchor) {
      if (name.empty()) return false;
      anchor = name;
    }
    if (flow) {
      if (!FlowSpace()) return false;
    } else {
      SkipBlanks();
    }
  }
  return true;
}

const YamlNode* YamlParser::Alias() {
  ++p_;  // '*'
  const std::string_view name = Name();
  auto it = anchors_.find(std::string(name));
  return it == anchors_.end() ? nullptr : it->second;
}

const YamlNode* YamlParser::PlainScalar(std::string_view text) {
  // The null spellings of YAML; a quoted "null" stays a text.
  if ((text.size() == 1 && text[0] == '~') ||
      (text.size() == 4 && (text == "null" || text == "Null" || text == "NULL"))) {
    text = {};
  }
  return NewNode(YamlNode::Kind::Scalar, text);
}

// A plain scalar in block context: up to the line end, a ": " or a " #".
std::string_view YamlParser::BlockPlain() {
  // The cursor in a local: the compiler cannot keep the member in a register
  // while it reads bytes, which might be the member's own.
  const char* const start = p_;
  const char* p = p_;
  while (p < end_) {
    if (!kBlockStops[static_cast<unsigned char>(*p)]) {
      ++p;
      continue;
    }
    const char c = *p;
    if (c == '\n') break;
    if (c == ':' && (p + 1 == end_ || IsBlank(p[1]) || p[1] == '\n')) break;
    if (c == '#' && p > start && IsBlank(p[-1])) break;
    ++p;
  }
  p_ = p;
  while (p > start && IsBlank(p[-1])) --p;
  return std::string_view(start, static_cast<size_t>(p - start));
}

// A plain scalar in flow context: also ends at a flow indicator, and at a
// ":" followed by one.
std::string_view YamlParser::FlowPlain() {
  const char* const start = p_;
  const char* p = p_;  // a local, as in BlockPlain
  while (true) {
    p = NextFlowStop(p, end_);
    if (p >= end_) break;
    const char c = *p;
    if (c == '\n' || IsFlowIndicator(c)) break;
    if (c == ':' && (p + 1 == end_ || IsBlank(p[1]) || p[1] == '\n' || IsFlowIndicator(p[1]))) {
      break;
    }
    if (c == '#' && p > start && IsBlank(p[-1])) break;
    ++p;
  }
  p_ = p;
  while (p > start && IsBlank(p[-1])) --p;
  return std::string_view(start, static_cast<size_t>(p - start));
}

// A line break inside a quoted scalar: trailing blanks of the line are
// dropped, one break becomes a blank, each further (empty) line a line feed,
// and the next line's leading blanks are dropped. p_ is at the '\n'.
void YamlParser::FoldLineBreak(std::string& out) {
  while (!out.empty() && IsBlank(out.back())) out.pop_back();
  int breaks = 0;
  while (p_ < end_ && *p_ == '\n') {
    ++breaks;
    ++p_;
    lineStart_ = p_;
    SkipBlanks();
  }
  if (breaks == 1) {
    out += ' ';
  } else {
    out.append(static_cast<size_t>(breaks - 1), '\n');
  }
}

// A quoted scalar at p_; the text without quotes, escapes resolved. The
// common case, a text without escapes or line breaks, is a view into the
// document.
bool YamlParser::Quoted(std::string_view& out) {
  const char quote = *p_++;
  const char* start = p_;
  const char* p = p_;
  while (p < end_ && *p != quote && *p != '\\' && *p != '\n') ++p;
  p_ = p;
  if (p_ >= end_) return false;
  if (*p_ == quote && (quote == '"' || At(1) != '\'')) {
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }
  if (quote == '"') return DoubleQuotedSlow(start, out);
  p_ = start;
  return SingleQuotedSlow(start, out);
}

bool YamlParser::SingleQuotedSlow(const char* start, std::string_view& out) {
  std::string& s = NewText();
  p_ = start;
  while (p_ < end_) {
    const char c = *p_;
    if (c == '\'') {
      if (At(1) != '\'') {
        ++p_;
        out = s;
        return true;
      }
      s += '\'';
      p_ += 2;
    } else if (c == '\n') {
      FoldLineBreak(s);
    } else {
      s += c;
      ++p_;
    }
  }
  return false;
}

bool YamlParser::DoubleQuotedSlow(const char* start, std::string_view& out) {
  std::string& s = NewText();
  s.assign(start, static_cast<size_t>(p_ - start));
  auto hex = [this](int digits, uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i, ++p_) {
      if (p_ >= end_) return false;
      const char c = *p_;
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      value = value * 16 + static_cast<uint32_t>(d);
    }
    return true;
  };
  while (p_ < end_) {
    const char c = *p_;
    if (c == '"') {
      ++p_;
      out = s;
      return true;
    }
    if (c == '\n') {
      FoldLineBreak(s);
      continue;
    }
    if (c != '\\') {
      s += c;
      ++p_;
      continue;
    }
    ++p_;
    if (p_ >= end_) return false;
    const char e = *p_++;
    uint32_t cp = 0;
    switch (e) {
      case '0':
        s += '\0';
        break;
      case 'a':
        s += '\a';
        break;
      case 'b':
        s += '\b';
        break;
      case 't':
      case '\t':
        s += '\t';
        break;
      case 'n':
        s += '\n';
        break;
      case 'v':
        s += '\v';
        break;
      case 'f':
        s += '\f';
        break;
      case 'r':
        s += '\r';
        break;
      case 'e':
        s += '\x1B';
        break;
      case ' ':
        s += ' ';
        break;
      case '"':
        s += '"';
        break;
      case '/':
        s += '/';
        break;
      case '\\':
        s += '\\';
        break;
      case 'N':
        AppendUTF8(s, 0x85);
        break;
      case '_':
        AppendUTF8(s, 0xA0);
        break;
      case 'L':
        AppendUTF8(s, 0x2028);
        break;
      case 'P':
        AppendUTF8(s, 0x2029);
        break;
      case '\r':
      case '\n':
        // An escaped line break joins the lines without a blank.
        if (e == '\r' && p_ < end_ && *p_ == '\n') ++p_;
        lineStart_ = p_;
        SkipBlanks();
        break;
      case 'x':
      case 'u':
      case 'U': {
        if (!hex(e == 'x' ? 2 : e == 'u' ? 4 : 8, cp)) return false;
        // JSON writers escape characters beyond the BMP as surrogate pairs.
        if (cp >= 0xD800 && cp <= 0xDBFF && At(0) == '\\' && At(1) == 'u') {
          const char* save = p_;
          p_ += 2;
          uint32_t low = 0;
          if (hex(4, low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            p_ = save;
          }
        }
        if (cp > 0x10FFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
        AppendUTF8(s, cp);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// The value after "key:" or "- ": on the same line or on the lines below.
// `indent` is the column of the key or dash; lines of the value are
// indented more (a sequence under a key may also stand at the key's column).
const YamlNode* YamlParser::Value(int indent, bool inSequence) {
  SkipBlanks();
  std::string_view anchor;
  if (!Properties(anchor, /*flow=*/false)) return nullptr;
  if (p_ < end_ && *p_ == '#' && IsBlank(p_[-1])) SkipToLineEnd();
  const YamlNode* n = AtLineEnd() ? NextLinesValue(indent, inSequence) : NodeHere(inSequence);
  return Anchored(anchor, n);
}

const YamlNode* YamlParser::NextLinesValue(int indent, bool inSequence) {
  const char* save = p_;
  const char* saveLine = lineStart_;
  if (SeekContent()) {
    if (tabbed_) return nullptr;
    const int col = Col();
    if (col > indent) {
      std::string_view anchor;
      if (!Properties(anchor, /*flow=*/false)) return nullptr;
      if (AtLineEnd()) return nullptr;  // properties alone on a line
      return Anchored(anchor, NodeHere(/*collectionAllowed=*/true));
    }
    if (col == indent && !inSequence && IsDashItem()) return BlockSequence(col);
  }
  p_ = save;  // nothing here: an empty value, and the lines are the parent's
  lineStart_ = saveLine;
  return NewNode(YamlNode::Kind::Scalar);
}

// The node that starts at p_. `collectionAllowed`: whether a block mapping
// or sequence may start here (at the start of a line or after "- ", not
// after "key: ").
const YamlNode* YamlParser::NodeHere(bool collectionAllowed) {
  const int col = Col();
  const char c = *p_;
  if (c == '-' && (IsBlank(At(1)) || At(1) == '\n')) {
    return collectionAllowed ? BlockSequence(col) : nullptr;
  }
  const YamlNode* n = nullptr;
  if (c == '{' || c == '[') {
    n = FlowCollection();
  } else if (c == '*') {
    n = Alias();
  } else if (c == '|' || c == '>' || c == '%' || c == '@' || c == '`' ||
             (c == '?' && (IsBlank(At(1)) || At(1) == '\n'))) {
    return nullptr;  // block scalars, complex keys, reserved characters
  }
  if (n != nullptr) {
    SkipBlanks();
    return p_ < end_ && *p_ == ':' ? nullptr : n;  // collections and aliases as keys
  }
  if (c == '{' || c == '[' || c == '*') return nullptr;

  std::string_view text;
  const bool quoted = c == '"' || c == '\'';
  if (quoted) {
    if (!Quoted(text)) return nullptr;
  } else {
    text = BlockPlain();
  }
  SkipBlanks();
  if (p_ < end_ && *p_ == ':' && (quoted || IsBlank(At(1)) || At(1) == '\n')) {
    if (!collectionAllowed) return nullptr;  // "a: b: c"
    return BlockMapping(col, text, !quoted);
  }
  return quoted ? NewNode(YamlNode::Kind::Scalar, text) : PlainScalar(text);
}

// A block mapping whose keys stand at column `indent`; p_ is at the ":"
// after its first key.
const YamlNode* YamlParser::BlockMapping(int indent, std::string_view firstKey, bool plainKey) {
  if (++depth_ > kMaxDepth) return nullptr;
  YamlNode* map = NewNode(YamlNode::Kind::Map);
  Members list{map};
  const size_t mergesBefore = merges_.size();
  std::string_view key = firstKey;
  bool plain = plainKey;
  while (true) {
    ++p_;  // ':'
    const YamlNode* value = Value(indent, /*inSequence=*/false);
    if (value == nullptr || !LineEnd()) return nullptr;
    if (plain && key == "<<") {
      merges_.push_back(value);
    } else {
      Append(list, key, value);
    }
    const char* save = p_;
    const char* saveLine = lineStart_;
    if (!SeekContent()) break;
    if (tabbed_) return nullptr;
    const int col = Col();
    if (col < indent) {
      p_ = save;
      lineStart_ = saveLine;
      break;
    }
    if (col > indent) return nullptr;
    const char c = *p_;
    plain = c != '"' && c != '\'';
    if (!plain) {
      if (!Quoted(key)) return nullptr;
    } else if (c == '-' || c == '[' || c == '{' || c == '*' || c == '&' || c == '!' || c == '|' ||
               c == '>' || c == '?' || c == '%' || c == '@' || c == '`') {
      return nullptr;
    } else {
      key = BlockPlain();
    }
    SkipBlanks();
    if (p_ >= end_ || *p_ != ':') return nullptr;
  }
  for (size_t i = mergesBefore; i < merges_.size(); ++i) {
    if (!Merge(list, merges_[i])) return nullptr;
  }
  merges_.resize(mergesBefore);
  --depth_;
  return map;
}

// A block sequence whose dashes stand at column `indent`; p_ is at the
// first dash.
const YamlNode* YamlParser::BlockSequence(int indent) {
  if (++depth_ > kMaxDepth) return nullptr;
  YamlNode* list = NewNode(YamlNode::Kind::List);
  Members items{list};
  while (true) {
    ++p_;  // '-'
    const YamlNode* item = Value(indent, /*inSequence=*/true);
    if (item == nullptr || !LineEnd()) return nullptr;
    Append(items, {}, item);
    const char* save = p_;
    const char* saveLine = lineStart_;
    if (!SeekContent()) break;
    if (tabbed_) return nullptr;
    const int col = Col();
    if (col == indent && IsDashItem()) continue;
    if (col > indent) return nullptr;
    p_ = save;
    lineStart_ = saveLine;
    break;
  }
  --depth_;
  return list;
}

const YamlNode* YamlParser::FlowNode() {
  std::string_view anchor;
  if (!Properties(anchor, /*flow=*/true)) return nullptr;
  const char c = *p_;
  const YamlNode* n = nullptr;
  if (c == '{' || c == '[') {
    n = FlowCollection();
  } else if (c == '*') {
    n = Alias();
  } else if (c == '"' || c == '\'') {
    std::string_view text;
    if (Quoted(text)) n = NewNode(YamlNode::Kind::Scalar, text);
  } else if (IsFlowIndicator(c) || c == '|' || c == '>' || c == '%' || c == '@' || c == '`' ||
             c == '#' ||
             ((c == '-' || c == '?' || c == ':') && (IsBlank(At(1)) || At(1) == '\n'))) {
    return nullptr;
  } else {
    n = PlainScalar(FlowPlain());
  }
  return Anchored(anchor, n);
}

// A flow mapping or sequence at p_ ("{" or "["), over as many lines as it
// takes.
const YamlNode* YamlParser::FlowCollection() {
  if (++depth_ > kMaxDepth) return nullptr;
  const bool isMap = *p_ == '{';
  const char close = isMap ? '}' : ']';
  ++p_;
  YamlNode* node = NewNode(isMap ? YamlNode::Kind::Map : YamlNode::Kind::List);
  Members list{node};
  const size_t mergesBefore = merges_.size();
  while (true) {
    if (!FlowSpace()) return nullptr;
    if (*p_ == close) break;
    std::string_view key;
    const YamlNode* value = nullptr;
    bool plainKey = false;
    if (isMap) {
      const char c = *p_;
      if (c == '"' || c == '\'') {
        if (!Quoted(key)) return nullptr;
      } else if (IsFlowIndicator(c) || c == '*' || c == '&' || c == '!' || c == '#' || c == '|' ||
                 c == '>' || c == '%' || c == '@' || c == '`' ||
                 ((c == '?' || c == ':' || c == '-') && (IsBlank(At(1)) || At(1) == '\n'))) {
        return nullptr;
      } else {
        key = FlowPlain();
        plainKey = true;
      }
      if (!FlowSpace()) return nullptr;
      if (*p_ == ':') {
        ++p_;
        if (!FlowSpace()) return nullptr;
        value = *p_ == ',' || *p_ == close ? NewNode(YamlNode::Kind::Scalar) : FlowNode();
      } else {
        value = NewNode(YamlNode::Kind::Scalar);  // a key without a value
      }
    } else {
      value = FlowNode();
      if (value != nullptr && FlowSpace() && *p_ == ':') return nullptr;  // "[a: b]"
    }
    if (value == nullptr) return nullptr;
    if (plainKey && key == "<<") {
      merges_.push_back(value);
    } else {
      Append(list, key, value);
    }
    if (!FlowSpace()) return nullptr;
    if (*p_ == ',') {
      ++p_;
      continue;
    }
    if (*p_ != close) return nullptr;
    break;
  }
  ++p_;  // the closing bracket
  for (size_t i = mergesBefore; i < merges_.size(); ++i) {
    if (!Merge(list, merges_[i])) return nullptr;
  }
  merges_.resize(mergesBefore);
  --depth_;
  return node;
}

// Where the item whose first line is `line` ends: at the next line whose
// content starts at a column of at most `indent`, or at a dash line indented
// with a tab (an item of its own that cannot be read). Blank lines, comment
// lines and other lines with a tab in their indentation belong to the item.
const char* YamlParser::ItemEnd(const char* line, int indent) const {
  const void* nl = std::memchr(line, '\n', static_cast<size_t>(textEnd_ - line));
  if (nl == nullptr) return textEnd_;
  for (line = static_cast<const char*>(nl) + 1; line < textEnd_;) {
    nl = std::memchr(line, '\n', static_cast<size_t>(textEnd_ - line));
    const char* lineEnd = nl == nullptr ? textEnd_ : static_cast<const char*>(nl);
    const char* q = line;
    while (q < lineEnd && *q == ' ') ++q;
    const int spaces = static_cast<int>(q - line);
    const char* r = q;
    while (r < lineEnd && IsBlank(*r)) ++r;
    const bool blank = r == lineEnd || *r == '#';
    if (!blank && spaces <= indent) {
      if (r == q) return line;
      if (*r == '-' && (r + 1 == lineEnd || IsBlank(r[1]))) return line;
    }
    line = lineEnd + 1;
  }
  return textEnd_;
}

void YamlParser::StartItem(const char* from, const char* lineStart, const char* to) {
  p_ = from;
  lineStart_ = lineStart;
  end_ = to;
  depth_ = 0;
  nodes_.Reset();
  members_.Reset();
  texts_.Reset();
  merges_.clear();
}

// The items of a block sequence whose dashes stand at column `indent`; p_ is
// at the first dash. Where each item ends is found first, which also gives
// their number.
void YamlParser::ReadBlockItems(int indent, const std::function<void(const YamlNode&)>& visit,
                                const std::function<void(size_t)>& expect) {
  struct Item {
    const char* line;
    const char* dash;  // null for an item indented with a tab, which cannot be read
    const char* stop;
  };
  std::vector<Item> items;
  for (const char* line = lineStart_; line < textEnd_;) {
    const char* q = line;
    while (q < textEnd_ && *q == ' ') ++q;
    const char* r = q;
    while (r < textEnd_ && IsBlank(*r)) ++r;
    const bool dash =
        r < textEnd_ && *r == '-' && (r + 1 == textEnd_ || IsBlank(r[1]) || r[1] == '\n');
    const bool tabbed = r != q;
    if (!dash || (!tabbed && q - line != indent)) break;  // the list has ended
    const char* stop = ItemEnd(line, indent);
    items.push_back({line, tabbed ? nullptr : r, stop});
    line = stop;
  }
  if (expect) expect(items.size());
  for (const Item& item : items) {
    if (item.dash == nullptr) continue;
    StartItem(item.dash + 1, item.line, item.stop);
    const YamlNode* node = Value(indent, /*inSequence=*/true);
    if (node != nullptr && LineEnd() && !SeekContent()) visit(*node);
  }
}

// Passes over a flow item that cannot be read: up to the next "," or "]"
// outside quotes and brackets. False when the text ends first.
bool YamlParser::SkipFlowItem() {
  int depth = 0;
  while (p_ < end_) {
    const char c = *p_;
    if (c == '"' || c == '\'') {
      for (++p_; p_ < end_ && *p_ != c; ++p_) {
        if (c == '"' && *p_ == '\\') ++p_;
      }
    } else if (c == '#' && p_ > begin_ && IsBlank(p_[-1])) {
      SkipToLineEnd();
      continue;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0 && c == ']') return true;
      depth = depth > 0 ? depth - 1 : 0;
    } else if (c == ',' && depth == 0) {
      return true;
    } else if (c == '\n') {
      lineStart_ = p_ + 1;
    }
    if (p_ < end_) ++p_;
  }
  return false;
}

// The items of a flow sequence; p_ is at its "[".
void YamlParser::ReadFlowItems(const std::function<void(const YamlNode&)>& visit) {
  ++p_;
  end_ = textEnd_;
  while (true) {
    if (!FlowSpace() || *p_ == ']') return;
    const char* start = p_;
    const char* startLine = lineStart_;
    StartItem(start, startLine, textEnd_);
    const YamlNode* item = FlowNode();
    if (item != nullptr && FlowSpace() && (*p_ == ',' || *p_ == ']')) {
      visit(*item);
    } else {
      StartItem(start, startLine, textEnd_);
      if (!SkipFlowItem()) return;
    }
    if (*p_ == ']') return;
    ++p_;  // ','
  }
}

// Reads the top-level values before the list only for the anchors they
// define, which the list's items may use.
void YamlParser::ReadAnchorsBefore(const char* stop, int indent) {
  if (std::memchr(begin_, '&', static_cast<size_t>(stop - begin_)) == nullptr) return;
  const char* saveEnd = textEnd_;
  textEnd_ = stop;  // ItemEnd stops at the list's key
  for (const char* line = begin_; line < stop;) {
    const char* next = ItemEnd(line, indent);
    const char* q = line;
    while (q < next && *q == ' ') ++q;
    if (q < next && q - line <= indent && *q != '#' && *q != '\n' && *q != '-' && *q != '%') {
      StartItem(q, line, next);
      if (SeekContent() && !tabbed_) NodeHere(/*collectionAllowed=*/true);
    }
    line = next;
  }
  textEnd_ = saveEnd;
}

void YamlParser::ReadList(std::string_view key, const std::function<void(const YamlNode&)>& visit,
                          const std::function<void(size_t)>& expect) {
  // The first line that is `key` and a ":" at column 0, else the first such
  // line at any indentation: a "proxies:" nested in a group before the list
  // does not count while a top-level one exists.
  const char* line = nullptr;
  const char* after = nullptr;
  int indent = 0;
  for (const char* at = begin_; at < textEnd_;) {
    const void* nl = std::memchr(at, '\n', static_cast<size_t>(textEnd_ - at));
    const char* lineEnd = nl == nullptr ? textEnd_ : static_cast<const char*>(nl);
    const char* q = at;
    while (q < lineEnd && *q == ' ') ++q;
    if (static_cast<size_t>(lineEnd - q) > key.size() &&
        std::memcmp(q, key.data(), key.size()) == 0) {
      const char* r = q + key.size();
      while (r < lineEnd && IsBlank(*r)) ++r;
      if (r < lineEnd && *r == ':' && (r + 1 == lineEnd || IsBlank(r[1])) &&
          (after == nullptr || q == at)) {
        line = at;
        after = r + 1;
        indent = static_cast<int>(q - at);
        if (indent == 0) break;
      }
    }
    at = lineEnd + 1;
  }
  if (after == nullptr) return;
  ReadAnchorsBefore(line, indent);

  StartItem(after, line, textEnd_);
  std::string_view anchor;
  SkipBlanks();
  if (!Properties(anchor, /*flow=*/false)) return;
  if (p_ < end_ && *p_ == '#' && IsBlank(p_[-1])) SkipToLineEnd();
  if (!AtLineEnd()) {
    if (*p_ == '[') ReadFlowItems(visit);
    return;
  }
  if (!SeekContent()) return;
  if (*p_ == '[') {
    ReadFlowItems(visit);
  } else if (Col() >= indent && IsDashItem()) {
    ReadBlockItems(Col(), visit, expect);
  }
}

void readYamlList(std::string_view text, std::string_view key,
                  const std::function<void(const YamlNode& item)>& visit,
                  const std::function<void(size_t items)>& expect) {
  YamlParser parser(text);
  parser.ReadList(key, visit, expect);
}

}  // namespace korvale
