// Fuzz target: component streams from other stations. Any bytes read into a
// fixture object through the entry point, or through a reader on two
// streams, must end in success or in one of the reader's own exceptions
// (EReadError, eCompRWException, EAssertionFailed); anything else, or a
// sanitizer report, is a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/collections/SortColl.h"
#include "platform/classes/Assert.h"
#include "platform/classes/Classes.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/Variant.h"
#include "reference/streaming/NetReader.h"
#include "reference/streaming/comprw.h"

namespace qx {
namespace {

class TFuzzFont : public TPersistent {
  QX_DECLARE_CLASS()
  TFuzzFont() = default;
  std::string name;
  int32_t size = 0;
};

const TClassInfo& TFuzzFont::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFuzzFont>("TFuzzFont", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Name", &TFuzzFont::name)
                                   .Field("Size", &TFuzzFont::size));
  return info;
}

class TFuzzLine : public TCollectionItem {
  QX_DECLARE_CLASS()
  explicit TFuzzLine(TCollection* collection) : TCollectionItem(collection) {}
  std::string text;
};

const TClassInfo& TFuzzLine::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFuzzLine>("TFuzzLine", TCollectionItem::StaticClassInfo())
                                   .Factory<TCollection*>()
                                   .Field("Text", &TFuzzLine::text));
  return info;
}

class TFuzzRow : public TIntegerID {
  QX_DECLARE_CLASS()
  explicit TFuzzRow(int32_t ident) : TIntegerID(ident) {}
  std::string name;
};

const TClassInfo& TFuzzRow::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFuzzRow>("TFuzzRow", TIntegerID::StaticClassInfo())
                                   .Factory<int32_t>()
                                   .Field("Name", &TFuzzRow::name));
  return info;
}

const TTypeInfo& FuzzShadeType() {
  static const TTypeInfo info = TTypeInfo::Enumeration("TFuzzShade", {"fsLight", "fsDark"});
  return info;
}

const TTypeInfo& FuzzShadesType() {
  static const TTypeInfo info = TTypeInfo::Set("TFuzzShades", FuzzShadeType());
  return info;
}

TOwned<TSortCollection> NewFuzzRows() {
  TOwned<TSortCollection> rows(new TSortCollection);
  rows->SetItemClass(&TFuzzRow::StaticClassInfo());
  return rows;
}

// One property of each kind a stream can address, a nested object, a
// platform collection, a sort collection and a string list.
class TFuzzTarget : public TPersistent {
  QX_DECLARE_CLASS()
  TFuzzTarget()
      : lines(new TCollection(TFuzzLine::StaticClassInfo())), rows(NewFuzzRows()), strings(new TStringList) {}
  int32_t count = 0;
  int32_t shade = 0;
  int32_t shades = 0;
  bool flag = false;
  char letter = ' ';
  std::string text;
  std::u16string wide;
  double ratio = 0;
  double when = 0;
  int64_t big = 0;
  Variant any;
  TFuzzFont fontStorage;
  TFuzzFont* font = &fontStorage;
  TOwned<TCollection> lines;
  TOwned<TSortCollection> rows;
  TOwned<TStringList> strings;
  TCollection* Lines() const { return lines.get(); }
  TSortCollection* Rows() const { return rows.get(); }
  TStringList* Strings() const { return strings.get(); }
};

const TClassInfo& TFuzzTarget::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFuzzTarget>("TFuzzTarget", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Field("Count", &TFuzzTarget::count)
                                   .Field("Shade", FuzzShadeType(), &TFuzzTarget::shade)
                                   .Field("Shades", FuzzShadesType(), &TFuzzTarget::shades)
                                   .Field("Flag", &TFuzzTarget::flag)
                                   .Field("Letter", &TFuzzTarget::letter)
                                   .Field("Text", &TFuzzTarget::text)
                                   .Field("Wide", &TFuzzTarget::wide)
                                   .Field("Ratio", &TFuzzTarget::ratio)
                                   .Field("When", TypeInfoTDateTime(), &TFuzzTarget::when)
                                   .Field("Big", &TFuzzTarget::big)
                                   .Field("Any", &TFuzzTarget::any)
                                   .Field("Font", &TFuzzTarget::font)
                                   .Property("Lines", &TFuzzTarget::Lines)
                                   .Property("Rows", &TFuzzTarget::Rows)
                                   .Property("Strings", &TFuzzTarget::Strings));
  return info;
}

// A sorted collection class the stream may name.
class TFuzzRows : public TSortCollection {
  QX_DECLARE_CLASS()
  TFuzzRows() { SetItemClass(&TFuzzRow::StaticClassInfo()); }
};

const TClassInfo& TFuzzRows::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFuzzRows>("TFuzzRows", TSortCollection::StaticClassInfo()).Factory<>());
  return info;
}

// A component with a reference to another, a nested root it owns and rows.
class TFuzzBox : public TComponent {
  QX_DECLARE_CLASS()
  explicit TFuzzBox(TComponent* owner) : TComponent(owner), rows(new TFuzzRows) {}
  int32_t size = 0;
  TComponent* link = nullptr;
  TOwned<TComponent> inner;
  TOwned<TFuzzRows> rows;
  TComponent* Inner() const { return inner.get(); }
  void SetInner(TComponent* box) {
    if (box != inner.get()) inner.reset(box);
  }
  TFuzzRows* Rows() const { return rows.get(); }

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    if (operation == opRemove && component == link) link = nullptr;
    TComponent::Notification(component, operation);
  }
};

const TClassInfo& TFuzzBox::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TFuzzBox>("TFuzzBox", TComponent::StaticClassInfo())
                                   .Factory<TComponent*>()
                                   .Field("Size", &TFuzzBox::size)
                                   .Field("Link", &TFuzzBox::link)
                                   .Property("Inner", &TFuzzBox::Inner, &TFuzzBox::SetInner)
                                   .Property("Rows", &TFuzzBox::Rows));
  return info;
}

// The classes a stream may ask the entry point to make.
void RegisterFuzzClasses() {
  static const bool registered = [] {
    RegisterClass(TFuzzBox::StaticClassInfo());
    RegisterClass(TFuzzRows::StaticClassInfo());
    RegisterClass(TFuzzRow::StaticClassInfo());
    return true;
  }();
  (void)registered;
}

// Runs one read; the exceptions that corrupt input may raise are the
// expected outcome, anything else escapes and stops the target. Component
// trees add the platform's own refusals: an unknown class and a bad or
// taken component name.
template <class Read>
void Expecting(const Read& read) {
  try {
    read();
  } catch (const EReadError&) {
  } catch (const eCompRWException&) {
  } catch (const EAssertionFailed&) {
  } catch (const EClassNotFound&) {
  } catch (const EComponentError&) {
  }
}

}  // namespace
}  // namespace qx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  const std::string input(reinterpret_cast<const char*>(data), size);
  RegisterFuzzClasses();

  Expecting([&input] {
    TFuzzTarget target;
    NetObjectFromString(&target, input);
  });
  // With no object the class named by the stream decides.
  Expecting([&input] { FreeObject(NetObjectFromString(nullptr, input)); });
  // A given component and a given sorted collection holding rows.
  Expecting([&input] {
    TOwned<TFuzzBox> box(new TFuzzBox(nullptr));
    new TFuzzBox(box.get());
    NetObjectFromString(box.get(), input);
  });
  Expecting([&input] {
    TOwned<TFuzzRows> rows(new TFuzzRows);
    for (const int32_t ident : {1, 2, 3}) rows->AddNew(ident);
    rows->SetDuplicates(dupIgnore);
    NetObjectFromString(rows.get(), input);
  });
  // Two streams: the first byte says where the struc part ends.
  if (size > 0) {
    const size_t split = 1 + data[0] % size;
    Expecting([&input, split] {
      TStringStream struc(input.substr(1, split - 1)), values(input.substr(split));
      TFuzzTarget target;
      NetReadObject(&target, &struc, values);
    });
  }
  return 0;
}
