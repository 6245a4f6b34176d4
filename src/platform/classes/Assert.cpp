/*
 * Builds the failed check's text, using "Assertion failure" for an empty message, and raises
 * EAssertionFailed with file and line.
 */
#include "Assert.h"

#include "platform/text/Format.h"

namespace qx {

void AssertFailed(std::string_view message, std::string_view file, int line) {
  const std::string text(message.empty() ? std::string_view("Assertion failure") : message);
  const std::string source(file);
  throw EAssertionFailed("%s (%s, line %d)", {text, source, line});
}

}  // namespace qx
