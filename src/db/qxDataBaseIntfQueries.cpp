// The query routines every driver shares: scripts of "GO" batches, one query
// text, and arguments copied into a query's parameters.
#include <string_view>

#include "db/qxDataBaseIntf.h"
#include "platform/classes/Assert.h"
#include "platform/text/StrUtils.h"
#include "platform/classes/StringList.h"
#include "platform/text/Variant.h"
#include "platform/data/DBParams.h"

namespace qx {

namespace {

// A batch ends at a line that is "GO" alone; blanks or a ";" make it an
// ordinary line, so that a statement such as "GO;" is never taken for one.
bool IsBatchSeparator(const std::string& line) {
  return SameText(line, "GO");
}

// Parameter i takes the bytes of a blob argument; other interfaces have no
// meaning as a query value.
void SetBlobParam(IInterface* argument, int32_t index, TParam& param) {
  if (argument == nullptr) return;
  auto* blob = dynamic_cast<IQXBlobData*>(argument);
  if (blob == nullptr) {
    throw Exception("TqxdbSQLite.saveStatementParam: unknown interface kind at param %d", {index});
  }
  const auto* bytes = static_cast<const char*>(blob->Data());
  param.SetAsString(std::string(bytes, bytes + blob->Size()));
}

}  // namespace

int32_t TQXDBIntf::executeQueryText(const std::string& db, const TStringList& lines,
                                    ArrayOfConst args) const {
  // A script of one batch runs as it is, without a copy of its lines.
  bool oneBatch = lines.Count() > 0;
  for (int32_t i = 0; i < lines.Count() && oneBatch; ++i) oneBatch = !IsBatchSeparator(lines.Strings(i));
  if (oneBatch) {
    checkOtherThreadTransaction(db);
    return internalExecuteQueryText(db, lines, args);
  }
  int32_t result = -1;
  TStringList batch;
  auto runBatch = [&] {
    if (batch.Count() > 0) {
      checkOtherThreadTransaction(db);
      result = internalExecuteQueryText(db, batch, args);
    }
    batch.Clear();
  };
  for (int32_t i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines.Strings(i);
    if (IsBatchSeparator(line)) {
      runBatch();
    } else {
      batch.Add(line);
    }
  }
  // The script ends a batch as a "GO" line would.
  runBatch();
  return result;
}

Ref<IDataSetLink> TQXDBIntf::openQueryText(const std::string& db, const std::string& queryText,
                                           ArrayOfConst args) const {
  TStringList lines;
  lines.SetText(queryText);
  return executeQuery(db, lines, args);
}

void TQXDBIntf::queryParamToParamsCollection(ArrayOfConst args, TParams& params) {
  QX_ASSERT(static_cast<size_t>(params.Count()) == args.size(),
            "TQXDBIntf.queryParamToParamsCollection: params count mistmatch");
  for (int32_t i = 0; i < params.Count(); ++i) {
    const TVarRec& argument = args[static_cast<size_t>(i)];
    TParam& param = *params.Items(i);
    TVarRecValue value;
    const TVarRecValueKind kind = VarRecGetValue(argument, value);
    switch (kind) {
      case vkString:
        param.SetAsString(value.String);
        break;
      case vkWideString:
        param.SetValue(Variant(std::move(value.WideString)));
        break;
      case vkInteger:
        param.SetValue(Variant(value.Integer));
        break;
      case vkExtended:
        param.SetAsFloat(value.Extended);
        break;
      case vkInterface:
        SetBlobParam(value.Interface, i, param);
        break;
      case vkNilPointer:
        QX_ASSERT(argument.VPointer == nullptr,
                  "TQXDBIntf.queryParamToParamsCollection: pointer params must be null");
        param.Clear();
        break;
      case vkNone:
      case vkClass:
      case vkInstance:
        throw EQXDBIntfError("(TQXDBIntf.queryParamToParamsCollection) Param type unsupported: " +
                             std::to_string(static_cast<int>(kind)));
    }
  }
}

}  // namespace qx
