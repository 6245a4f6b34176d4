#include "ProgramUnits.h"

#include "db/qxDataBaseABS.h"
#include "db/qxDataBaseIntf.h"
#include "db/qxDataBaseXML.h"
#include "foundation/Tasks.h"
#include "foundation/dbutils.h"
#include "foundation/errors.h"
#include "foundation/localisation/DataLang.h"
#include "foundation/localisation/Localize.h"
#include "foundation/xml/XmlLib.h"
#include "smplLogs.h"
#include "udb/UdbCoder.h"

namespace qx {

namespace {

// The database interface is the first to load the error library: without
// it the program stops with run-time error 217 before its main block. The
// XML library registers its exception class there, so it comes after.
// Driver units follow the units they use, in the order udb, abs, sql, qx7,
// xml; the log file closes last.
const UnitEntry kUnits[] = {
    errorsUnit,
    dbutilsUnit,
    qxDataBaseIntfUnit,
    XmlLibUnit,
    LocalizeUnit,
    DataLangUnit,
    UdbCoderUnit,
    qxDataBaseABSUnit,
    qxDataBaseXMLUnit,
    TasksUnit,
    smplLogsUnit,
};

}  // namespace

std::span<const UnitEntry> ProgramUnits() { return kUnits; }

}  // namespace qx
