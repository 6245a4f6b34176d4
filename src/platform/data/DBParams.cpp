/*
 * Keeps query parameters: their names, types and values, lookup by name, and the rewriting of SQL
 * text into "?" placeholders. Each TParam has its own name, type and value fields, but every
 * accessor goes through Shared(), which returns the first parameter of the same name in the owning
 * TParams. As a result, parameters whose names match (ignoring case) read and write one type and
 * one value. ParseSQL walks the text one character at a time and tracks the open quote with
 * QuoteAfter. With doCreate it adds one parameter per placeholder, in order, using NameEnd and
 * Unquoted to cut out each name.
 */
#include "DBParams.h"

#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

// The field type a parameter of unknown type takes from its first value;
// variant types not listed give ftUnknown.
constexpr struct {
  TVarType varType;
  TFieldType fieldType;
} kFieldTypeOfValue[] = {
    {varSmallint, ftSmallint}, {varByte, ftSmallint},     {varShortInt, ftInteger}, {varWord, ftInteger},
    {varInteger, ftInteger},   {varLongWord, ftLargeint}, {varInt64, ftLargeint},   {varCurrency, ftBCD},
    {varSingle, ftFloat},      {varDouble, ftFloat},      {varDate, ftDateTime},    {varBoolean, ftBoolean},
    {varString, ftString},     {varOleStr, ftWideString},
};

// A linear search of the table above. For example, a null variant has no entry and gives
// ftUnknown.
TFieldType FieldTypeOf(TVarType varType) {
  for (const auto& entry : kFieldTypeOfValue)
    if (entry.varType == varType) return entry.fieldType;
  return ftUnknown;
}

bool IsQuote(char c) {
  return c == '\'' || c == '"' || c == '`';
}

// Whether the text after `c` is quoted, and by which quote (0: not), when
// `quote` held before it. Only the opening quote closes the text; a doubled
// quote closes and reopens it.
char QuoteAfter(char quote, char c) {
  // Traced on 'a"b': the first ' sets quote to ', the " inside leaves it unchanged, and the last '
  // returns 0.
  if (quote) return c == quote ? 0 : quote;
  return IsQuote(c) ? c : 0;
}

bool EndsName(char c) {
  return c == ' ' || c == ',' || c == ';' || c == ')' || c == '\r' || c == '\n';
}

// The end of the placeholder name that starts at `start`: the first
// delimiter outside quotes.
size_t NameEnd(std::string_view sql, size_t start) {
  // The delimiter test comes before the quote update, so a blank inside a quoted name does not end
  // it. In :"my name", the blank is seen while quote is '"'.
  char quote = 0;
  size_t i = start;
  for (; i < sql.size(); ++i) {
    if (!quote && EndsName(sql[i])) break;
    quote = QuoteAfter(quote, sql[i]);
  }
  // Equals sql.size() when the name runs to the end of the text, and equals start when a delimiter
  // follows the colon directly, which gives an empty name.
  return i;
}

// A name written in quotes loses the quote at either end.
std::string Unquoted(std::string_view name) {
  // The closing quote is dropped only when the name opened with one, and the emptiness check
  // covers a name made of a single quote character. For example, 'it' becomes it.
  if (!name.empty() && IsQuote(name.front())) {
    name.remove_prefix(1);
    if (!name.empty() && IsQuote(name.back())) name.remove_suffix(1);
  }
  return std::string(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// TParam

const TClassInfo& TParam::StaticClassInfo() {
  // Registers TParam with TCollectionItem as its base; the factory takes the collection pointer
  // that the constructor expects.
  static const TClassInfo info(
      TClassDef<TParam>("TParam", TCollectionItem::StaticClassInfo()).Factory<TCollection*>());
  return info;
}

TParam::TParam(TCollection* collection) : TCollectionItem(collection) {}

const TParam& TParam::Shared() const {
  const auto* params = dynamic_cast<const TParams*>(Collection());
  // Without a TParams collection, or with an empty name, a parameter holds its own type and value.
  // Placeholders without a name therefore never share.
  if (!params || name_.empty()) return *this;
  // The lookup is case-insensitive, so :X and :x resolve to the same first item.
  return *params->FindParam(name_);  // finds this one at the latest
}

void TParam::SetDataType(TFieldType dataType) {
  TParam& shared = Shared();
  // A new type always drops the value, even when the type is unchanged.
  shared.dataType_ = dataType;
  shared.value_ = Variant();
}

void TParam::SetValue(const Variant& value) {
  TParam& shared = Shared();
  // The type is inferred only while it is unknown. A typed parameter keeps its type whatever
  // variant is stored, for example ftInteger given an int64.
  if (shared.dataType_ == ftUnknown) shared.dataType_ = FieldTypeOf(value.VarType());
  shared.value_ = value;
}

bool TParam::IsNull() const {
  // Both a Null variant and an unset (empty) variant count as null.
  return Value().IsNull() || Value().IsEmpty();
}

void TParam::Clear() {
  Shared().value_ = Variant();
}

std::string TParam::AsString() const {
  return IsNull() ? std::string() : Value().AsString();
}

void TParam::SetAsString(const std::string& value) {
  TParam& shared = Shared();
  // ftFixedChar is kept so that raw bytes stored as a string keep that type.
  if (shared.dataType_ != ftFixedChar) shared.dataType_ = ftString;
  shared.value_ = value;
}

void TParam::SetAsFloat(double value) {
  TParam& shared = Shared();
  shared.dataType_ = ftFloat;
  shared.value_ = value;
}

void TParam::Assign(const TPersistent* source) {
  const auto* param = dynamic_cast<const TParam*>(source);
  if (!param) return TCollectionItem::Assign(source);
  // The name is set before Shared() is called. The type and value therefore go to the first
  // parameter of the new name in this collection, which may be an earlier item. Sources that are
  // not a TParam go to the base Assign.
  name_ = param->Name();
  TParam& shared = Shared();
  shared.dataType_ = param->DataType();
  shared.value_ = param->Value();
}

// ---------------------------------------------------------------------------
// TParams

const TClassInfo& TParams::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TParams>("TParams", TCollection::StaticClassInfo()));
  return info;
}

TParams::TParams(TPersistent* owner) : TCollection(TParam::StaticClassInfo()), owner_(owner) {}

TParam* TParams::CreateParam(TFieldType dataType, const std::string& name) {
  // The name is set before the type, so SetDataType reaches the shared parameter. If the name
  // already exists, the earlier parameter's type is replaced and its value cleared.
  auto* param = static_cast<TParam*>(Add());
  param->SetName(name);
  param->SetDataType(dataType);
  return param;
}

TParam* TParams::FindParam(std::string_view name) const {
  // Scans from the start, so the first match wins, with ASCII case ignored.
  for (int32_t i = 0; i < Count(); ++i)
    if (SameText(Items(i)->Name(), name)) return Items(i);
  return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) const {
  TParam* param = FindParam(name);
  // The owner is passed only when it is a dataset. A TParams with no owner, or a non-dataset
  // owner, raises the message without a name prefix.
  if (!param)
    DatabaseError(Format("Parameter '%s' not found", {std::string(name)}),
                  dynamic_cast<const TDataSet*>(owner_));
  return *param;
}

void TParams::AssignValues(const TParams& source) {
  for (int32_t i = 0; i < source.Count(); ++i)
    if (TParam* param = FindParam(source.Items(i)->Name())) param->Assign(source.Items(i));
}

std::string TParams::ParseSQL(std::string_view sql, bool doCreate) {
  // Clearing first makes the parameters match the placeholders one for one.
  if (doCreate) Clear();
  std::string result;
  // The result is never longer than the input, because ":" plus a name becomes one "?" and "::"
  // becomes ":".
  result.reserve(sql.size());
  char quote = 0;  // the quote that opened the text being passed, if any
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    // Inside quoted text every character, colons included, is copied unchanged while the quote is
    // tracked.
    if (quote || c != ':') {
      quote = QuoteAfter(quote, c);
      result += c;
    } else if (i + 1 < sql.size() && sql[i + 1] == ':') {
      result += ':';
      ++i;
    } else {
      const size_t end = NameEnd(sql, i + 1);
      if (doCreate) static_cast<TParam*>(Add())->SetName(Unquoted(sql.substr(i + 1, end - i - 1)));
      result += '?';
      // Setting i to end - 1 lets the loop's ++i resume at the delimiter, which the next pass
      // copies. For example, "(:a)" gives "(?)".
      i = end - 1;
    }
  }
  return result;
}

}  // namespace qx
