// The converter launcher: starts the converter named on the command line,
// relays its output, watches the parent process and ends with the
// converter's exit code (1 after an error, 2 when the parent has gone).
#include <new>

#include "ProgramUnits.h"
#include "lumbrixMainCode.h"
#include "platform/processes/CommandLine.h"
#include "platform/processes/Console.h"
#include "platform/files/FileVersion.h"
#include "platform/processes/ProcessRunner.h"
#include "platform/text/StrUtils.h"
#include "platform/processes/Units.h"
#include "smplLogs.h"
#include "suicideOrphan.h"
#include "TestMode.h"

QX_FILE_VERSION(QX_VERSION_MAJOR, QX_VERSION_MINOR, QX_VERSION_PATCH, QX_VERSION_TWEAK);

namespace {

constexpr int32_t kOrphanExitCode = 2;
constexpr int kErrorExitCode = 1;

int RunMainBlock() {
  using namespace qx;
  try {
    InitTestMode();
    const int32_t parentId = StrToIntDef(ParamStr(4), 0);
    // Held until the process ends: releasing it would stop the watching.
    static auto* const watcher = new Ref<ISuicideOrphan>(CreateSuicideOrphan(kOrphanExitCode));
    (*watcher)->Watch(parentId);
    return TQXPluginLumbrix::Run(nullptr);
  } catch (const Exception& e) {
    TSimpleLogger::Log(4, "%s: %s", {e.ClassName(), e.Message()});
  } catch (const std::bad_alloc&) {
    TSimpleLogger::Log(4, "%s: %s", {"EOutOfMemory", "Out of memory"});
  } catch (const std::exception& e) {
    TSimpleLogger::Log(4, "%s: %s", {"Exception", e.what()});
  }
  return kErrorExitCode;
}

}  // namespace

int main(int argc, char** argv) {
  qx::PrepareStandardHandles();
  qx::RestoreChildSignalDefault();
  qx::InitCommandLine(argc, argv);
  qx::UnitRunner& units = qx::StartUnitsOrHalt(qx::ProgramUnits());
  const int exitCode = RunMainBlock();
  units.Finalize();
  return exitCode;
}
