// Shared check of the fuzz targets: a document that loaded must survive its
// binary form unchanged.
#pragma once

#include <cstdlib>
#include <string>

#include "foundation/xml/XmlLib.h"

namespace qx::fuzz {

// Aborts (a finding) when the document's binary form does not load back to
// the same text.
inline void CheckBinaryRoundTrip(IXmlDocument& doc) {
  const std::string text = doc.GetXML();
  Ref<IXmlDocument> copy = NewXmlDocument("", "", "", nullptr);
  copy->SetPreserveWhiteSpace(doc.GetPreserveWhiteSpace());
  copy->LoadBinaryXML(doc.GetBinaryXML());
  if (copy->GetXML() != text) std::abort();
}

}  // namespace qx::fuzz
