// The platform's string list: strings with an object each, optionally kept
// sorted with a duplicates policy, with name=value access and a CR LF text
// form.
//
// Comparison is ASCII case-insensitive unless CaseSensitive is set, then byte
// order; descendants change it by overriding CompareStrings. The list does
// not own its objects. No locking: a list belongs to its caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"

namespace qx {

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

QX_DECLARE_EXCEPTION(EStringListError, Exception);

class TStringList : public TPersistent {
  QX_DECLARE_CLASS()

  TStringList() = default;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }
  // Indexes outside 0 to Count - 1 raise EStringListError
  // "List index out of bounds (%d)".
  const std::string& Strings(int32_t index) const;
  // REQUIRES: the list is not sorted ("Operation not allowed on sorted list").
  void Put(int32_t index, std::string value);
  TObject* Objects(int32_t index) const;
  void PutObject(int32_t index, TObject* object);

  // Appends, or in a sorted list inserts at the sorted place: an equal string
  // already there is kept alone under dupIgnore (its index is returned) and
  // raises "String list does not allow duplicates" under dupError; under
  // dupAccept the new string goes before the equal ones. Returns the index.
  int32_t Add(std::string value) { return AddObject(std::move(value), nullptr); }
  virtual int32_t AddObject(std::string value, TObject* object);
  void AddStrings(const TStringList& strings);
  // REQUIRES: the list is not sorted.
  void Insert(int32_t index, std::string value) { InsertObject(index, std::move(value), nullptr); }
  void InsertObject(int32_t index, std::string value, TObject* object);
  virtual void Delete(int32_t index);
  virtual void Clear();
  void Exchange(int32_t index1, int32_t index2);
  void Move(int32_t currentIndex, int32_t newIndex);

  // The first string equal under CompareStrings, or -1 (a binary search when
  // sorted).
  virtual int32_t IndexOf(std::string_view value) const;
  // The first string whose name (the text before the first separator) equals
  // `name` under CompareStrings, or -1.
  virtual int32_t IndexOfName(std::string_view name) const;
  int32_t IndexOfObject(const TObject* object) const;
  // Sorted lists: true with the first equal string's index, or false with
  // the index where it would be inserted.
  virtual bool Find(std::string_view value, int32_t& index) const;

  bool Sorted() const { return sorted_; }
  // Sorting on: the strings are sorted at once (equal strings keep their
  // order).
  void SetSorted(bool sorted);
  void Sort();
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool caseSensitive);

  char NameValueSeparator() const { return separator_; }
  void SetNameValueSeparator(char separator) { separator_ = separator; }
  // Text before the first separator; empty when there is none.
  std::string Names(int32_t index) const;
  // Text after the first separator; empty when there is none.
  std::string ValueFromIndex(int32_t index) const;
  std::string Values(std::string_view name) const;
  // Sets the value of `name`, adding "name=value" when absent; an empty value
  // deletes the entry.
  void SetValue(std::string_view name, std::string_view value);

  // Every string followed by CR LF.
  std::string Text() const;
  // The strings joined by commas; a string holding a control character, a
  // blank, a comma or a double quote is put in double quotes with its quotes
  // doubled. A list of one empty string gives "\"\"", so that it reads back.
  std::string CommaText() const;

  // Replaces the strings with the lines of `text`, ended by CR LF, CR or LF;
  // a last line without an end counts.
  void SetText(std::string_view text);

  // Nested update brackets; descendants may defer work until the last end.
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() { --updateCount_; }
  int32_t UpdateCount() const { return updateCount_; }

  // Negative, zero or positive as a orders before, equal to or after b.
  virtual int CompareStrings(std::string_view a, std::string_view b) const;

  // Same count and the same strings, in order (compared byte for byte).
  bool Equals(const TStringList& other) const;

  // From another string list: its strings with their objects.
  void Assign(const TPersistent* source) override;
  // "Strings": the strings as a list of string values.
  void DefineProperties(TFiler& filer) override;
  // Whether the class streams its strings with this class's DefineProperties
  // (a list of strings): a writer that knows the form may write it itself.
  // A descendant that defines other properties answers false.
  virtual bool HasStandardDefineProperties() const { return true; }

 private:
  struct Item {
    std::string value;
    TObject* object;
  };
  void CheckIndex(int32_t index) const;
  void CheckUnsorted() const;

  std::vector<Item> items_;
  bool sorted_ = false;
  bool caseSensitive_ = false;
  TDuplicates duplicates_ = dupIgnore;
  char separator_ = '=';
  int32_t updateCount_ = 0;
};

}  // namespace qx
