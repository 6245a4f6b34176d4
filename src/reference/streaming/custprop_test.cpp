/*
 * Tests the registry through a unit runner that starts and stops only custprop, so the command
 * line is read afresh in each test. TShape and TCircle form a base and descendant pair. One
 * enumerator counts its runs and adds a generated property; the other always throws.
 */
#include "custprop.h"

#include <gtest/gtest.h>

#include "platform/classes/Assert.h"
#include "platform/classes/Classes.h"
#include "platform/processes/CommandLine.h"

namespace qx {
namespace {

class TShape : public TPersistent {
  QX_DECLARE_CLASS()
};
const TClassInfo& TShape::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TShape>("TShape", TPersistent::StaticClassInfo()));
  return info;
}

class TCircle : public TShape {
  QX_DECLARE_CLASS()
};
const TClassInfo& TCircle::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TCircle>("TCircle", TShape::StaticClassInfo()));
  return info;
}

// Adds one generated property, "Radius", and counts its runs.
class TRadiusEnumerator : public TCustPropsEnumerator {
 public:
  // Each Make gives a new object, so the count is kept in a static that Start resets.
  static inline int runs = 0;
  static std::unique_ptr<TCustPropsEnumerator> Make() { return std::make_unique<TRadiusEnumerator>(); }
  void Enumerate(const TClassInfo&, int32_t, int32_t, int32_t, std::vector<const TPropInfo*>& list) override {
    ++runs;
    // The generated property is built on the first run and the same reference is reused after
    // that.
    static const TPropInfo& radius = TCustPropsEnums::Instance().AddGenerated(
        TPropInfo("Radius", TypeInfoOf<int32_t>(), TPropAccessor<int64_t>{}));
    list.push_back(&radius);
  }
};

class TFailingEnumerator : public TCustPropsEnumerator {
 public:
  static std::unique_ptr<TCustPropsEnumerator> Make() { return std::make_unique<TFailingEnumerator>(); }
  void Enumerate(const TClassInfo&, int32_t, int32_t, int32_t, std::vector<const TPropInfo*>&) override {
    throw EConvertError("no properties");
  }
};

// Starts custprop with the given arguments on the command line.
class CustPropTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    // The arguments are set before the runner is made because the unit reads the switch when it
    // starts.
    SetCommandLineArgs(std::move(args));
    runner_ = std::make_unique<UnitRunner>(units_);
    TRadiusEnumerator::runs = 0;
  }
  void TearDown() override {
    // Resetting the runner runs the unit's shut-down, which empties the registry and the
    // converters.
    runner_.reset();
    SetCommandLineArgs({});
  }

 private:
  const UnitEntry units_[1] = {custpropUnit};
  std::unique_ptr<UnitRunner> runner_;
};

TEST_F(CustPropTest, EnumeratorsOfTheBaseClassesFillTheListFromTheStartIndex) {
  Start({});
  TCustPropsEnums::Instance().Register(TShape::StaticClassInfo(), TRadiusEnumerator::Make);
  // Five null entries make the cut down to three visible.
  std::vector<const TPropInfo*> props(5, nullptr);
  // startIndex 2 plus one found property gives a list of 3, and the return value is 1.
  EXPECT_EQ(1, enumClassTypeProps(&TCircle::StaticClassInfo(), 2, props, 0, 0));
  ASSERT_EQ(3u, props.size());  // cut to the start index and the new entries
  EXPECT_EQ("Radius", props[2]->Name);
  EXPECT_EQ(1, TRadiusEnumerator::runs);

  // A class outside the base class gets nothing, and the list stays.
  EXPECT_EQ(0, enumClassTypeProps(&TCollection::StaticClassInfo(), props, 0, 0));
  // TCollection does not descend from TShape, so no enumerator is made and runs stays at 1.
  EXPECT_EQ(3u, props.size());
  EXPECT_EQ(1, TRadiusEnumerator::runs);
}

TEST_F(CustPropTest, TheSwitchNoCustPropStopsEveryEnumerator) {
  // The upper-case, dash-prefixed form still counts as the switch; the first argument is not a
  // switch.
  Start({"in.xml", "-NOCUSTPROP"});
  EXPECT_FALSE(CustomPropertiesEnabled());
  TCustPropsEnums::Instance().Register(TShape::StaticClassInfo(), TRadiusEnumerator::Make);
  std::vector<const TPropInfo*> props;
  EXPECT_EQ(0, enumClassTypeProps(&TCircle::StaticClassInfo(), props, 0, 0));
  // Enumerate returns before it copies the entries, so no enumerator is ever made.
  EXPECT_EQ(0, TRadiusEnumerator::runs);
}

TEST_F(CustPropTest, ANullTypeFailsAnAssertionAndEnumeratorErrorsPropagate) {
  Start({});
  std::vector<const TPropInfo*> props;
  try {
    enumClassTypeProps(nullptr, props, 0, 0);
    ADD_FAILURE();
  } catch (const EAssertionFailed& e) {
    // Position 0 checks only the prefix, since the assertion appends more text after the opening
    // parenthesis.
    EXPECT_EQ(0u, e.Message().find("TCustPropsEnums.enumClassTypeProps: illegal ADataType received ("));
  }
  TCustPropsEnums::Instance().Register(TShape::StaticClassInfo(), TFailingEnumerator::Make);
  // The enumerator's exception passes through both Enumerate and enumClassTypeProps unchanged.
  EXPECT_THROW(enumClassTypeProps(&TShape::StaticClassInfo(), props, 0, 0), EConvertError);
}

class TShapeConverter : public TInterfacedObject, public IDataTypeConverter {
 public:
  bool Convert(TObject*, const TClassInfo*& dataType) override {
    dataType = &TShape::StaticClassInfo();
    return true;
  }
};

TEST_F(CustPropTest, ShutDownFreesTheRegistryAndTheConverters) {
  Start({});
  Ref<IDataTypeConverter> converter = MakeRef<TShapeConverter>();
  RegisterDataTypeConverter(converter);
  TCustPropsEnums::Instance().Register(TShape::StaticClassInfo(), TRadiusEnumerator::Make);
  ASSERT_EQ(1u, DataTypeConverters().size());
  // The fixture's own TearDown runs again at the end of the test, on a runner already reset.
  TearDown();
  EXPECT_TRUE(DataTypeConverters().empty());
  Start({});
  std::vector<const TPropInfo*> props;
  // The registry made after the restart is new and has no entries, so nothing is found.
  EXPECT_EQ(0, enumClassTypeProps(&TCircle::StaticClassInfo(), props, 0, 0));
}

}  // namespace
}  // namespace qx
