/*
 * Tests three helpers: the property listing of a small persistent class and of a plain object,
 * GUID text in lower-case braced form, and the item validation walk from an item's class up to a
 * stop class. TCoded publishes two fields, and TCodedItem inherits them without adding any.
 * TRecordingValidators records each class name it is asked to validate and sets a flag the test
 * owns when it is destroyed.
 */
#include "PropLister.h"

#include <gtest/gtest.h>

#include "guidfunc.h"
#include "platform/classes/Classes.h"
#include "refValid.h"

namespace qx {
namespace {

class TCoded : public TPersistent {
  QX_DECLARE_CLASS()
  std::string name;
  int32_t code = 0;
};
const TClassInfo& TCoded::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TCoded>("TCoded", TPersistent::StaticClassInfo())
                                   .Field("Name", &TCoded::name)
                                   .Field("Code", &TCoded::code));
  return info;
}

class TCodedItem : public TCoded {
  QX_DECLARE_CLASS()
};
const TClassInfo& TCodedItem::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TCodedItem>("TCodedItem", TCoded::StaticClassInfo()));
  return info;
}

TEST(ListPublishedProperties, UpperCasedNamesWithTheirProperties) {
  TOwned<TCoded> coded(new TCoded);
  // The stale entry shows that the call replaces the list rather than appending to it, since the
  // size afterwards is 2 and not 3.
  std::vector<TPublishedProperty> list{{"STALE", nullptr}};
  ASSERT_EQ(2, ListPublishedProperties(coded.get(), list));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("NAME", list[0].first);
  EXPECT_EQ(TCoded::StaticClassInfo().FindProperty("Name"), list[0].second);
  EXPECT_EQ("CODE", list[1].first);
  EXPECT_EQ(TCoded::StaticClassInfo().FindProperty("Code"), list[1].second);

  // A TObject does not inherit from TPersistent, so the result is 0, and the list, which still
  // held two entries, is cleared.
  TOwned<TObject> plain(new TObject);
  EXPECT_EQ(0, ListPublishedProperties(plain.get(), list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(0, ListPublishedProperties(nullptr, list));
}

TEST(GuidToText, LowerCaseFieldsInOrder) {
  TGUID ones{0x11111111, 0x1111, 0x1111, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}};
  EXPECT_EQ("{11111111-1111-1111-1111-111111111111}", GuidToText(ones));
  TGUID mixed{0xABCDEF01, 0x2345, 0x6789, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};
  EXPECT_EQ("{abcdef01-2345-6789-abcd-ef0123456789}", GuidToText(mixed));
}

// Records the classes it is asked to validate.
class TRecordingValidators : public TReferentItemValidators {
 public:
  // Both members are references into the test's own variables, so what the validators saw can
  // still be checked after the unit has destroyed them.
  explicit TRecordingValidators(std::vector<std::string>& seen, bool& freed) : seen_(seen), freed_(freed) {}
  ~TRecordingValidators() override { freed_ = true; }
  void ValidateClass(const TClassInfo& itemClass, TObject&) override { seen_.push_back(itemClass.Name()); }

 private:
  std::vector<std::string>& seen_;
  bool& freed_;
};

TEST(ValidateItem, WalksFromTheItemClassUpToTheStopClass) {
  TOwned<TCodedItem> item(new TCodedItem);
  ValidateItem(*item, TCodedItem::StaticClassInfo(), TPersistent::StaticClassInfo());  // no registry: nothing

  std::vector<std::string> seen;
  bool freed = false;
  {
    const UnitEntry units[] = {refValidUnit};
    // The runner installs the unit for this block only. The check on freed after the braces
    // expects the runner's end to destroy the installed validators.
    UnitRunner runner(units);
    SetReferentItemValidators(std::make_unique<TRecordingValidators>(seen, freed));
    ValidateItem(*item, TCodedItem::StaticClassInfo(), TPersistent::StaticClassInfo());
    // The walk reports TCodedItem and then TCoded, and does not report TPersistent, the stop
    // class.
    EXPECT_EQ((std::vector<std::string>{"TCodedItem", "TCoded"}), seen);
  }
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace qx
