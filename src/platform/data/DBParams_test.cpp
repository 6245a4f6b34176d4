/*
 * Checks TParams and TParam: how ParseSQL rewrites placeholders and names the parameters, how an
 * untyped parameter takes its type from its first value, how the typed setters, Clear and
 * SetDataType move type and value, and how parameters sharing a name share one value. It also
 * covers name lookup, the not-found error with and without an owning dataset, and copying values
 * by name or as a whole collection. Each test builds its own TParams through NewParams, except
 * where the owner's name is needed in the message.
 */
#include "DBParams.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/testing/Messages.h"
#include "testing/ArrayDataSet.h"

namespace qx {
namespace {

// No owner, so ParamByName errors carry no dataset prefix.
TOwned<TParams> NewParams() {
  return TOwned<TParams>(new TParams());
}

std::vector<std::string> NamesOf(const TParams& params) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < params.Count(); ++i) names.push_back(params.Items(i)->Name());
  return names;
}

TEST(TParams, ParseSQLReplacesPlaceholdersOutsideQuotedText) {
  const struct {
    const char* sql;
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT * FROM T WHERE A = :A AND B = :b_2", "SELECT * FROM T WHERE A = ? AND B = ?", {"A", "b_2"}},
      {"INSERT INTO T VALUES (:id1,:Name2)", "INSERT INTO T VALUES (?,?)", {"id1", "Name2"}},
      {"WHERE (A=:a)\r\nAND B=:b;", "WHERE (A=?)\r\nAND B=?;", {"a", "b"}},
      // Quoted text of every kind is passed unchanged, colons and all.
      {"SELECT ':x', \"a:b\", `c:d` FROM T WHERE C = :c",
       "SELECT ':x', \"a:b\", `c:d` FROM T WHERE C = ?",
       {"c"}},
      {"SELECT 'it''s :no' WHERE A = :yes", "SELECT 'it''s :no' WHERE A = ?", {"yes"}},
      // Only the opening quote closes: the other kind inside does not.
      {"SELECT \"it's\" FROM T WHERE A = :p", "SELECT \"it's\" FROM T WHERE A = ?", {"p"}},
      {"SELECT 'say \"hi :no' WHERE A = :q", "SELECT 'say \"hi :no' WHERE A = ?", {"q"}},
      // "::" stands for one colon, and only outside quotes.
      {"SELECT a::text, 'b::c' FROM T WHERE B = :b", "SELECT a:text, 'b::c' FROM T WHERE B = ?", {"b"}},
      {":::x", ":?", {"x"}},
      // A colon before a delimiter or at the end is a placeholder without a name.
      {"SELECT * FROM T WHERE A = :", "SELECT * FROM T WHERE A = ?", {""}},
      {"VALUES (: , :a)", "VALUES (? , ?)", {"", "a"}},
      // A name repeated makes one parameter per placeholder.
      {"WHERE A = :X OR B = :x", "WHERE A = ? OR B = ?", {"X", "x"}},
      {"WHERE A = :\"my name\" AND B = :'it'", "WHERE A = ? AND B = ?", {"my name", "it"}},
      {"SELECT 1", "SELECT 1", {}},
  };
  // One TParams serves every case. Each doCreate parse must replace the names, so a name left over
  // from an earlier case would show up in the comparison.
  auto params = NewParams();
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, params->ParseSQL(c.sql, true)) << c.sql;
    EXPECT_EQ(c.names, NamesOf(*params)) << c.sql;
  }
  // Without creating, the parameters stay as they are.
  params->ParseSQL("WHERE A = :only", true);
  // Without doCreate the text is still rewritten, but the names stay those of the last creating
  // parse.
  EXPECT_EQ("WHERE A = ? AND B = ?", params->ParseSQL("WHERE A = :x AND B = :y", false));
  EXPECT_EQ(std::vector<std::string>{"only"}, NamesOf(*params));
}

TEST(TParam, ValuesGiveAnUnknownTypeItsFieldType) {
  const struct {
    Variant value;
    TFieldType type;
  } cases[] = {
      {Variant(int16_t{1}), ftSmallint},
      {Variant(uint8_t{1}), ftSmallint},
      {Variant(int32_t{1}), ftInteger},
      {Variant(uint16_t{1}), ftInteger},
      {Variant(int64_t{1}), ftLargeint},
      {Variant(uint32_t{1}), ftLargeint},
      {Variant(1.5), ftFloat},
      {Variant(Currency{15000}), ftBCD},
      {Variant::FromDate(2.0), ftDateTime},
      {Variant(true), ftBoolean},
      {Variant("s"), ftString},
      {Variant(u"w"), ftWideString},
      {Variant::Null(), ftUnknown},
  };
  // Each case adds a parameter named "P", and Clear removes it afterwards. Without the Clear, the
  // new "P" would share the earlier one's type, which would already be set and could not be
  // inferred again.
  auto params = NewParams();
  for (const auto& c : cases) {
    TParam* param = params->CreateParam(ftUnknown, "P");
    param->SetValue(c.value);
    EXPECT_EQ(c.type, param->DataType()) << VarTypeName(c.value.VarType());
    EXPECT_EQ(c.value, param->Value());
    params->Clear();
  }
}

TEST(TParam, TypedSettersClearAndTypeChanges) {
  auto params = NewParams();
  TParam* param = params->CreateParam(ftInteger, "P");
  // The int64 is stored, but the declared ftInteger type stays.
  param->SetValue(int64_t{5});  // a typed parameter keeps its type
  EXPECT_EQ(ftInteger, param->DataType());
  param->SetAsString("abc");
  EXPECT_EQ(ftString, param->DataType());
  param->SetAsFloat(2.5);
  EXPECT_EQ(ftFloat, param->DataType());
  // After SetAsFloat the value reads as the text "2.5".
  EXPECT_EQ("2.5", param->AsString());

  param->Clear();
  EXPECT_TRUE(param->IsNull());
  EXPECT_EQ("", param->AsString());
  EXPECT_EQ(ftFloat, param->DataType());

  param->SetDataType(ftFixedChar);
  // Bytes including a zero byte are stored as given, and the ftFixedChar type survives
  // SetAsString.
  param->SetAsString(std::string("\0\x01", 2));  // a blob's bytes
  EXPECT_EQ(ftFixedChar, param->DataType());
  param->SetDataType(ftString);  // a new type drops the value
  EXPECT_TRUE(param->IsNull());
  param->SetValue(Variant::Null());
  EXPECT_TRUE(param->IsNull());
}

TEST(TParams, RepeatedNameSharesOneValueAndLookupIgnoresCase) {
  auto params = NewParams();
  params->ParseSQL("WHERE A = :X OR B = :y OR C = :x", true);
  // Item 2 (":x") shares with item 0 (":X") because names match ignoring case. The value set on it
  // shows on item 0, which gets the inferred ftInteger type, while ":y" stays null.
  params->Items(2)->SetValue(7);
  EXPECT_EQ(Variant(7), params->Items(0)->Value());
  EXPECT_EQ(ftInteger, params->Items(0)->DataType());
  EXPECT_TRUE(params->Items(1)->IsNull());
  // Lookup returns the first of the name, not the item 2 that was set.
  EXPECT_EQ(params->Items(0), &params->ParamByName("x"));
  EXPECT_EQ(params->Items(1), params->FindParam("Y"));
  EXPECT_EQ(nullptr, params->FindParam("z"));
}

TEST(TParams, ParamByNameNamesTheOwningDataSet) {
  TOwned<testing::TArrayDataSet> query(new testing::TArrayDataSet({}, {}));
  query->SetName("Query1");
  // The owner is a dataset named Query1, so the error gains the "Query1: " prefix.
  TOwned<TParams> owned(new TParams(query.get()));
  auto loose = NewParams();
  EXPECT_EQ("Query1: Parameter 'Z' not found",
            testing::MessageOf<EDatabaseError>([&] { owned->ParamByName("Z"); }));
  EXPECT_EQ("Parameter 'Z' not found", testing::MessageOf<EDatabaseError>([&] { loose->ParamByName("Z"); }));
}

TEST(TParams, AssignValuesCopiesByName) {
  auto source = NewParams();
  source->CreateParam(ftString, "NAME")->SetAsString("Anna");
  source->CreateParam(ftInteger, "Other")->SetValue(1);
  auto target = NewParams();
  target->ParseSQL("WHERE ID = :id AND NAME = :name", true);
  target->Items(0)->SetValue(3);
  // ":id" has no source and keeps 3. ":name" takes the source's name, type and value. "Other" has
  // no target and is not added, so the count stays 2.
  target->AssignValues(*source);
  EXPECT_EQ(Variant(3), target->Items(0)->Value());  // no source of that name
  EXPECT_EQ("NAME", target->Items(1)->Name());
  EXPECT_EQ(ftString, target->Items(1)->DataType());
  EXPECT_EQ("Anna", target->Items(1)->AsString());
  EXPECT_EQ(2, target->Count());

  auto copy = NewParams();
  // Assigning the whole collection brings every source parameter across, in order.
  copy->Assign(source.get());
  EXPECT_EQ((std::vector<std::string>{"NAME", "Other"}), NamesOf(*copy));
  EXPECT_EQ(Variant(1), copy->Items(1)->Value());
}

}  // namespace
}  // namespace qx
