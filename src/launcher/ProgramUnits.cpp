#include "ProgramUnits.h"

#include "db/abs/qxDataBaseABS.h"
#include "db/qxDataBaseIntf.h"
#include "db/sqlite/qxDataBaseSQLite.h"
#include "db/sqlite/qxDataBaseSQLiteCMN.h"
#include "db/sqlite/qxDataBaseSQLiteOrvel.h"
#include "db/udb/qxDataBaseUDB.h"
#include "db/xml/qxDataBaseXML.h"
#include "foundation/tasks/Tasks.h"
#include "foundation/helpers/dbutils.h"
#include "foundation/errors/errors.h"
#include "foundation/localisation/DataLang.h"
#include "foundation/localisation/Localize.h"
#include "foundation/xml/XmlLib.h"
#include "reference/streaming/BlobCache.h"
#include "reference/streaming/comprw.h"
#include "reference/streaming/custprop.h"
#include "reference/streaming/guidfunc.h"
#include "reference/streaming/refValid.h"
#include "reference/referent.h"
#include "reference/refprov.h"
#include "smplLogs.h"
#include "sqlite/CSQLite3Wrap.h"
#include "udb/longvalues/UPropFldUDB.h"
#include "udb/storage/UdbCoder.h"
#include "udb/abs/UPropFld.h"
#include "udb/abs/absMemCache.h"
#include "udb/abs/absasudb.h"

namespace qx {

namespace {

// The database interface is the first to load the error library: without
// it the program stops with run-time error 217 before its main block. The
// XML library registers its exception class there, so it comes after.
// Driver units follow the units they use, in the order udb, abs, sql, qx7,
// xml; the reference framework follows the task unit; the log file closes
// last.
const UnitEntry kUnits[] = {
    errorsUnit,
    dbutilsUnit,
    qxDataBaseIntfUnit,
    qxDataBaseSQLiteUnit,
    XmlLibUnit,
    LocalizeUnit,
    DataLangUnit,
    UdbCoderUnit,
    UPropFldUDBUnit,
    // The memory cache first: the UDB-in-pack unit registers its copy
    // procedure with it.
    absMemCacheUnit,
    absasudbUnit,
    UPropFldUnit,
    qxDataBaseUDBUnit,
    qxDataBaseABSUnit,
    // The cipher wrapper's shut-down, after the drivers', clears the key.
    CSQLite3Wrap::CSQLite3WrapUnit,
    qxDataBaseSQLiteCMN::qxDataBaseSQLiteCMNUnit,
    qxDataBaseSQLiteOrvel::qxDataBaseSQLiteOrvelUnit,
    qxDataBaseXMLUnit,
    TasksUnit,
    // The reference framework, its own units in their dependency order.
    refprovUnit,
    custpropUnit,
    comprwUnit,
    guidfuncUnit,
    refValidUnit,
    BlobCacheUnit,
    referentUnit,
    smplLogsUnit,
};

}  // namespace

std::span<const UnitEntry> ProgramUnits() { return kUnits; }

}  // namespace qx
