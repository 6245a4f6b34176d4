// Fuzz target: event records from other stations. Any bytes read as a
// record must end in success or in the stream's read error; a record read
// is written and read again to the same fields; and the payload of an
// item-with-properties record is read into a fixture item through the
// component stream entry point, which may refuse it only with the reader's
// own exceptions. Anything else, or a sanitizer report, is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/classes/Assert.h"
#include "platform/classes/Classes.h"
#include "platform/files/MemoryStreams.h"
#include "reference/RefEvents.h"
#include "reference/streaming/comprw.h"
#include "reference/referent.h"

namespace qx {
namespace {

class TFuzzItem : public TReferentItem {
  QX_DECLARE_CLASS()
  explicit TFuzzItem(int32_t ident) : TReferentItem(ident) {}
  std::string name;
  int32_t size = 0;
  double when = 0;
};

const TClassInfo& TFuzzItem::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFuzzItem>("TFuzzItem", TReferentItem::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Name", &TFuzzItem::name)
                                   .Field("Size", &TFuzzItem::size)
                                   .Field("When", TypeInfoTDateTime(), &TFuzzItem::when));
  return info;
}

bool SameFields(const TRefEventUserInfo& a, const TRefEventUserInfo& b) {
  return a.SenderName == b.SenderName && a.EventType == b.EventType && a.DataVersion == b.DataVersion &&
         a.ItemIdent == b.ItemIdent && a.ChildIdent == b.ChildIdent && a.ProcNumber == b.ProcNumber &&
         a.Payload() == b.Payload();
}

void ReadPayloadItem(const TRefEventUserInfo& event) {
  TOwned<TFuzzItem> item(new TFuzzItem(event.ItemIdent));
  try {
    NetObjectFromString(item.get(), event.GetPayloadText());
  } catch (const EReadError&) {
  } catch (const eCompRWException&) {
  } catch (const EAssertionFailed&) {
  } catch (const EClassNotFound&) {
  }
}

}  // namespace
}  // namespace qx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  TOwned<TRefEventUserInfo> event(new TRefEventUserInfo(nullptr));
  try {
    TStringStream input(std::string(reinterpret_cast<const char*>(data), size));
    event->ReadFromStream(input);
  } catch (const EReadError&) {
    return 0;
  }
  TStringStream written;
  event->WriteToStream(written);
  written.SetPosition(0);
  TOwned<TRefEventUserInfo> again(new TRefEventUserInfo(nullptr));
  again->ReadFromStream(written);
  // A child ident of 0 is not written; every other field comes back.
  if (!SameFields(*event, *again)) std::abort();
  if (event->EventType == seItemModifiedWithProps && !event->Payload().empty()) ReadPayloadItem(*event);
  return 0;
}
