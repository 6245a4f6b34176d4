/*
 * Tokenises source text on demand: the constructor reads the first token, and each NextToken call
 * skips blanks and control bytes, then picks identifier, string, number or single character from
 * the first byte. ReadNumber and ReadString continue from pos_ and set token_ and text_
 * themselves. The parser holds only a view of the text, which must outlive it.
 */
#include "Parser.h"

namespace qx {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

}  // namespace

TParser::TParser(std::string_view text) : source_(text) { NextToken(); }

// Bytes up to ' ' are skipped, including codes 0 to 4, so a single-character token never shares
// its kind with toEOF or the named kinds; bytes at 0x80 and above compare unsigned and are not
// skipped.
char TParser::NextToken() {
  while (pos_ < source_.size() && static_cast<unsigned char>(source_[pos_]) <= ' ') ++pos_;
  text_.clear();
  if (pos_ >= source_.size()) return token_ = toEOF;
  const char c = source_[pos_];
  const auto peek = [this](size_t ahead) { return pos_ + ahead < source_.size() ? source_[pos_ + ahead] : '\0'; };
  if (IsIdentStart(c)) {
    const size_t start = pos_;
    while (pos_ < source_.size() && IsIdentChar(source_[pos_])) ++pos_;
    text_ = source_.substr(start, pos_ - start);
    return token_ = toSymbol;
  }
  if (c == '\'' || c == '#') {
    ReadString();
    return token_;
  }
  // A '-' or '$' starts a number only when a suitable digit follows, so '-' alone or "$G" stays a
  // single-character token.
  if (IsDigit(c) || (c == '-' && IsDigit(peek(1))) || (c == '$' && IsHexDigit(peek(1)))) {
    ReadNumber();
    return token_;
  }
  text_.assign(1, c);
  ++pos_;
  return token_ = c;
}

void TParser::ReadNumber() {
  const size_t start = pos_;
  const auto digitsWhile = [this](bool (*accept)(char)) {
    while (pos_ < source_.size() && accept(source_[pos_])) ++pos_;
  };
  token_ = toInteger;
  if (source_[pos_] == '$') {
    ++pos_;
    digitsWhile(IsHexDigit);
  } else {
    if (source_[pos_] == '-') ++pos_;
    digitsWhile(IsDigit);
    // A dot without a digit after it ends the number and is read next as a symbol of its own.
    if (pos_ + 1 < source_.size() && source_[pos_] == '.' && IsDigit(source_[pos_ + 1])) {
      ++pos_;
      digitsWhile(IsDigit);
      token_ = toFloat;
    }
    // An exponent is taken only if a digit follows the e and its optional sign; otherwise pos_
    // stays before the e, so "1e" gives 1 and then the identifier e.
    if (pos_ < source_.size() && (source_[pos_] == 'e' || source_[pos_] == 'E')) {
      size_t next = pos_ + 1;
      if (next < source_.size() && (source_[next] == '+' || source_[next] == '-')) ++next;
      if (next < source_.size() && IsDigit(source_[next])) {
        pos_ = next;
        digitsWhile(IsDigit);
        token_ = toFloat;
      }
    }
  }
  text_ = source_.substr(start, pos_ - start);
}

void TParser::ReadString() {
  // Quoted runs and #nn codes follow each other without blanks; an unclosed
  // quote takes the rest of the text.
  token_ = toString;
  while (pos_ < source_.size()) {
    if (source_[pos_] == '\'') {
      ++pos_;
      while (pos_ < source_.size()) {
        if (source_[pos_] == '\'') {
          if (pos_ + 1 < source_.size() && source_[pos_ + 1] == '\'') {
            text_ += '\'';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        text_ += source_[pos_++];
      }
    } else if (source_[pos_] == '#' && pos_ + 1 < source_.size() && IsDigit(source_[pos_ + 1])) {
      ++pos_;
      unsigned code = 0;
      while (pos_ < source_.size() && IsDigit(source_[pos_])) code = code * 10 + static_cast<unsigned>(source_[pos_++] - '0');
      // The decimal code keeps only its low byte: #9 is a tab, and #321 is 321 & 0xFF = 65, 'A'.
      text_ += static_cast<char>(code & 0xFF);
    } else {
      break;
    }
  }
}

}  // namespace qx
