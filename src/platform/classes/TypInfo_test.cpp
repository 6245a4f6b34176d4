/*
 * Exercises the run-time type information layer through two small persistent classes. TSwatch
 * registers factories, accessor properties, direct fields and published methods. TPatch derives
 * from it, declares Shade again with a default and adds a read-only Note. Each class record is
 * built once in a function-local static and chains to its parent's record, so lookups by name or
 * code address, property lists and InheritsFrom all reach the ancestors. The generic Get/Set*Prop
 * helpers are checked against the raw members, and the class registry is filled and emptied within
 * one case so it ends as it began.
 */
#include "TypInfo.h"

#include <gtest/gtest.h>

#include "Classes.h"

namespace qx {
namespace {

// The values 0, 1 and 2 follow the order of the names given to ShadeType, so writing ordinal 2
// through the Shade property yields shNone.
enum class TShade : uint8_t { shLight, shDark, shNone };

const TTypeInfo& ShadeType() {
  // Built once on first call, so every caller gets the same object; later cases compare its
  // address with BaseType and CompType.
  static const TTypeInfo info = TTypeInfo::Enumeration("TShade", {"shLight", "shDark", "shNone"});
  return info;
}

class TSwatch : public TPersistent {
  QX_DECLARE_CLASS()

  TSwatch() = default;
  // Matched by the Factory<int32_t> registration, which is how Create<int32_t>(9) ends up with
  // code 9.
  explicit TSwatch(int32_t code) : code(code) {}

  int32_t Code() const { return code; }
  void SetCode(int32_t value) { code = value; }
  TShade Shade() const { return shade; }
  void SetShade(TShade value) { shade = value; }

  int32_t code = 0;
  TShade shade = TShade::shLight;
  std::string label;
  double weight = 0;
  // Drives Label's stored specifier through the lambda below, so setting it changes IsStoredProp
  // without touching the property record.
  bool hidden = false;
};

// Code addresses of published methods.
constexpr char kSwatchRefresh = 0, kSwatchClear = 0, kPatchRefresh = 0;

const TClassInfo& TSwatch::StaticClassInfo() {
  // The order of the Property and Field calls is the order Properties() reports. Shade is given no
  // default here, so it reads back as NoDefault.
  static const TClassInfo info(
      TClassDef<TSwatch>("TSwatch", TPersistent::StaticClassInfo())
          .Factory<>()
          .Factory<int32_t>()
          .Property("Code", &TSwatch::Code, &TSwatch::SetCode, {.Default = 0})
          .Property("Shade", ShadeType(), &TSwatch::Shade, &TSwatch::SetShade)
          .Field("Label", &TSwatch::label, {.Stored = TStoredSpec::By([](const TObject& o) {
                                              // Label is stored only while hidden is false; Code,
                                              // given no specifier, gets a constant one.
                                              return !static_cast<const TSwatch&>(o).hidden;
                                            })})
          .Field("Weight", &TSwatch::weight)
          .Method("Refresh", &kSwatchRefresh)
          .Method("Clear", &kSwatchClear));
  return info;
}

// Declares "Shade" again (with a default) and adds one property.
class TPatch : public TSwatch {
  QX_DECLARE_CLASS()

  TPatch() = default;
  const std::string& Note() const { return note; }

  std::string note;
};

const TClassInfo& TPatch::StaticClassInfo() {
  // The Shade declared here keeps its inherited place in Properties() yet reports Default 1. Only
  // the no-argument factory is registered, so TSwatch's int32_t constructor is not reachable
  // through this record.
  static const TClassInfo info(TClassDef<TPatch>("TPatch", TSwatch::StaticClassInfo())
                                   .Factory<>()
                                   .Property("Note", &TPatch::Note)
                                   .Property("Shade", ShadeType(), &TSwatch::Shade, &TSwatch::SetShade,
                                             {.Default = 1})
                                   .Method("Refresh", &kPatchRefresh));
  return info;
}

// Collects property names in the order Properties() yields them, inherited ones first.
std::vector<std::string> Names(const TClassInfo& info) {
  std::vector<std::string> names;
  for (const TPropInfo* p : info.Properties()) names.push_back(p->Name);
  return names;
}

TEST(TypInfo, MethodsByNameAndByCodeThroughTheAncestors) {
  const TClassInfo& patch = TPatch::StaticClassInfo();
  // Lookup ignores case, and TPatch's own Refresh hides the one TSwatch registered.
  EXPECT_EQ(&kPatchRefresh, patch.MethodAddress("REFRESH"));  // the descendant's own comes first
  EXPECT_EQ(&kSwatchClear, patch.MethodAddress("Clear"));
  EXPECT_EQ(nullptr, patch.MethodAddress("Missing"));
  // Finding the name from a TSwatch address shows that the code-address search walks up to the
  // ancestors.
  EXPECT_EQ("Refresh", patch.MethodName(&kSwatchRefresh));
  // An ancestor's record never sees a method that only a descendant registered.
  EXPECT_EQ("", TSwatch::StaticClassInfo().MethodName(&kPatchRefresh));
  EXPECT_EQ("", patch.MethodName(nullptr));
}

TEST(TypInfo, PropertiesInDeclarationOrderInheritedFirst) {
  EXPECT_EQ((std::vector<std::string>{"Code", "Shade", "Label", "Weight"}),
            Names(TSwatch::StaticClassInfo()));
  const TClassInfo& patch = TPatch::StaticClassInfo();
  EXPECT_EQ((std::vector<std::string>{"Code", "Shade", "Label", "Weight", "Note"}), Names(patch));
  // Lookup by name ignores case and finds the descendant's record for Shade, with its default of
  // 1.
  EXPECT_EQ(1, patch.FindProperty("shade")->Default);
  EXPECT_EQ(NoDefault, TSwatch::StaticClassInfo().FindProperty("Shade")->Default);
  EXPECT_EQ(nullptr, patch.FindProperty("Missing"));
  EXPECT_TRUE(patch.InheritsFrom(TPersistent::StaticClassInfo()));
  EXPECT_FALSE(TSwatch::StaticClassInfo().InheritsFrom(patch));
  EXPECT_EQ(tkClass, patch.TypeInfo().Kind());
  EXPECT_EQ(&patch, patch.TypeInfo().ClassType());
}

TEST(TypInfo, KindsGettersSettersAndStoredSpecifiers) {
  TOwned<TSwatch> swatch(new TSwatch);
  const TClassInfo& info = swatch->ClassType();
  const TPropInfo& code = *info.FindProperty("Code");
  const TPropInfo& shade = *info.FindProperty("Shade");
  const TPropInfo& label = *info.FindProperty("Label");
  const TPropInfo& weight = *info.FindProperty("Weight");
  EXPECT_EQ(tkInteger, code.PropType->Kind());
  EXPECT_EQ(tkEnumeration, shade.PropType->Kind());
  EXPECT_EQ(tkLString, label.PropType->Kind());
  EXPECT_EQ(tkFloat, weight.PropType->Kind());

  // Ordinal writes serve both integer and enumeration properties; 2 lands in shade as shNone.
  SetOrdProp(*swatch, code, 17);
  SetOrdProp(*swatch, shade, 2);
  SetStrProp(*swatch, label, "red");
  SetFloatProp(*swatch, weight, 0.25);
  EXPECT_EQ(17, swatch->code);
  EXPECT_EQ(TShade::shNone, swatch->shade);
  // The value written as a narrow string reads back as UTF-16.
  EXPECT_EQ(u"red", GetWideStrProp(*swatch, label));
  EXPECT_EQ(0.25, GetFloatProp(*swatch, weight));

  EXPECT_TRUE(code.Stored.IsConstant());
  EXPECT_FALSE(label.Stored.IsConstant());
  EXPECT_TRUE(IsStoredProp(*swatch, label));
  swatch->hidden = true;
  EXPECT_FALSE(IsStoredProp(*swatch, label));

  // Reading an integer property as a string throws instead of formatting the number.
  EXPECT_THROW(GetStrProp(*swatch, code), EPropertyConvertError);
  const TPropInfo& note = *TPatch::StaticClassInfo().FindProperty("Note");
  EXPECT_TRUE(note.HasGetter());
  EXPECT_FALSE(note.HasSetter());
  TOwned<TPatch> patch(new TPatch);
  // Note has a getter only, so writing it throws EPropertyError.
  EXPECT_THROW(SetStrProp(*patch, note, "x"), EPropertyError);
}

TEST(TypInfo, PropertyRecordsMadeAtRunTime) {
  int calls = 0;
  TPropAccessor<int64_t> access;
  // The getter counts its calls, so the reads below return 1 and then 2: each read runs the
  // accessor again.
  access.get = [&calls](const TObject&) { return ++calls; };
  const TPropInfo counter("Counter", TypeInfoOf<int32_t>(), access);
  TOwned<TSwatch> swatch(new TSwatch);
  EXPECT_EQ(1, GetOrdProp(*swatch, counter));
  EXPECT_EQ(2, GetOrdProp(*swatch, counter));
  // The value form must match the type's kind.
  EXPECT_THROW(TPropInfo("Bad", TypeInfoOf<std::string>(), access), EPropertyConvertError);
}

TEST(TypInfo, EnumerationNamesAndSets) {
  EXPECT_EQ("shDark", GetEnumName(ShadeType(), 1));
  // An ordinal outside the names, 3 here, gives an empty string.
  EXPECT_EQ("", GetEnumName(ShadeType(), 3));
  EXPECT_EQ("True", GetEnumName(TypeInfoOf<bool>(), 1));
  // Integer types give the number in decimal as the name.
  EXPECT_EQ("-7", GetEnumName(TypeInfoOf<int32_t>(), -7));
  // Name lookup ignores case; an unknown name gives -1.
  EXPECT_EQ(2, GetEnumValue(ShadeType(), "SHNONE"));
  EXPECT_EQ(-1, GetEnumValue(ShadeType(), "shGrey"));
  // A subrange over 1..2 shares its base type's names, so 2 still names shNone.
  const TTypeInfo dark = TTypeInfo::SubRange("TDarkShade", ShadeType(), 1, 2);
  EXPECT_EQ(&ShadeType(), &dark.BaseType());
  EXPECT_EQ("shNone", GetEnumName(dark, 2));
  const TTypeInfo shades = TTypeInfo::Set("TShades", ShadeType());
  EXPECT_EQ(tkSet, shades.Kind());
  EXPECT_EQ(&ShadeType(), shades.CompType());
}

TEST(TypInfo, FactoriesAndClassLookup) {
  const TClassInfo& info = TSwatch::StaticClassInfo();
  TOwned<TObject> made(info.Create<int32_t>(9));
  EXPECT_EQ("TSwatch", made->ClassName());
  EXPECT_EQ(9, static_cast<TSwatch*>(made.get())->code);
  EXPECT_TRUE(info.CanCreate<>());
  EXPECT_FALSE(TPatch::StaticClassInfo().CanCreate<int32_t>());  // constructors are not inherited
  // Creating through a factory the class never registered throws EAbstractError.
  EXPECT_THROW(TPatch::StaticClassInfo().Create<int32_t>(1), EAbstractError);

  // GetClass returns null for an unregistered name; FindClass throws EClassNotFound instead.
  EXPECT_EQ(nullptr, GetClass("TPatch"));
  RegisterClass(TPatch::StaticClassInfo());
  EXPECT_EQ(&TPatch::StaticClassInfo(), GetClass("tpatch"));
  try {
    FindClass("TNowhere");
    ADD_FAILURE();
  } catch (const EClassNotFound& e) {
    EXPECT_EQ("Class TNowhere not found", e.Message());
  }
  // Unregistering restores the registry, so GetClass is null again afterwards.
  UnRegisterClass(TPatch::StaticClassInfo());
  EXPECT_EQ(nullptr, GetClass("TPatch"));
}

}  // namespace
}  // namespace qx
