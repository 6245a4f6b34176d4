/*
 * Tests how the error-information block is filled and how framework error messages are built. Each
 * block test starts from a block filled with 0xAB bytes, so any field the code leaves unset shows
 * up. It then checks which fields PrepareErrorInfo or FillExceptionInfo set inside and outside an
 * exception handler. The last two tests check FormatErrorText's prefix or raw text, and that
 * copies of a ProcessErrorException share their attachments.
 */
#include <gtest/gtest.h>

#include "errors.h"

namespace qx {
namespace {

tNewErrorInfo Dirty() {
  tNewErrorInfo block;
  std::memset(static_cast<void*>(&block), 0xAB, sizeof block);
  return block;
}

TEST(ErrorInfoBlock, PreparedOutsideAHandler) {
  tNewErrorInfo block = Dirty();
  errno = EACCES;
  // No exception is being handled, so PrepareErrorInfo returns before it records the caller and
  // callerFrame keeps the 0 from the init.
  PrepareErrorInfo(500, &block, block, true);
  EXPECT_EQ(kErrorInfoSize, block.size);
  EXPECT_EQ(500, block.code);
  EXPECT_EQ(EACCES, block.osError);
  EXPECT_EQ(0u, block.callerFrame);
  EXPECT_EQ(0u, block.exceptionAddress);
  EXPECT_EQ(0, block.exceptionText.length);
  EXPECT_EQ(0, block.flags | block.kind | block.reserved | block.silenceAfterThis);
  EXPECT_EQ(0u, block.stream);
  EXPECT_EQ(0, block.longMessageLength | block.libraryTextLength);
}

TEST(ErrorInfoBlock, LogRecordsCarryNoExceptionData) {
  try {
    throw Exception("ignored");
  } catch (...) {
    tNewErrorInfo block = Dirty();
    errno = EACCES;
    // Code 99 is below 100, so PrepareErrorInfo returns right after setting the code, ignoring
    // both errno and the handled exception.
    PrepareErrorInfo(99, &block, block, true);
    EXPECT_EQ(99, block.code);
    EXPECT_EQ(0, block.osError);
    EXPECT_EQ(0u, block.exceptionAddress);
    EXPECT_EQ(0, block.exceptionText.length);
  }
}

TEST(ErrorInfoBlock, LongExceptionMessages) {
  const std::string message(3000, 'm');
  try {
    throw Exception(message);
  } catch (...) {
    tNewErrorInfo block = Dirty();
    // With captureOSError false, osError stays 0; the 3000-character message is cut to 255 for
    // exceptionText and to 2048 for longMessage.
    PrepareErrorInfo(500, &block, block, false);
    EXPECT_EQ(0, block.osError);
    EXPECT_NE(0u, block.callerFrame);
    EXPECT_NE(1u, block.exceptionAddress);
    EXPECT_EQ(message.substr(0, 255), block.exceptionText.str());
    EXPECT_EQ(2048, block.longMessageLength);
    EXPECT_EQ(message.substr(0, 2048), std::string(block.longMessage, 2048));
  }
}

TEST(ErrorInfoBlock, AbortsAndForeignExceptions) {
  const auto fill = [] {
    tNewErrorInfo block = Dirty();
    FillExceptionInfo(block);
    return block;
  };
  try {
    // An EAbort is passed over: FillExceptionInfo keeps address 1 and all lengths 0.
    throw EAbort("silent");
  } catch (...) {
    const tNewErrorInfo block = fill();
    EXPECT_EQ(1u, block.exceptionAddress);
    EXPECT_EQ(0, block.exceptionText.length);
    EXPECT_EQ(0, block.longMessageLength);
    EXPECT_EQ(0, block.libraryTextLength);
  }
  try {
    // An int has no readable message, so DescribeHandledException gives the fallback text, and
    // GetExceptionMessage agrees.
    throw 42;
  } catch (...) {
    EXPECT_EQ("Unknown exception", fill().exceptionText.str());
    EXPECT_EQ("Unknown exception", GetExceptionMessage());
  }
  try {
    throw std::runtime_error("std failure");
  } catch (...) {
    EXPECT_EQ("std failure", fill().exceptionText.str());
  }
  // Outside any handler there is no current exception, so the default address 1 stays.
  EXPECT_EQ(1u, fill().exceptionAddress);
}

TEST(FormatErrorText, PrefixOrRawText) {
  EXPECT_EQ("OrvelERR(500):x", FormatErrorText(500, "x"));
  // The literal is split so the hex escape ends after 01 instead of swallowing the following "abc"
  // characters.
  EXPECT_EQ("abc", FormatErrorText(500,
                                   "\x01"
                                   "abc"));
  // The text is not used as a format, so the % passes through unchanged.
  EXPECT_EQ("OrvelERR(7):50%", FormatErrorText(7, "50%"));
  ProcessErrorException e(501, 99,
                          "\x01"
                          "raw");
  EXPECT_EQ("raw", e.Message());
  EXPECT_EQ(501, e.GetErrorCode());
  EXPECT_EQ(1, e._AddRef());
  EXPECT_EQ(1, e._Release());
}

TEST(ProcessErrorException, AttachmentsAreSharedByCopiesAndFreedWithTheLast) {
  ProcessErrorException e(500, "x");
  e.SetHandle(GlobalAlloc(GMEM_MOVEABLE, 16));
  e.SetInteger(7);
  bool freed = false;
  // A null shared pointer with a deleter still runs the deleter when its last owner lets go, which
  // marks the moment of release.
  e.SetOwnedObject(std::shared_ptr<void>(nullptr, [&](void*) { freed = true; }));
  {
    const ProcessErrorException copy = e;
    EXPECT_EQ(e.GetHandle(), copy.GetHandle());
    EXPECT_EQ(7, copy.GetInteger());
  }
  // The copy's end left e as an owner of the shared attachments, so nothing has been freed yet.
  EXPECT_FALSE(freed);
  e.SetOwnedObject(nullptr);
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace qx
