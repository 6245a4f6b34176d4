// The binding against one loadable variant of the error library, built once
// per variant: HALVEX32_FILE names it (beside the program), EXPECT_VERSION
// and EXPECT_FEATURES tell what the binding should find, HAS_DONEDLL whether
// it has its finishing entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "errors.h"
#include "platform/files/Paths.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx {
namespace {

class Binding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ErrorsLibraryLoaded()) SetErrorsLibraryName(HALVEX32_FILE);
  }
};

// A log-file object that counts its references.
class LogFile : public TInterfacedObject {};

TEST_F(Binding, LoadsBesideTheProgramWithItsFeatures) {
  EXPECT_EQ(EXPECT_VERSION, ErrorsLibraryVersion());
  EXPECT_EQ(static_cast<uint32_t>(EXPECT_FEATURES), ErrorsLibraryFeatures());
  ASSERT_TRUE(ErrorsLibraryLoaded());
  Dl_info info{};
  ASSERT_NE(0, dladdr(GetProcAddress(ErrorsLibraryHandle(), "NeedProcessForCode"), &info));
  EXPECT_EQ(ExtractFilePath(ProgramPath()) + HALVEX32_FILE, info.dli_fname);
}

TEST_F(Binding, DoneClearsTheLogFileInterfacesThenFinishesTheLibrary) {
  LoadErrorsLibrary();
  testing::Halvex32Control hx;
  hx.Reset();
  Ref<LogFile> logFile = MakeRef<LogFile>();
  SetLogFileInterface(2, logFile.get());
  const bool hasLogFiles = EXPECT_FEATURES & elfLogFileInterface;
  EXPECT_EQ(hasLogFiles ? 2 : 1, logFile->RefCount());

  DoneErrorsLibrary();
  std::string expected;
  if (hasLogFiles) {
    expected = "SetLogFileInterface(2,set)\n";
    for (int i = 0; i <= 5; ++i) expected += "SetLogFileInterface(" + std::to_string(i) + ",nil)\n";
  }
  if (HAS_DONEDLL) expected += "DONEDLL\n";
  EXPECT_EQ(expected, hx.Trace());
  EXPECT_EQ(1, logFile->RefCount());
  // The module stays loaded and usable.
  EXPECT_TRUE(ErrorsLibraryLoaded());
  EXPECT_TRUE(NeedProcessForCode(500));
}

TEST_F(Binding, UnitShutDownReleasesTheLibrary) {
  LoadErrorsLibrary();
  testing::Halvex32Control hx;
  hx.Reset();
  { UnitRunner units({&errorsUnit, 1}); }
  EXPECT_EQ(HAS_DONEDLL, hx.Trace().find("DONEDLL\n") != std::string::npos) << hx.Trace();
}

}  // namespace
}  // namespace qx
