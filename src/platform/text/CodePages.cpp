/*
 * Converts 8-bit text between the listed code pages, UTF-8 and UTF-16, and keeps the process's
 * ANSI page. Every public conversion first resolves page 0 to the ANSI page and hands UTF-8 to the
 * Utf8 codec. It looks any other page up in kPages, raising EOSError with EINVAL when the page is
 * not listed. Single-byte pages go through a per-page table that iconv fills on first use under a
 * once-flag and that is only read afterwards. Double-byte pages run through ConvertAll on each
 * call, which drives the Iconv wrapper and substitutes a replacement for whatever iconv rejects.
 */
#include "CodePages.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "platform/classes/Exceptions.h"
#include "platform/files/OSError.h"
#include "Utf8.h"

namespace qx {
namespace {

enum class PageKind : uint8_t { kSingleByte, kDoubleByte };

struct PageInfo {
  uint32_t codePage;
  const char* iconvName;
  PageKind kind;
};

constexpr PageKind S = PageKind::kSingleByte;
constexpr PageKind D = PageKind::kDoubleByte;

// Every page besides UTF-8 that the platform converts, with its iconv name.
constexpr PageInfo kPages[] = {
    {437, "CP437", S},        {737, "CP737", S},        {775, "CP775", S},          {850, "CP850", S},
    {852, "CP852", S},        {855, "CP855", S},        {857, "CP857", S},          {860, "CP860", S},
    {861, "CP861", S},        {862, "CP862", S},        {863, "CP863", S},          {864, "CP864", S},
    {865, "CP865", S},        {866, "CP866", S},        {869, "CP869", S},          {874, "CP874", S},
    {1250, "CP1250", S},      {1251, "CP1251", S},      {1252, "CP1252", S},        {1253, "CP1253", S},
    {1254, "CP1254", S},      {1255, "CP1255", S},      {1256, "CP1256", S},        {1257, "CP1257", S},
    {1258, "CP1258", S},      {10000, "MACINTOSH", S},  {10007, "MAC-CYRILLIC", S}, {20866, "KOI8-R", S},
    {21866, "KOI8-U", S},     {28591, "ISO-8859-1", S}, {28592, "ISO-8859-2", S},   {28593, "ISO-8859-3", S},
    {28594, "ISO-8859-4", S}, {28595, "ISO-8859-5", S}, {28596, "ISO-8859-6", S},   {28597, "ISO-8859-7", S},
    {28598, "ISO-8859-8", S}, {28599, "ISO-8859-9", S}, {28603, "ISO-8859-13", S},  {28605, "ISO-8859-15", S},
    {932, "CP932", D},        {936, "CP936", D},        {949, "CP949", D},          {950, "CP950", D},
    {1361, "JOHAB", D},
};
// Sizes gTableOnce and gTables, one slot per kPages row, so a row's index in kPages is also its
// table's index.
constexpr size_t kPageCount = std::size(kPages);

struct CharsetEntry {
  uint32_t charset;
  uint32_t codePage;
};

// The charsets the system's TranslateCharsetInfo knows, with their pages.
constexpr CharsetEntry kCharsets[] = {
    {0, 1252},   {2, 42},     {128, 932},  {129, 949},  {130, 1361}, {134, 936},  {136, 950}, {161, 1253},
    {162, 1254}, {163, 1258}, {177, 1255}, {178, 1256}, {186, 1257}, {204, 1251}, {222, 874}, {238, 1250},
};

// Relaxed order is enough because the value is read and written alone. It starts at UTF-8 and
// changes only through SetAnsiCodePage, which admits only pages IsValidCodePage accepts.
std::atomic<uint32_t> gAnsiCodePage{CP_UTF8};

const PageInfo* FindPage(uint32_t codePage) {
  for (const PageInfo& p : kPages)
    if (p.codePage == codePage) return &p;
  return nullptr;
}

// Only CP_ACP is replaced, and since SetAnsiCodePage refuses 0, the result is never 0.
uint32_t Resolve(uint32_t codePage) {
  return codePage == CP_ACP ? AnsiCodePage() : codePage;
}

// An iconv descriptor for one conversion call.
class Iconv {
 public:
  // iconv_open reports failure as (iconv_t)-1, not null, so an unknown iconv name raises EOSError
  // with EINVAL.
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) RaiseOSError(EINVAL);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  ~Iconv() { iconv_close(cd_); }

  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

  // Converts as much of [in, in + inLeft) as it can into `out`, flushing the
  // shift state at the end; answers errno of the stop (0 when all is done)
  // and advances `in`/`inLeft` past what was taken.
  int Convert(const char*& in, size_t& inLeft, std::string& out) {
    // A full buffer (E2BIG) is not a failure; what was written is appended and iconv is called
    // again. On EILSEQ or EINVAL iconv leaves `in` at the first byte it could not take.
    char buffer[256];
    for (;;) {
      char* dst = buffer;
      size_t room = sizeof buffer;
      const size_t r = iconv(cd_, const_cast<char**>(&in), &inLeft, &dst, &room);
      const int error = r == static_cast<size_t>(-1) ? errno : 0;
      out.append(buffer, dst);
      if (error == E2BIG) continue;
      if (error != 0) return error;
      dst = buffer;
      room = sizeof buffer;
      // This call has no input and flushes any closing shift sequence; it runs only once all input
      // was taken.
      iconv(cd_, nullptr, nullptr, &dst, &room);
      out.append(buffer, dst);
      return 0;
    }
  }

 private:
  iconv_t cd_;
};

struct SingleByteTable {
  char16_t toWide[256];
  uint8_t fromWide[65536];  // 0 means "not in the page" except for U+0000
};

// There is one flag and one pointer per kPages row. Concurrent first callers block in call_once
// until one of them has built the table, and later calls only read it.
std::once_flag gTableOnce[kPageCount];
const SingleByteTable* gTables[kPageCount];

const SingleByteTable* BuildTable(const PageInfo& page) {
  auto* table = new SingleByteTable{};
  Iconv cd("UTF-16LE", page.iconvName);
  for (int b = 255; b >= 0; --b) {
    const char byte = static_cast<char>(b);
    const char* in = &byte;
    size_t inLeft = 1;
    std::string wide;
    cd.Reset();
    const int error = cd.Convert(in, inLeft, wide);
    // A byte iconv rejects, or one giving more than one UTF-16 unit, maps to the unit of the same
    // number. For example, byte 0x98 of page 1251 reads as U+0098, and fromWide sends U+0098 back
    // to 0x98.
    char16_t unit = static_cast<char16_t>(b);
    if (error == 0 && wide.size() == 2)
      unit = static_cast<char16_t>(static_cast<unsigned char>(wide[0]) | static_cast<unsigned char>(wide[1])
                                                                             << 8);
    table->toWide[b] = unit;
    // Descending, so the lowest byte wins when two bytes share a character.
    table->fromWide[unit] = static_cast<uint8_t>(b);
  }
  return table;
}

const SingleByteTable& TableFor(const PageInfo& page) {
  // Precondition: `page` is a row of kPages, as FindPage returns, so the pointer difference is its
  // index.
  const size_t index = static_cast<size_t>(&page - kPages);
  std::call_once(gTableOnce[index], [&] { gTables[index] = BuildTable(page); });
  return *gTables[index];
}

const PageInfo& PageOrRaise(uint32_t codePage) {
  const PageInfo* page = FindPage(codePage);
  if (!page) RaiseOSError(EINVAL);
  return *page;
}

// Runs iconv over the whole input; what it cannot take is replaced by
// `replacement` in the output and skipped: one byte of code-page text, or one
// UTF-16 character (a surrogate pair as a whole) of wide text.
std::string ConvertAll(const char* to, const char* from, std::string_view input, std::string_view replacement,
                       bool wideInput) {
  Iconv cd(to, from);
  std::string out;
  out.reserve(input.size());
  const char* in = input.data();
  size_t inLeft = input.size();
  // Each pass converts up to the first input iconv rejects. For example, "a\x93" in page 932
  // converts 'a', then stops at the lone byte 0x93, which gets the replacement and a skip of 1,
  // giving u"a?".
  while (inLeft > 0 && cd.Convert(in, inLeft, out) != 0) {
    out += replacement;
    size_t skip = 1;
    if (wideInput) {
      const auto unitAt = [&](size_t k) {
        return static_cast<char16_t>(static_cast<unsigned char>(in[k]) | static_cast<unsigned char>(in[k + 1])
                                                                             << 8);
      };
      // Wide input is UTF-16LE, so a character is one two-byte unit, or four bytes for a high
      // surrogate followed by a low one. The inLeft >= 4 test keeps unitAt(2) inside the input.
      skip = 2;
      if (inLeft >= 4 && unitAt(0) >= 0xD800 && unitAt(0) <= 0xDBFF && unitAt(2) >= 0xDC00 &&
          unitAt(2) <= 0xDFFF)
        skip = 4;
    }
    skip = std::min(skip, inLeft);
    in += skip;
    inLeft -= skip;
    // Clears the shift state iconv stopped in before the rest is converted.
    cd.Reset();
  }
  return out;
}

}  // namespace

uint32_t AnsiCodePage() {
  return gAnsiCodePage.load(std::memory_order_relaxed);
}

void SetAnsiCodePage(uint32_t codePage) {
  if (!IsValidCodePage(codePage)) RaiseOSError(EINVAL);
  gAnsiCodePage.store(codePage, std::memory_order_relaxed);
}

// Page 0 is neither CP_UTF8 nor in kPages, which keeps CP_ACP itself out of the ANSI setting.
bool IsValidCodePage(uint32_t codePage) {
  return codePage == CP_UTF8 || FindPage(codePage) != nullptr;
}

// Page 0 resolves first, so under the default UTF-8 ANSI page this answers false. UTF-8 also
// answers false, since it has no kPages row.
bool IsSingleByteCodePage(uint32_t codePage) {
  const PageInfo* page = FindPage(Resolve(codePage));
  return page && page->kind == PageKind::kSingleByte;
}

std::u16string CodePageToWide(std::string_view text, uint32_t codePage) {
  codePage = Resolve(codePage);
  if (codePage == CP_UTF8) return Utf8DecodeLenient(text);
  const PageInfo& page = PageOrRaise(codePage);
  // One byte gives exactly one unit, so the output keeps the input's length and no byte fails.
  if (page.kind == PageKind::kSingleByte) {
    const SingleByteTable& table = TableFor(page);
    std::u16string out(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i) out[i] = table.toWide[static_cast<unsigned char>(text[i])];
    return out;
  }
  // The replacement is "?" as one UTF-16LE unit (two bytes), because this conversion's output is
  // UTF-16LE bytes.
  const std::string bytes = ConvertAll("UTF-16LE", page.iconvName, text, std::string_view("?\0", 2), false);
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return out;
}

std::string WideToCodePage(std::u16string_view text, uint32_t codePage) {
  codePage = Resolve(codePage);
  if (codePage == CP_UTF8) return Utf8Encode(text);
  const PageInfo& page = PageOrRaise(codePage);
  if (page.kind == PageKind::kSingleByte) {
    const SingleByteTable& table = TableFor(page);
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
      const char16_t c = text[i];
      const uint8_t b = table.fromWide[c];
      // fromWide holds 0 both for U+0000 and for a unit no byte maps to; only U+0000 keeps the
      // zero byte.
      out[i] = (b == 0 && c != 0) ? '?' : static_cast<char>(b);
    }
    return out;
  }
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  // Here the replacement is one byte, and wideInput makes a rejected surrogate pair a single '?';
  // for example, U+1F600 in page 932 gives "?".
  return ConvertAll(page.iconvName, "UTF-16LE", bytes, "?", true);
}

std::optional<uint32_t> CharsetToCodePage(uint32_t charset) {
  for (const CharsetEntry& e : kCharsets)
    if (e.charset == charset) return e.codePage;
  return std::nullopt;
}

}  // namespace qx
