/*
 * Checks that the pack-to-pack copier's Copy returns false when it is given a list of tables.
 */
#include "qxDataBaseABSCopier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/ABSDriverTest.h"

namespace qx {
namespace {

using ABSCopier = testing::ABSDriverTest;

TEST_F(ABSCopier, ATableListIsRefused) {
  TStringList tables;
  EXPECT_FALSE(TQXDBCopier4ABS::Class()->Copy(dir_ / "a", "", &tables, "", dir_ / "b"));
}

}  // namespace
}  // namespace qx
