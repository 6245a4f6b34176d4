// What the component stream writer and reader share with their callers: the
// property mask that selects what is written, the unit's error records with
// their exception class, and the process settings of the stream format.
//
// A mask text lists property names separated by ",": "NAME" (the property
// and everything inside it), "NA*" (names beginning with NA), "CLASS:NAME",
// "NAME.SUB" and "NAME.(A,B)" / "NAME.X(A,B)" (the mask inside a property),
// "{A,B}" or "ITEMS..." (the mask of a collection's items), "*" (every name
// at this level); a leading "!" inverts the mask.
//
// Thread-safety: a TMask belongs to its writer's thread. The next-write mask
// is kept per thread. The settings and the self-describing class list may be
// used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/collections/exttypes.h"
#include "platform/classes/Exceptions.h"
#include "platform/files/Streams.h"
#include "platform/classes/TypInfo.h"
#include "platform/processes/Units.h"
#include "platform/text/VarRec.h"

namespace qx {

class TNetReader;

QX_DECLARE_EXCEPTION(eCompRWException, Exception);

// comprw's error record.
struct tPERec {
  int32_t code;
  bool raise;
  const char* message;  // a Format text
};

// Codes of comprw's records.
enum : int32_t {
  kCompRWBadEnum = 322,
  kCompRWPropertyWriting = 323,
  kCompRWSortCollectionWriting = 324,
  kCompRWCannotCreateObject = 335,
  kCompRWIllegalSelect = 336,
  kCompRWCannotCreateItem = 337,
  kCompRWMixedItemClasses = 339,
  kCompRWPropertyReading = 340,
};

// The eight records, in code order.
extern const tPERec kCompRWErrors[8];

// Reports comprw's record of `code` with `args`: a record with the raise
// flag raises eCompRWException with its formatted message; the others do
// nothing. REQUIRES: `code` is one of the records'.
void CompRWError(int32_t code, ArrayOfConst args);

class TMask {
 public:
  TMask();
  TMask(const TMask&) = delete;
  TMask& operator=(const TMask&) = delete;

  // Adds the entries of `text` (upper-cased, trimmed, without duplicates);
  // a leading "!" toggles the inverted flag.
  void Parse(std::string_view text);
  // Parse into an empty mask; into a non-empty one only the entries are
  // added (a leading "!" of `text` is lost).
  void MergeParse(std::string_view text);

  // Whether the property `name` of an object of class `className` (may be
  // empty) is accepted. A mask without entries accepts nothing, inverted
  // everything.
  bool Matches(std::string_view name, std::string_view className = {}) const;
  // Whether an entry names `name`: itself, "*", a prefix wildcard that fits
  // it, or a dotted path through it. Ignores the inverted flag.
  bool Contains(std::string_view name) const;
  // The mask of the inside of property `name`: null for everything inside.
  // Raises eCompRWException (336) for an entry with an unclosed form or an
  // entry ending in ".".
  std::unique_ptr<TMask> SubMask(std::string_view name) const;
  // The mask of a collection's items: the first "{...}" entry, else the
  // inside of "ITEMS". Raises 336 for an unclosed brace.
  std::unique_ptr<TMask> ItemMask() const;

  int32_t Count() const { return entries_->Count(); }
  const std::string& Entry(int32_t index) const { return entries_->Strings(index); }
  const std::vector<std::string>& ClassNames() const { return classNames_; }
  bool Inverted() const { return inverted_; }
  bool MatchAll() const { return matchAll_; }

 private:
  void AddEntry(std::string entry);
  // The index of the first entry not ordered before `name`.
  int32_t LowerBound(std::string_view name) const;
  void AddSubEntry(std::string_view entry, std::string_view name);

  TOwned<tCompareListInsensitive> entries_;
  std::vector<std::string> classNames_;
  bool inverted_ = false;
  bool matchAll_ = false;
};

// The writer's mask of a mask text: null for "*", an empty mask (accepting
// nothing) for "", else the parsed text.
std::unique_ptr<TMask> WriterMask(std::string_view maskText);

// The mask that the next write of this thread with the mask "*" uses
// instead; the write clears it whether it used it or not.
void SetNextWriteMask(std::string maskText);
const std::string& NextWriteMask();
void ClearNextWriteMask();

// Writes `object` as the top object of a component stream: with
// `strucStream`, the names there and the values in `dataStream`; without,
// the single output (StrucSize, names, values) appended to `dataStream`,
// which must be positioned at its end. A `maskText` of "*" gives way to the
// next-write mask when one is set; the next-write mask is cleared when the
// call ends either way.
void NetWriteObject(TObject& object, TStream* strucStream, TStream& dataStream, std::string_view maskText);
// The single output of `object` written with the mask "*".
std::string NetObjectToString(TObject& object);

// Reads the top object of a component stream into `object`, or, with no
// object, into a new object of the stream's class (the caller owns it). The
// stream's class name is not compared with `object`'s class; a given
// component first frees the components it owns. Without `strucStream` the
// single output is read from `dataStream`: a StrucSize below 1 holds no
// object and the result is null. Raises eCompRWException (335) when a new
// object's class is not registered, or is not a component, a sorted
// collection or an ident item.
TObject* NetReadObject(TObject* object, TStream* strucStream, TStream& dataStream);
// NetReadObject through a reader the caller keeps (as for reading a merge's
// postponed items later).
TObject* NetReadObject(TNetReader& reader, TObject* object);
// NetReadObject of the single output in `text`.
TObject* NetObjectFromString(TObject* object, std::string text);

// Whether TDateTime properties are streamed as whole milliseconds (true at
// start).
bool DateTimeAsMilliseconds();
void SetDateTimeAsMilliseconds(bool value);

// Classes whose objects are streamed in the self-describing form (names in
// the data part). Empty until a class is added; emptied at shut-down.
void AddSelfDescribingClass(const TClassInfo& classInfo);
bool IsSelfDescribingClass(const TClassInfo& classInfo);

extern const UnitEntry comprwUnit;

}  // namespace qx
