#include "XmlParser.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "XmlNodes.h"
#include "platform/text/Utf8.h"

namespace qx {
namespace {

enum : uint8_t { kBlank = 1, kNameStart = 2, kNameChar = 4 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c)
    if (IsXmlBlank(static_cast<char>(c))) table[c] |= kBlank;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kNameStart | kNameChar;
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= kNameStart | kNameChar;
  for (int c = '0'; c <= '9'; ++c) table[c] |= kNameStart | kNameChar;
  table['_'] |= kNameStart | kNameChar;
  for (char c : {'-', '.', ':', '&'}) table[static_cast<unsigned char>(c)] |= kNameChar;
  return table;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

bool Is(char c, uint8_t cls) {
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AllBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return Is(c, kBlank); });
}

// The longest proper suffix of t[0, matched) that is also a beginning of t.
size_t Border(std::string_view t, size_t matched) {
  for (size_t k = matched - 1; k > 0; --k)
    if (t.substr(matched - k, k) == t.substr(0, k)) return k;
  return 0;
}

// The first byte in [p, end) equal to `a`, `b` or `c`, or `end`. Text and
// attribute values are scanned for their few stop bytes sixteen bytes at a
// time where the processor allows.
const char* FindAnyOf(const char* p, const char* end, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; end - p >= 16; p += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)),
                                      _mm_cmpeq_epi8(chunk, vc));
    if (const int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p != end; ++p)
    if (*p == a || *p == b || *p == c) return p;
  return end;
}

[[noreturn]] void Fail(std::string_view message) {
  throw XmlLibException(std::string(message));
}

[[noreturn]] void FailWith(std::string_view format, std::string_view argument) {
  throw XmlLibException(format, {std::string(argument)});
}

}  // namespace

TXmlStrSource::TXmlStrSource(std::string_view text) {
  length_ = static_cast<int64_t>(text.size());
  pos_ = text.data();
  end_ = text.data() + text.size();
}

TXmlStmSource::TXmlStmSource(TStream& stream, int32_t blockSize)
    : stream_(stream),
      buffer_(static_cast<size_t>(std::max(blockSize, 1))),
      remaining_(std::max<int64_t>(stream.GetSize() - stream.GetPosition(), 0)) {
  length_ = remaining_;
  NextBlock();
}

bool TXmlStmSource::NextBlock() {
  if (remaining_ <= 0) return false;
  const auto n = static_cast<int32_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buffer_.size())));
  stream_.ReadBuffer(buffer_.data(), n);
  remaining_ -= n;
  pos_ = buffer_.data();
  end_ = pos_ + n;
  return true;
}

// One parse over a source. The cursor is copied out of the source for speed
// and written back when the parse ends, however it ends.
class XmlParser {
 public:
  XmlParser(TXmlSource& source, TXmlNode& parent, bool preserveWhiteSpace)
      : source_(source),
        table_(parent.Table()),
        nodes_(table_, source.Length()),
        preserve_(preserveWhiteSpace),
        p_(source.pos_),
        end_(source.end_),
        root_(parent) {}
  ~XmlParser() {
    source_.pos_ = p_;
    source_.end_ = end_;
  }

  void Parse() {
    for (;;) {
      if (AtEnd()) {
        if (open_.empty()) return;
        // The input ended inside an element: its end tag is missing.
        ExpectChar('/');
      }
      // No text between two tags is the most common text of all.
      if (*p_ != '<' || preserve_) ReadText();
      if (AtEnd() || !Next()) continue;  // a "<" at the very end is ignored
      switch (*p_) {
        case '/':
          if (open_.empty()) return;
          CloseElement();
          break;
        case '?':
          ReadProcessingInstruction();
          break;
        case '!':
          if (Next()) ReadDeclaration();
          break;
        default:
          ReadElement();
      }
    }
  }

 private:
  // ---- cursor: p_ == end_ only at the end of the input

  bool AtEnd() const { return p_ == end_; }

  bool Refill() {
    if (!source_.NextBlock()) return false;
    p_ = source_.pos_;
    end_ = source_.end_;
    return true;
  }

  // Steps to the next byte; false at the end of the input.
  bool Next() {
    if (p_ == end_) return false;
    if (++p_ != end_) return true;
    return Refill();
  }

  // Consumes the bytes of class `cls`; answers them, as a view into the
  // block when they lie in one (valid until the next block is loaded), else
  // gathered in `spill`.
  std::string_view TakeWhile(uint8_t cls, std::string& spill) {
    const char* start = p_;
    const char* p = Skip(p_, cls);
    if (p == end_) return TakeAcrossBlocks(cls, spill);
    p_ = p;
    return {start, static_cast<size_t>(p - start)};
  }

  [[gnu::noinline]] std::string_view TakeAcrossBlocks(uint8_t cls, std::string& spill) {
    const char* start = p_;
    p_ = end_;
    spill.assign(start, p_);
    while (Refill()) {
      start = p_;
      p_ = Skip(p_, cls);
      spill.append(start, p_);
      if (p_ != end_) break;
    }
    return spill;
  }

  // ---- primitives

  // The first byte from `p` on that is not of class `cls`, or the block's
  // end. The scans run on a local pointer: the cursor is a member, which the
  // compiler would otherwise store back at every byte.
  const char* Skip(const char* p, uint8_t cls) const {
    const char* const end = end_;
    while (p != end && Is(*p, cls)) ++p;
    return p;
  }

  void SkipBlanks() {
    do {
      p_ = Skip(p_, kBlank);
    } while (p_ == end_ && Refill());
  }

  void ExpectChar(char c) {
    if (AtEnd() || *p_ != c) FailWith("Character %s expected", std::string_view(&c, 1));
    Next();
  }

  void ExpectString(std::string_view s) {
    for (char c : s) {
      if (AtEnd() || *p_ != c) FailWith("\"%s\" expected", s);
      Next();
    }
  }

  std::string_view ReadName(std::string& spill) {
    if (AtEnd() || !Is(*p_, kNameStart)) Fail("Name must start with letter or \"_\"");
    return TakeWhile(kNameChar, spill);
  }

  // At "&": the referenced byte; the cursor ends after the ";".
  char ReadReference() {
    if (!Next()) Fail("\"#\" expected or special symbol name");
    if (*p_ == '#') {
      if (!Next()) Fail("Number expected");
      // Only the value modulo 256 is kept, so any number of digits is safe.
      unsigned value = 0;
      int digits = 0;
      if (*p_ == 'x') {
        Next();
        for (int d; !AtEnd() && (d = HexValue(*p_)) >= 0; Next(), ++digits) value = (value << 4 | d) & 0xFF;
        if (digits == 0) Fail("Hexadecimal number expected");
      } else {
        for (; !AtEnd() && *p_ >= '0' && *p_ <= '9'; Next(), ++digits)
          value = (value * 10 + (*p_ - '0')) & 0xFF;
        if (digits == 0) Fail("Number expected");
      }
      ExpectChar(';');
      return static_cast<char>(value);
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"amp", '&'}, {"quot", '"'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}};
    const std::string_view name = ReadName(referenceSpill_);
    int found = -1;
    for (const auto& [entity, c] : kEntities)
      if (name == entity) found = static_cast<unsigned char>(c);
    if (found < 0) unknownEntity_.assign(name);
    ExpectChar(';');
    if (found < 0) FailWith("Bad special symbol name: \"%s\"", unknownEntity_);
    return static_cast<char>(found);
  }

  // At the opening quote `q`: the value up to the closing one, references
  // resolved; the cursor ends after the closing quote.
  std::string_view ReadQuoted(char q) {
    Next();
    const char* start = p_;
    p_ = FindAnyOf(p_, end_, q, '&', '<');
    if (p_ != end_ && *p_ == q && p_ + 1 != end_) {
      const std::string_view value(start, static_cast<size_t>(p_ - start));
      ++p_;
      return value;
    }
    valueSpill_.assign(start, p_);
    for (;;) {
      if (AtEnd() && !Refill()) FailWith("Character \"%s\" expected", std::string_view(&q, 1));
      const char c = *p_;
      if (c == q) break;
      if (c == '<') Fail("Character \"<\" can not be used in attribute values");
      if (c == '&') {
        valueSpill_ += ReadReference();
      } else {
        valueSpill_ += c;
        Next();
      }
    }
    Next();
    return valueSpill_;
  }

  // The text before terminator `t`, which is consumed. A broken partial
  // match keeps its longest part that can still begin `t`.
  std::string ReadUpTo(std::string_view t) {
    std::string token;
    size_t matched = 0;
    for (;;) {
      if (AtEnd()) FailWith("\"%s\" expected", t);
      if (matched == 0) {
        const auto* hit = static_cast<const char*>(std::memchr(p_, t[0], static_cast<size_t>(end_ - p_)));
        if (!hit) {
          token.append(p_, end_);
          p_ = end_;
          Refill();
          continue;
        }
        token.append(p_, hit);
        p_ = hit;
      }
      if (*p_ == t[matched]) {
        ++matched;
        Next();
        if (matched == t.size()) return token;
        continue;
      }
      const size_t keep = Border(t, matched);
      token.append(t.data(), matched - keep);
      matched = keep;
    }
  }

  // The value stored for text or an attribute: the bytes as an 8-bit
  // string, or decoded from UTF-8 when the source says so (kept 8-bit when
  // every character is one byte).
  bool NeedsDecoding(std::string_view text) const {
    return source_.Utf8 && !std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  }

  XmlValue MakeValue(std::string_view text) {
    if (NeedsDecoding(text)) {
      const auto wide = Utf8DecodeStrict(text);
      if (!wide) Fail("Bad UTF8 format");
      return XmlValue::Wide(*wide);
    }
    XmlValue value;
    nodes_.AssignString(value, text);
    return value;
  }

  // Reads the attributes first and stores them together, so that the
  // node's array is allocated once; on an error the attributes read before
  // it are stored all the same.
  void ReadAttributes(TXmlNode& node) {
    attributes_.Clear();
    ++elementNumber_;
    try {
      SkipBlanks();
      while (!AtEnd() && Is(*p_, kNameStart)) {
        if (ReadUsualAttribute()) {
          SkipBlanks();
          continue;
        }
        // A name seen before is known by its ID at once; a new one waits
        // for its value, so that a broken attribute adds no name.
        const std::string_view name = ReadName(nameSpill_);
        int32_t id = CachedNameID(name);
        if (id < 0) attributeName_.assign(name);
        SkipBlanks();
        ExpectChar('=');
        SkipBlanks();
        if (AtEnd()) Fail("Attribute value expected");
        const char q = *p_;
        if (q != '\'' && q != '"') Fail("String constant expected");
        const std::string_view text = ReadQuoted(q);
        if (id >= 0 && !NeedsDecoding(text)) {
          // The usual case: the value is made in its place.
          nodes_.AssignString(AttributeSlot(id), text);
        } else {
          XmlValue value = MakeValue(text);
          if (id < 0) id = NameID(attributeName_);
          AttributeSlot(id) = std::move(value);
        }
        SkipBlanks();
      }
    } catch (...) {
      StoreAttributes(node);
      throw;
    }
    StoreAttributes(node);
  }

  // At the first byte of an attribute's name: reads an attribute of the
  // usual form (a known name, "=", a quoted value without references, all
  // in the block) on a local cursor. False, with nothing taken, when the
  // general path must read it.
  bool ReadUsualAttribute() {
    const char* const end = end_;
    const char* const nameStart = p_;
    const char* p = Skip(nameStart, kNameChar);
    if (p == end || *p != '=') return false;
    const int32_t id = CachedNameID({nameStart, static_cast<size_t>(p - nameStart)});
    if (id < 0 || ++p == end) return false;
    const char q = *p;
    if (q != '"' && q != '\'') return false;
    const char* const valueStart = ++p;
    p = FindAnyOf(p, end, q, '&', '<');
    if (p == end || *p != q || p + 1 == end) return false;
    const std::string_view text(valueStart, static_cast<size_t>(p - valueStart));
    if (NeedsDecoding(text)) return false;
    nodes_.AssignString(AttributeSlot(id), text);
    p_ = p + 1;
    return true;
  }

  // The value of the attribute being read with that ID: the one read
  // before under the same name (the last one counts), else a new one.
  XmlValue& AttributeSlot(int32_t id) {
    // Which names the element has had so far is kept per name ID, marked
    // with the element's number, so that no attribute is searched for.
    const auto index = static_cast<size_t>(id);
    if (index >= attributeMarks_.size()) attributeMarks_.resize(index + 1);
    AttributeMark& mark = attributeMarks_[index];
    if (mark.element == elementNumber_) return attributes_[mark.slot].value();
    mark = {elementNumber_, attributes_.Count()};
    return attributes_.Append(id).value();
  }

  void StoreAttributes(TXmlNode& node) {
    // The names read are distinct, so a node without attributes takes them
    // as they are.
    if (node.AttrCount() == 0) {
      nodes_.StoreAttrs(node, attributes_);
      return;
    }
    for (TXmlAttrData& a : attributes_) node.SetAttrValue(a.nameID, std::move(a.value()));
  }

  // IDs of names read from the text (GetID without tryCase). A document
  // repeats few names many times, so the IDs found are kept in a small cache
  // that answers without hashing or locking; IDs and the table's names never
  // change, and a name's bytes never move.
  struct CachedName {
    const char* data;
    size_t size;
    int32_t id;
  };
  static constexpr size_t kNameCacheSize = 64;  // a power of two

  static size_t CacheSlot(std::string_view name) {
    return (name.size() * 8 + static_cast<unsigned char>(name.front()) * 3 +
            static_cast<unsigned char>(name.back())) &
           (kNameCacheSize - 1);
  }

  // Names are short: comparing them in place costs less than the library
  // call.
  static bool SameBytes(const char* a, const char* b, size_t size) {
    for (; size >= 8; size -= 8, a += 8, b += 8)
      if (Load<uint64_t>(a) != Load<uint64_t>(b)) return false;
    if (size >= 4)  // two words that may overlap
      return Load<uint32_t>(a) == Load<uint32_t>(b) && Load<uint32_t>(a + size - 4) == Load<uint32_t>(b + size - 4);
    // One to three bytes: the first, the middle and the last cover them.
    return size == 0 || (a[0] == b[0] && a[size / 2] == b[size / 2] && a[size - 1] == b[size - 1]);
  }
  template <class T>
  static T Load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
  }

  // The ID of a name already in the cache; -1 when it is not there.
  int32_t CachedNameID(std::string_view name) const {
    const CachedName& cached = nameCache_[CacheSlot(name)];
    return Holds(cached, name) ? cached.id : -1;
  }
  static bool Holds(const CachedName& cached, std::string_view name) {
    return cached.data && cached.size == name.size() && SameBytes(cached.data, name.data(), name.size());
  }

  // The ID of a name, added to the table when new, with the table's copy
  // of the name.
  const CachedName& Name(std::string_view name) {
    CachedName& cached = nameCache_[CacheSlot(name)];
    if (Holds(cached, name)) return cached;
    const int32_t id = table_.GetID(name, false);
    const std::string& stored = table_.NameRef(id);
    cached = {stored.data(), stored.size(), id};
    return cached;
  }
  int32_t NameID(std::string_view name) { return Name(name).id; }

  // ---- document structure

  // Every node is made here, on the table of the node parsed into.
  void Append(TXmlNode* node) { (open_.empty() ? root_ : *open_.back().element).AppendFresh(node); }

  void AppendText(std::string_view text) {
    if (!preserve_ && AllBlank(text)) return;
    Append(nodes_.Make<TXmlText>(MakeValue(text)));
  }

  // Text up to the next "<" or the end, references resolved.
  void ReadText() {
    const char* start = p_;
    p_ = FindAnyOf(p_, end_, '<', '&', '&');
    if (p_ != end_ && *p_ == '<') {
      AppendText({start, static_cast<size_t>(p_ - start)});
      return;
    }
    textSpill_.assign(start, p_);
    for (;;) {
      if (AtEnd() && !Refill()) break;
      if (*p_ == '<') break;
      if (*p_ == '&') {
        textSpill_ += ReadReference();
        continue;
      }
      start = p_;
      p_ = FindAnyOf(p_, end_, '<', '&', '&');
      textSpill_.append(start, p_);
    }
    AppendText(textSpill_);
  }

  void ReadElement() {
    const CachedName name = Name(ReadName(nameSpill_));
    if (AtEnd()) Fail("Element definition is not finished");
    const auto c = static_cast<unsigned char>(*p_);
    if (c >= 0x21 && c != '/' && c != '>') Fail("Bad character in element name");
    auto* element = nodes_.Make<TXmlElement>(name.id);
    Append(element);
    ReadAttributes(*element);
    if (!AtEnd() && *p_ == '/') {
      ExpectString("/>");
      return;
    }
    ExpectChar('>');
    open_.push_back({element, std::string_view(name.data, name.size)});
  }

  // At the "/" of an end tag.
  void CloseElement() {
    const std::string_view name = open_.back().name;
    open_.pop_back();
    // "/name>" whole in the block, with a byte after it so that the cursor
    // stays inside: taken at once.
    const size_t size = name.size();
    if (static_cast<size_t>(end_ - p_) > size + 2 && p_[size + 1] == '>' &&
        SameBytes(p_ + 1, name.data(), size)) {
      p_ += size + 2;
      return;
    }
    ExpectChar('/');
    ExpectString(name);
    SkipBlanks();
    ExpectChar('>');
  }

  // At the "?" after "<".
  void ReadProcessingInstruction() {
    Next();
    const int32_t id = NameID(ReadName(nameSpill_));
    auto* instruction = nodes_.Make<TXmlProcessingInstruction>(id, std::string());
    Append(instruction);
    if (id != TXmlNameTable::kXmlID) {
      instruction->SetData(ReadUpTo("?>"));
      return;
    }
    ReadAttributes(*instruction);
    ExpectString("?>");
    source_.CodePage = EncodingHook()(instruction->GetAttr("encoding", ""));
    if (DecodeUtf8Text && source_.CodePage == 65001) source_.Utf8 = true;
  }

  // At the character after "<!".
  void ReadDeclaration() {
    switch (*p_) {
      case '-': {
        ExpectString("--");
        Append(nodes_.Make<TXmlComment>(ReadUpTo("-->")));
        return;
      }
      case '[': {
        ExpectString("[CDATA[");
        Append(nodes_.Make<TXmlCDATASection>(ReadUpTo("]]>")));
        return;
      }
      default:
        ExpectString("DOCTYPE");
        ReadUpTo(">");
    }
  }

  TXmlSource& source_;
  TXmlNameTable& table_;
  TXmlNodeMaker nodes_;
  const bool preserve_;
  const char* p_;
  const char* end_;
  TXmlNode& root_;
  // The elements open, held by their parents, with their names as the
  // table keeps them.
  struct OpenElement {
    TXmlElement* element;
    std::string_view name;
  };
  std::vector<OpenElement> open_;
  XmlArray<TXmlAttrData> attributes_;
  struct AttributeMark {
    uint64_t element;  // elementNumber_ when the name was last read
    int32_t slot;      // its index in attributes_
  };
  std::vector<AttributeMark> attributeMarks_;  // by name ID
  uint64_t elementNumber_ = 0;
  CachedName nameCache_[kNameCacheSize] = {};
  std::string nameSpill_;
  std::string referenceSpill_;
  std::string unknownEntity_;
  std::string attributeName_;
  std::string valueSpill_;
  std::string textSpill_;
};

void ParseXML(TXmlNode& parent, TXmlSource& source, bool preserveWhiteSpace) {
  XmlParser(source, parent, preserveWhiteSpace).Parse();
}

}  // namespace qx
