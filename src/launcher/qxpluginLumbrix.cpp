// The converter launcher: starts the converter named on the command line,
// relays its output, watches the parent process and ends with the
// converter's exit code (1 after an error, 2 when the parent has gone).
#include <new>

#include "db/qxDataBaseIntf.h"
#include "db/qxDataBaseXML.h"
#include "foundation/dbutils.h"
#include "foundation/Tasks.h"
#include "foundation/errors.h"
#include "foundation/localisation/DataLang.h"
#include "foundation/localisation/Localize.h"
#include "foundation/xml/XmlLib.h"
#include "lumbrixMainCode.h"
#include "platform/CommandLine.h"
#include "platform/Console.h"
#include "platform/FileVersion.h"
#include "platform/ProcessRunner.h"
#include "platform/StrUtils.h"
#include "platform/Units.h"
#include "smplLogs.h"
#include "suicideOrphan.h"
#include "TestMode.h"
#include "udb/UdbCoder.h"

QX_FILE_VERSION(QX_VERSION_MAJOR, QX_VERSION_MINOR, QX_VERSION_PATCH, QX_VERSION_TWEAK);

namespace {

// Every unit with start-up or shut-down work, dependencies first. The
// database interface's start-up loads the error library: without it the
// program stops with run-time error 217 before its main block.
const qx::UnitEntry kUnits[] = {
    qx::errorsUnit,
    qx::XmlLibUnit,
    qx::dbutilsUnit,
    qx::qxDataBaseIntfUnit,
    qx::qxDataBaseXMLUnit,
    qx::LocalizeUnit,
    qx::DataLangUnit,
    qx::TasksUnit,
    qx::UdbCoderUnit,
    qx::smplLogsUnit,
};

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
  qx::UnitRunner& units = qx::StartUnitsOrHalt(kUnits);
  const int exitCode = RunMainBlock();
  units.Finalize();
  return exitCode;
}
