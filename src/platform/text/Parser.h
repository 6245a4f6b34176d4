// The platform's source-text tokeniser: splits a text into identifiers,
// numbers, quoted strings and single symbol characters, dropping white space
// between them. Masks and other small languages of the system are read with
// it. A parser belongs to one thread.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// Token kinds; any other token is a single character, its own kind.
inline constexpr char toEOF = 0;
inline constexpr char toSymbol = 1;   // an identifier: letter or "_", then letters, digits, "_"
inline constexpr char toString = 2;   // 'text' with '' for a quote, and #nn character codes
inline constexpr char toInteger = 3;  // digits with an optional leading "-", or "$" and hex digits
inline constexpr char toFloat = 4;    // an integer followed by a fraction or an exponent

class TParser {
 public:
  // Reads the first token.
  explicit TParser(std::string_view text);
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;

  char Token() const { return token_; }
  // The token's text: a string's characters without quotes, any other token
  // as it stands in the text.
  const std::string& TokenString() const { return text_; }
  // Moves to the next token and returns its kind (toEOF at the end).
  char NextToken();

 private:
  void ReadNumber();
  void ReadString();

  std::string_view source_;
  size_t pos_ = 0;
  char token_ = toEOF;
  std::string text_;
};

}  // namespace qx
