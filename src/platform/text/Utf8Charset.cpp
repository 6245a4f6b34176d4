/*
 * Cuts the text at its first zero byte, decodes it as strict UTF-8, and converts it to wide text
 * or to a charset's code page.
 */
#include "Utf8Charset.h"

#include <cerrno>

#include "CodePages.h"
#include "platform/classes/Exceptions.h"
#include "platform/files/OSError.h"
#include "Utf8.h"

namespace qx {
namespace {

constexpr uint32_t kDefaultCharset = 1;

std::string_view UpToZero(std::string_view text) {
  // Without a zero byte, find returns npos and the whole text is kept.
  return text.substr(0, text.find('\0'));
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) {
  return Utf8DecodeStrict(UpToZero(text)).value_or(std::u16string());
}

uint32_t CharsetCodePage(uint32_t charset) {
  if (charset == kDefaultCharset) return CP_ACP;
  const auto codePage = CharsetToCodePage(charset);
  if (!codePage) RaiseOSError(EINVAL);
  return *codePage;
}

std::string Utf8ToCharset(std::string_view text, uint32_t charset) {
  text = UpToZero(text);
  // An empty text returns before the charset is looked up, so it never raises.
  if (text.empty()) return std::string();
  const auto wide = Utf8DecodeStrict(text);
  if (!wide) throw Exception("Wrong charset: utf8 is needed (%s)", {std::string(text)});
  return WideToCodePage(*wide, CharsetCodePage(charset));
}

}  // namespace qx
