// Shared check of the fuzz targets: a document that loaded must survive its
// binary form unchanged.
#pragma once

#include <cstdlib>
#include <string>

#include "foundation/xml/XmlBinary.h"
#include "foundation/xml/XmlLib.h"
#include "platform/files/MemoryStreams.h"

namespace qx::fuzz {

// Aborts (a finding) when the document's binary form, with 8-bit or with
// UTF-16 strings, does not load back to the same text.
inline void CheckBinaryRoundTrip(IXmlDocument& doc) {
  const std::string text = doc.GetXML();
  const auto loadsBack = [&](auto load) {
    Ref<IXmlDocument> copy = NewXmlDocument("", "", "", nullptr);
    copy->SetPreserveWhiteSpace(doc.GetPreserveWhiteSpace());
    load(*copy);
    return copy->GetXML() == text;
  };
  if (!loadsBack([&](IXmlDocument& copy) { copy.LoadBinaryXML(doc.GetBinaryXML()); })) std::abort();
  TStringStream wide;
  doc.SaveBinary(wide, kBinXmlWideStrings);
  if (!loadsBack([&](IXmlDocument& copy) { copy.LoadFromStream(wide); })) std::abort();
}

}  // namespace qx::fuzz
