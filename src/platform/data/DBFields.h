// The field classes of the dataset: one class per kind of value, chosen by
// the dataset's GetFieldClass from the field type. Each converts the values
// it is given to its own form, with the platform's errors for texts that do
// not convert and numbers out of its range, and gives its edit and display
// texts. Dates and times are days as doubles; currency and BCD values are
// Currency, byte and blob values byte arrays.
#pragma once

#include "DB.h"

namespace qx {

// The platform's class for a field type; null for types no class holds.
const TClassInfo* DefaultFieldClass(TFieldType fieldType);

class TStringField : public TField {
  QX_DECLARE_CLASS()
  using TField::TField;
  int32_t DataSize() const override { return Size() + 1; }
  // Any size from 0.
  void CheckTypeSize(int32_t size) const override;
  // Texts no longer than its size (any text for a size of 0).
  bool KeepsEvery(const TStoredValues& values) const override;

 protected:
  // Texts longer than the size are cut to it.
  Variant ConvertValue(const Variant& value) const override;
};

class TWideStringField : public TStringField {
  QX_DECLARE_CLASS()
  using TStringField::TStringField;
  int32_t DataSize() const override { return (Size() + 1) * 2; }
  // Its values are wide texts.
  bool KeepsEvery(const TStoredValues&) const override { return false; }

 protected:
  Variant ConvertValue(const Variant& value) const override;
};

// The integer fields: a text must be an integer ("'%s' is not a valid
// integer value for field '%s'"), a number must lie in the type's range
// ("%g is not a valid value for field '%s'. The allowed range is %g to %g");
// floats are rounded half to even.
class TIntegerField : public TField {
  QX_DECLARE_CLASS()
  using TField::TField;
  int32_t DataSize() const override { return 4; }
  // Whole numbers within its range.
  bool KeepsEvery(const TStoredValues& values) const override;

 protected:
  Variant ConvertValue(const Variant& value) const override;
  virtual int64_t MinRange() const { return INT32_MIN; }
  virtual int64_t MaxRange() const { return INT32_MAX; }
  virtual Variant Stored(int64_t value) const { return static_cast<int32_t>(value); }
};

class TSmallintField : public TIntegerField {
  QX_DECLARE_CLASS()
  using TIntegerField::TIntegerField;
  int32_t DataSize() const override { return 2; }

 protected:
  int64_t MinRange() const override { return INT16_MIN; }
  int64_t MaxRange() const override { return INT16_MAX; }
};

class TWordField : public TIntegerField {
  QX_DECLARE_CLASS()
  using TIntegerField::TIntegerField;
  int32_t DataSize() const override { return 2; }

 protected:
  int64_t MinRange() const override { return 0; }
  int64_t MaxRange() const override { return UINT16_MAX; }
};

class TAutoIncField : public TIntegerField {
  QX_DECLARE_CLASS()
  using TIntegerField::TIntegerField;
};

// Texts convert as StrToInt64 does (EConvertError "'%s' is not a valid
// integer value").
class TLargeintField : public TField {
  QX_DECLARE_CLASS()
  using TField::TField;
  int32_t DataSize() const override { return 8; }
  bool KeepsEvery(const TStoredValues& values) const override {
    return values.Kind == TStoredValues::svWhole;
  }

 protected:
  Variant ConvertValue(const Variant& value) const override;
};

// A text must be a number ("'%s' is not a valid floating point value for
// field '%s'").
class TFloatField : public TField {
  QX_DECLARE_CLASS()
  using TField::TField;
  int32_t DataSize() const override { return 8; }
  bool KeepsEvery(const TStoredValues& values) const override {
    return values.Kind == TStoredValues::svFloat;
  }

 protected:
  Variant ConvertValue(const Variant& value) const override;
  std::string GetText(bool displayText) const override;
};

// A float shown with two decimals. No currency symbol: the port has no
// locale to take one from.
class TCurrencyField : public TFloatField {
  QX_DECLARE_CLASS()
  using TFloatField::TFloatField;

 protected:
  std::string GetText(bool displayText) const override;
};

// A Currency value; the size is the number of decimals (0 to 32).
class TBCDField : public TField {
  QX_DECLARE_CLASS()
  using TField::TField;
  int32_t DataSize() const override { return 34; }
  void CheckTypeSize(int32_t size) const override;

 protected:
  Variant ConvertValue(const Variant& value) const override;
  std::string GetText(bool displayText) const override;
};

// Texts "True" and "False", or a leading part of either, case ignored
// ("'%s' is not a valid boolean value for field '%s'").
class TBooleanField : public TField {
  QX_DECLARE_CLASS()
  using TField::TField;
  int32_t DataSize() const override { return 2; }

 protected:
  Variant ConvertValue(const Variant& value) const override;
  std::string GetText(bool displayText) const override;
};

// Texts in the fixed formats "dd/mm/yyyy" and "hh:nn:ss" (EConvertError
// "'%s' is not a valid date and time", "... date", "... time").
class TDateTimeField : public TField {
  QX_DECLARE_CLASS()
  using TField::TField;
  int32_t DataSize() const override { return 8; }
  // Whole days (which a date field keeps too).
  bool KeepsEvery(const TStoredValues& values) const override { return values.Kind == TStoredValues::svDays; }

 protected:
  Variant ConvertValue(const Variant& value) const override;
  std::string GetText(bool displayText) const override;
  // The stored part of a value: all of it here.
  virtual TDateTime Stored(TDateTime value) const { return value; }
  virtual TDateTime Parse(const std::string& text) const;
};

// Keeps the calendar day (SplitDateTime: a time that rounds to the next
// midnight is the next day).
class TDateField : public TDateTimeField {
  QX_DECLARE_CLASS()
  using TDateTimeField::TDateTimeField;
  int32_t DataSize() const override { return 4; }

 protected:
  std::string GetText(bool displayText) const override;
  TDateTime Stored(TDateTime value) const override;
  TDateTime Parse(const std::string& text) const override;
};

// Keeps the time of day, in whole milliseconds.
class TTimeField : public TDateTimeField {
  QX_DECLARE_CLASS()
  using TDateTimeField::TDateTimeField;
  int32_t DataSize() const override { return 4; }
  // A day is no time of day.
  bool KeepsEvery(const TStoredValues&) const override { return false; }

 protected:
  std::string GetText(bool displayText) const override;
  TDateTime Stored(TDateTime value) const override;
  TDateTime Parse(const std::string& text) const override;
};

// Byte values; the texts are the class description "(Bytes)".
class TBinaryField : public TField {
  QX_DECLARE_CLASS()
  using TField::TField;
  // A size above 0.
  void CheckTypeSize(int32_t size) const override;

 protected:
  std::string GetText(bool displayText) const override;
};

// Exactly Size bytes: shorter values are padded with zero bytes.
class TBytesField : public TBinaryField {
  QX_DECLARE_CLASS()
  using TBinaryField::TBinaryField;
  int32_t DataSize() const override { return Size(); }

 protected:
  Variant ConvertValue(const Variant& value) const override;
};

// Up to Size bytes.
class TVarBytesField : public TBinaryField {
  QX_DECLARE_CLASS()
  using TBinaryField::TBinaryField;
  int32_t DataSize() const override { return Size() + 2; }

 protected:
  Variant ConvertValue(const Variant& value) const override;
};

// A long value read and written through the dataset's blob streams.
class TBlobField : public TField {
  QX_DECLARE_CLASS()
  using TField::TField;
  void CheckTypeSize(int32_t size) const override;

  std::string AsString() const override;
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;
  // Set by a blob stream that wrote the value.
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  // The value as the blob stream's bytes, and back.
  virtual std::string ValueBytes(const Variant& value) const;
  virtual Variant BytesValue(std::string bytes) const { return Variant::ByteArray(std::move(bytes)); }

 protected:
  Variant ConvertValue(const Variant& value) const override;
  // "(Blob)", or "(BLOB)" when there is a value.
  std::string GetText(bool displayText) const override;
  std::string ClassDescription() const;

 private:
  bool modified_ = false;
};

// 8-bit text; its edit text is the text itself.
class TMemoField : public TBlobField {
  QX_DECLARE_CLASS()
  using TBlobField::TBlobField;
  Variant BytesValue(std::string bytes) const override { return bytes; }

 protected:
  Variant ConvertValue(const Variant& value) const override;
  std::string GetText(bool displayText) const override;
};

// Wide text; its blob stream holds UTF-16 little-endian bytes.
class TWideMemoField : public TMemoField {
  QX_DECLARE_CLASS()
  using TMemoField::TMemoField;
  std::string AsString() const override;
  std::string ValueBytes(const Variant& value) const override;
  Variant BytesValue(std::string bytes) const override;

 protected:
  Variant ConvertValue(const Variant& value) const override;
};

}  // namespace qx
