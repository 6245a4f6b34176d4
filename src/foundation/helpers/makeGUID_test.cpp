/*
 * Checks that a new GUID has the braced upper-case form, version digit 4 and a variant digit from
 * 8 to B, and that two calls give different values.
 */
#include "foundation/helpers/makeGUID.h"

#include <gtest/gtest.h>

#include <regex>

namespace qx {
namespace {

TEST(TMakeGUID, NewGUIDStringIsBracedUpperCaseAndNew) {
  const std::string a = TMakeGUID::NewGUIDString();
  EXPECT_TRUE(std::regex_match(
      a, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << a;
  EXPECT_NE(a, TMakeGUID::NewGUIDString());
}

}  // namespace
}  // namespace qx
