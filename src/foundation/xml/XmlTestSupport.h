// Test support for the XML library: a stream over a string, and loading a
// text into a fresh document with its compact text or its error as result.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "XmlLib.h"
#include "XmlNodes.h"
#include "XmlParser.h"

namespace qx::testing {

class StringStream : public TStream {
 public:
  explicit StringStream(std::string data = {}) : data_(std::move(data)) {}

  int32_t Read(void* buffer, int32_t count) override {
    const auto n =
        static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(data_.size()) - position_));
    if (n <= 0) return 0;
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int32_t Write(const void* buffer, int32_t count) override {
    data_.resize(std::max(data_.size(), static_cast<size_t>(position_ + count)));
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                         : origin == TSeekOrigin::soCurrent ? position_
                                                            : static_cast<int64_t>(data_.size());
    position_ = base + offset;
    return position_;
  }
  void SetSize(int64_t size) override { data_.resize(static_cast<size_t>(size)); }

  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  int64_t position_ = 0;
};

// Parses `text` into the children of a new document (a string source, or a
// stream source with that block size) and answers the document's compact
// text, or "error: " and the message.
inline std::string LoadCompact(std::string_view text, bool preserveWhiteSpace, int32_t blockSize = 0) {
  Ref<IXmlDocument> doc = NewXmlDocument("", "", "", nullptr);
  auto& object = static_cast<TXmlDocument&>(XmlNodeOf(doc.get()));
  try {
    StringStream stream{std::string(text)};
    TXmlStrSource strSource(text);
    TXmlStmSource stmSource(stream, std::max(blockSize, 1));
    TXmlSource& source = blockSize == 0 ? static_cast<TXmlSource&>(strSource) : stmSource;
    ParseXML(object, source, preserveWhiteSpace);
  } catch (const XmlLibException& e) {
    return "error: " + e.Message();
  }
  doc->SetPreserveWhiteSpace(true);
  return doc->GetXML();
}

}  // namespace qx::testing
