#include "qxDataBaseIntf.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx {
namespace {

TEST(qxDataBaseIntf, StartUpLoadsTheErrorLibraryAndRegistersTheFormatException) {
  static const UnitEntry units[] = {errorsUnit, qxDataBaseIntfUnit};
  UnitRunner runner(units);
  ASSERT_TRUE(ErrorsLibraryLoaded());
  EXPECT_TRUE(testing::Halvex32Control().IgnoresStackOf("EQXDBIntfUnsupportedDbFormat"));
}

}  // namespace
}  // namespace qx
