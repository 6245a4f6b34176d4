/*
 * Checks the array-of-const helpers on records built from local values. It covers conversions and
 * their exact EVarRecException texts, kind classification and VarRecGetValue, and object, class
 * and interface extraction. It also covers owned copies that outlive their sources and stop
 * sharing with them, and display texts.
 */
#include "foundation/helpers/VarRecUt.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/classes/Classes.h"
#include "platform/testing/Messages.h"

namespace qx {
namespace {

using testing::MessageOf;

// Makes the reference count public so the tests can see owned copies take and give back interface
// references.
class TCounted : public TInterfacedObject {
 public:
  using TInterfacedObject::RefCount;
};

TEST(VarRecUt, ConversionsAndTheirMessages) {
  const double pi = 3.5;
  const std::string ansi = "ansi";
  const std::string shortString = "short";
  const int64_t big = int64_t{1} << 40;
  const Variant variant(12);
  const std::u16string wide = u"wide";
  // The short-string kind is filled in by hand, and the record points at shortString, which must
  // outlive it.
  TVarRec shortRec;
  shortRec.VType = vtString;
  shortRec.VString = &shortString;

  EXPECT_EQ(-5, VarRecToInt64(TVarRec(-5)));
  EXPECT_EQ(big, VarRecToInt64(TVarRec(big)));
  EXPECT_EQ(3.5, VarRecToExtended(TVarRec(pi)));
  EXPECT_EQ("x", VarRecToStr(TVarRec('x')));
  EXPECT_EQ("short", VarRecToStr(shortRec));
  EXPECT_EQ("pchar", VarRecToStr(TVarRec("pchar")));
  EXPECT_EQ("ansi", VarRecToStr(TVarRec(ansi)));
  EXPECT_EQ("12", VarRecToStr(TVarRec(variant)));
  EXPECT_EQ(u"wide", VarRecToWideStr(TVarRec(wide)));
  EXPECT_EQ(u"w", VarRecToWideStr(TVarRec(u'w')));
  // The wide conversion also accepts narrow text, because it takes VarRecToStr's kinds too.
  EXPECT_EQ(u"ansi", VarRecToWideStr(TVarRec(ansi)));

  // Each pair is a call that must raise, with its message; the leading number is the record's
  // kind, for example 3 for the double, 11 for the std::string and 16 for the 64-bit integer.
  const std::pair<std::function<void()>, const char*> failures[] = {
      {[&] { VarRecToInt64(TVarRec(pi)); }, "3 is illegal variant type for integer"},
      {[&] { VarRecToExtended(TVarRec(1)); }, "0 is illegal variant type for extended"},
      {[&] { VarRecToStr(TVarRec(1)); }, "illegal type for string"},
      {[&] { VarRecToWideStr(TVarRec(1)); }, "illegal type for wide string"},
      {[&] { VarRecClassRefValue(TVarRec(true)); }, "1 is illegal variant type for class"},
      {[&] { VarRecInstanceValue(TVarRec(ansi)); }, "11 is illegal variant type for instance"},
      {[&] { VarRecInterfaceValue(TVarRec(big)); }, "16 is illegal variant type for interface"},
      {[&] { VarRecClassRefValue(TVarRec(static_cast<const void*>(&pi))); },
       "VarRecClassRefValue: only null pointers acceptable"},
      {[&] { VarRecInstanceValue(TVarRec(static_cast<const void*>(&pi))); },
       "VarRecInstanceValue: only null pointers acceptable"},
      {[&] { VarRecInterfaceValue(TVarRec(static_cast<const void*>(&pi))); },
       "VarRecInterfaceValue: only null pointers acceptable"},
  };
  for (const auto& [action, message] : failures) EXPECT_EQ(message, MessageOf<EVarRecException>(action));
}

// A class reference comes from a class record or from an object's class; a null object and a null
// pointer both give null.
TEST(VarRecUt, ObjectsClassesAndInterfaces) {
  TOwned<TPersistent> object(new TPersistent);
  TObject* none = nullptr;
  EXPECT_EQ(&TPersistent::StaticClassInfo(), VarRecClassRefValue(TVarRec(object.get())));
  EXPECT_EQ(nullptr, VarRecClassRefValue(TVarRec(none)));
  EXPECT_EQ(&TPersistent::StaticClassInfo(), VarRecClassRefValue(TVarRec(&TPersistent::StaticClassInfo())));
  EXPECT_EQ(nullptr, VarRecClassRefValue(TVarRec(nullptr)));
  EXPECT_EQ(object.get(), VarRecInstanceValue(TVarRec(object.get())));
  // TPersistent answers no interface, so an object record gives null here instead of raising.
  EXPECT_EQ(nullptr, VarRecInterfaceValue(TVarRec(object.get())));  // answers no interface
  Ref<TCounted> counted = MakeRef<TCounted>();
  EXPECT_EQ(counted.get(), VarRecInterfaceValue(TVarRec(static_cast<IInterface*>(counted.get()))));
}

// Boolean, character, currency and variant records all classify as vkNone; a null pointer is
// vkNilPointer, but a null interface is still vkInterface. On failure the kind is printed so the
// cases can be told apart.
TEST(VarRecUt, ValueKindsAndGetValue) {
  const double d = 1;
  const Currency money{5};
  const Variant v(1);
  TOwned<TPersistent> object(new TPersistent);
  const struct {
    TVarRec rec;
    TVarRecValueKind kind;
  } cases[] = {
      {TVarRec(1), vkInteger},        {TVarRec(true), vkNone},
      {TVarRec('c'), vkNone},         {TVarRec(d), vkExtended},
      {TVarRec(nullptr), vkNilPointer}, {TVarRec("p"), vkString},
      {TVarRec(object.get()), vkInstance}, {TVarRec(&TPersistent::StaticClassInfo()), vkClass},
      {TVarRec(u'w'), vkWideString},  {TVarRec(money), vkNone},
      {TVarRec(v), vkNone},           {TVarRec(static_cast<IInterface*>(nullptr)), vkInterface},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, VarRecValueKind(c.rec)) << int{c.rec.VType};

  TVarRecValue out;
  const int64_t big = 9;
  EXPECT_EQ(vkInteger, VarRecGetValue(TVarRec(big), out));
  EXPECT_EQ(9, out.Integer);
  EXPECT_EQ(vkWideString, VarRecGetValue(TVarRec(u"hi"), out));
  EXPECT_EQ(u"hi", out.WideString);
  EXPECT_EQ(vkInstance, VarRecGetValue(TVarRec(object.get()), out));
  EXPECT_EQ(object.get(), out.Instance);
}

TEST(VarRecUt, OwnedCopiesOutliveTheirSources) {
  TArrayOfConst values;
  Ref<TCounted> counted = MakeRef<TCounted>();
  {
    // The sources are created, copied and then changed inside this scope; the copies must keep the
    // old values after the scope ends.
    std::string text = "abc";
    const char* pchar = "zero";
    double d = 2.5;
    int64_t big = -7;
    Variant variant("v");
    for (const TVarRec& rec :
         {TVarRec(text), TVarRec(pchar), TVarRec(d), TVarRec(big), TVarRec(variant),
          TVarRec(static_cast<IInterface*>(counted.get())), TVarRec(7)})
      values.emplace_back(rec);
    text = "changed";
    d = 0;
  }
  // The count is two: one for the Ref and one for the interface copy held by values[5].
  EXPECT_EQ(2, counted->RefCount());
  EXPECT_EQ(vtAnsiString, values[1].VType());  // a zero-terminated string becomes a string
  const std::string text = ArrayOfConstToStr(ArrayOfConstValues(values));
  // The variant displays as empty, which gives ", , ". The interface address varies, so only the
  // start and the end are compared.
  EXPECT_TRUE(text.starts_with("abc, zero, 2.5, -7, , Interface instance ")) << text;
  EXPECT_TRUE(text.ends_with(", 7")) << text;
  EXPECT_EQ("abc", VarRecToStr(values[0].Rec()));
  EXPECT_EQ("v", VarRecToStr(values[4].Rec()));

  // Copying the vector deep-copies each element, which adds another interface reference and a
  // separate string buffer.
  TArrayOfConst copy = values;  // deep copies
  EXPECT_EQ(3, counted->RefCount());
  EXPECT_NE(values[0].Rec().VAnsiString, copy[0].Rec().VAnsiString);
  // Freeing empties the vector, and destroying its elements releases their interface reference.
  FreeArrayOfConst(values);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(2, counted->RefCount());
  EXPECT_EQ(2.5, VarRecToExtended(copy[2].Rec()));

  // Finalising treats each copy differently: the string keeps its kind, the double falls back to
  // kind 0 (vtInteger), and the interface is released down to the Ref's own reference.
  FinalizeVarRec(copy[0]);  // a string stays a string, emptied
  EXPECT_EQ(vtAnsiString, copy[0].VType());
  EXPECT_EQ("", VarRecToStr(copy[0].Rec()));
  FinalizeVarRec(copy[2]);  // a copy is dropped: kind 0
  EXPECT_EQ(vtInteger, copy[2].VType());
  FinalizeVarRec(copy[5]);
  EXPECT_EQ(1, counted->RefCount());
}

TEST(VarRecUt, WideValuesHaveNoOwnedCopy) {
  TOwnedVarRec target;
  EXPECT_EQ("not implemented.", MessageOf<EVarRecException>([&] { CopyConstToVarRec({u"wide"}, target); }));
  EXPECT_EQ("not implemented.", MessageOf<EVarRecException>([&] { AssignVarRec(TVarRec(u'w'), target); }));
  CopyConstToVarRec({42}, target);
  EXPECT_EQ(42, VarRecToInt64(target.Rec()));
}

TEST(VarRecUt, DisplayTexts) {
  TOwned<TPersistent> object(new TPersistent);
  const double d = 0.25;
  const Currency money{5};
  // A Boolean displays as empty, so the text ends with the separator; a `high` of -1 gives nothing
  // and 0 gives only the first element.
  EXPECT_EQ("7, abc, ", ArrayOfConstToStr({7, "abc", true}));
  EXPECT_EQ("", ArrayOfConstToStr({7}, -1));
  EXPECT_EQ("7", ArrayOfConstToStr({7, 8}, 0));
  EXPECT_EQ("0.25, TPersistent, , w", ArrayOfConstToStr({d, &TPersistent::StaticClassInfo(), money, u"w"}));
  const std::string instance = VarRecToDisplayStr(TVarRec(object.get()));
  // "TPersistent instance " is 21 characters, and at least 8 more for the address make 29; two
  // calls on the same object give the same address part.
  EXPECT_EQ("TPersistent instance ", instance.substr(0, 21));
  EXPECT_GE(instance.size(), 29u);
  EXPECT_EQ(instance.substr(21), ArrayOfConstToStr({object.get()}).substr(21));
}

}  // namespace
}  // namespace qx
