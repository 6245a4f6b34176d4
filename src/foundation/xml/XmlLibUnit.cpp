#include "XmlLib.h"
#include "XmlNameTable.h"
#include "foundation/errors/errorsLib.h"

namespace qx {
namespace {

void InitXmlLib() {
  SetSharedNameTable(new TXmlNameTable());
  SetEncodingHook(&EncodingCodePage);
  // The error library keeps no stack for the library's own failures.
  AddIgnoreStackExceptionClassName("XmlLibException");
}

void DoneXmlLib() {
  SetSharedNameTable(nullptr);
}

}  // namespace

const UnitEntry XmlLibUnit = {"XmlLib", &InitXmlLib, &DoneXmlLib};

}  // namespace qx
