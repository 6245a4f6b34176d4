/*
 * Implements TDictionary as a case-sensitive sorted string list whose keys are trimmed messages
 * and whose objects are owned TDictValue translations, together with the legacy file form.
 * LoadFromFile reads the whole file and picks the form from its first four bytes. XML goes to
 * LoadFromXML; a legacy image is decoded with CopyInverted and parsed by FieldReader in
 * LoadFromStream. Saving runs the other way: SaveToStream checks and builds the plain image, and
 * SaveToFile complements it behind the signature. Delete, Clear and BeforeDestruction free the
 * values the list holds.
 */
#include "Dictionary.h"

#include <cstring>

#include "foundation/errors/errors.h"
#include "platform/classes/Exceptions.h"
#include "platform/files/Files.h"
#include "platform/files/MemoryStreams.h"
#include "platform/files/Paths.h"
#include "platform/text/StrUtils.h"

namespace qx {

const TClassInfo& TDictValue::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TDictValue>("TDictValue", TObject::StaticClassInfo()));
  return info;
}

const TClassInfo& TDictionary::StaticClassInfo() {
  static const TClassInfo info(
      TClassDef<TDictionary>("TDictionary", TStringList::StaticClassInfo()).Factory<>());
  return info;
}

namespace {

constexpr char kEol = '\n';
constexpr size_t kExtLength = 4;
constexpr size_t kLayoutIDLength = 8;
// Any block size gives the same output, since each byte is complemented on its own.
constexpr int32_t kInvertedBlock = 256;
// The first field of a header pair.
constexpr std::string_view kHeaderMark = " ";

// The LF-ended fields of a legacy image, read through a buffer.
class FieldReader {
 public:
  explicit FieldReader(TStream& stream) : stream_(stream) {}

  // The next field without its LF; false when the stream ends before one.
  bool Next(std::string& field) {
    // The field is cleared first, so a false return leaves in it only an unterminated tail, which
    // callers ignore.
    field.clear();
    for (;;) {
      // The buffer is refilled only when drained; a long field spans several refills and is
      // appended piece by piece.
      if (pos_ == len_) {
        const int32_t read = stream_.Read(buffer_, sizeof buffer_);
        if (read <= 0) return false;
        pos_ = 0;
        len_ = static_cast<size_t>(read);
      }
      const char* begin = buffer_ + pos_;
      const char* eol = static_cast<const char*>(std::memchr(begin, kEol, len_ - pos_));
      if (eol) {
        field.append(begin, eol);
        // pos_ moves one past the LF so the next call starts on the following field.
        pos_ = static_cast<size_t>(eol - buffer_) + 1;
        return true;
      }
      // No LF in the rest of the buffer: keep what is there and loop to read more.
      field.append(begin, static_cast<const char*>(buffer_ + len_));
      pos_ = len_;
    }
  }

 private:
  TStream& stream_;
  char buffer_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Every object AddTranslate stores is a TDictValue, which this cast relies on.
TDictValue* ValueAt(const TStringList& list, int32_t index) {
  return static_cast<TDictValue*>(list.Objects(index));
}

enum class FileForm { kUnknown, kXml, kLegacy };

// The form of a language file by its first four bytes; the plain image of a
// legacy file goes to `image` (an incomplete copy counts as no form).
FileForm ReadLanguageFile(const std::string& fileName, TStream& image) {
  TStringStream file(ReadWholeFileOrRaise(fileName, fmOpenRead | fmShareDenyNone));
  char start[4];
  // Fewer than four bytes cannot hold a signature: no form.
  if (file.Read(start, sizeof start) != sizeof start) return FileForm::kUnknown;
  const std::string_view head(start, sizeof start);
  // Leading whitespace before "<?xml" is not accepted, so such a file counts as no form.
  if (head == "<?xm" || head == "\xEF\xBB\xBF<") return FileForm::kXml;
  // The four-byte read has consumed the signature, so CopyInverted decodes only the image after
  // it.
  if (head == kLegacySignature && CopyInverted(file, image)) return FileForm::kLegacy;
  return FileForm::kUnknown;
}

// The legacy image would end the field at the LF and shift every later one.
void CheckField(const std::string& field) {
  if (field.find(kEol) != std::string::npos)
    throw Exception("TDictionary.SaveToStream: EOL symbols are not allowed (%s)", {field});
}

}  // namespace

TDictionary::TDictionary() {
  // Find then searches in byte order, which puts "B" before "a".
  SetCaseSensitive(true);
  SetSorted(true);
}

void TDictionary::BeforeDestruction() {
  // Clear frees every TDictValue before the base class tears the list down; skipping it would leak
  // the values.
  Clear();
  TStringList::BeforeDestruction();
}

void TDictionary::SetExt(std::string_view ext) {
  // ".ENGLISH" becomes ".ENG"; shorter values stay whole.
  ext_ = ext.substr(0, kExtLength);
}

void TDictionary::SetLayoutID(std::string_view layoutID) {
  layoutID_ = layoutID.substr(0, kLayoutIDLength);
}

int32_t TDictionary::Layout() const {
  // "00000409" gives "$0000000409", that is 1033; an empty layoutID gives "$00", that is 0.
  return StrToInt("$00" + layoutID_);
}

void TDictionary::SetSource(const std::string& fileName) {
  FileName = fileName;
  // "prog.rus" gives ".RUS".
  SetExt(UpperCase(ExtractFileExt(fileName)));
}

int32_t TDictionary::AddTranslate(std::string_view key, std::string value, bool raiseOnError) {
  // The check runs before trimming, so a key with an LF at either end is refused rather than
  // trimmed clean.
  if (key.find(kEol) != std::string_view::npos) {
    if (raiseOnError)
      throw Exception("TDictionary.AddTranslate: EOL symbols are not allowed (%s)", {std::string(key)});
    return -1;
  }
  std::string trimmed = Trim(key);
  int32_t index;
  // An existing key keeps its index and its TDictValue; only the translation is replaced.
  if (Find(trimmed, index)) {
    ValueAt(*this, index)->Translation = std::move(value);
    return index;
  }
  // In the sorted list the entry is inserted in order, and the returned index is where it landed,
  // which shifts later entries.
  return AddObject(std::move(trimmed), new TDictValue(std::move(value)));
}

bool TDictionary::Find(std::string_view key, int32_t& index) const {
  // Trimming here matches the keys AddTranslate stores: "  key " finds "key".
  return TStringList::Find(Trim(key), index);
}

const std::string& TDictionary::GetTranslation(int32_t index) const {
  return ValueAt(*this, index)->Translation;
}

void TDictionary::Delete(int32_t index) {
  // The value is taken before the entry goes, since afterwards index names a different entry.
  TDictValue* value = ValueAt(*this, index);
  TStringList::Delete(index);
  FreeObject(value);
}

void TDictionary::Clear() {
  for (int32_t i = 0; i < Count(); ++i) FreeObject(ValueAt(*this, i));
  TStringList::Clear();
}

bool LookupTranslation(const TDictionary& dictionary, std::string_view text, std::string& result) {
  // Set first, so every false return leaves the untranslated text in result.
  result = text;
  int32_t index;
  if (!dictionary.Find(text, index)) return false;
  const std::string& translation = dictionary.GetTranslation(index);
  if (translation.empty()) return false;
  result = translation;
  return true;
}

// Complementing is its own inverse, so this one function encodes when saving and decodes when
// loading. Reading goes on to the end of source after a short write; the flag only records the
// failure.
bool CopyInverted(TStream& source, TStream& target) {
  char block[kInvertedBlock];
  bool whole = true;
  for (int32_t read; (read = source.Read(block, sizeof block)) > 0;) {
    for (int32_t i = 0; i < read; ++i) block[i] = static_cast<char>(~block[i]);
    if (target.Write(block, read) != read) whole = false;
  }
  return whole;
}

// Legacy form.

void TDictionary::LoadFromStream(TStream& stream) {
  FieldReader reader(stream);
  std::string key, value;
  // An image without one LF-ended field leaves everything, langName included, unchanged.
  if (!reader.Next(key)) return;
  langName = key;
  // Older images have fewer header pairs; the first pair that is not one
  // ends the header and is an entry itself.
  int headerPairs = 0;
  // A key without a complete value after it ends reading and is dropped.
  while (reader.Next(key) && reader.Next(value)) {
    // The pair's place fixes its meaning: layout, then toCharset, then fromCharset.
    if (headerPairs < 3 && key == kHeaderMark) {
      switch (headerPairs++) {
        case 0:
          SetLayoutID(value);
          break;
        case 1:
          // A text that is not a number keeps the current value, so "xyz" leaves 204; "$10" gives
          // 16.
          toCharset = StrToIntDef(value, toCharset);
          break;
        case 2:
          fromCharset = StrToIntDef(value, fromCharset);
          break;
      }
      continue;
    }
    // Once set to three the header is closed, so a later " " key is an ordinary key, blank after
    // trimming, and skipped.
    headerPairs = 3;
    if (!Trim(key).empty()) AddTranslate(key, std::move(value), true);
  }
}

void TDictionary::SaveToStream(TStream& stream) const {
  // All checks run before anything is built, so a refused dictionary writes no byte. Keys need no
  // check, as AddTranslate refuses keys holding LF.
  CheckField(langName);
  CheckField(layoutID_);
  for (int32_t i = 0; i < Count(); ++i) CheckField(GetTranslation(i));

  std::string image;
  const auto field = [&image](std::string_view text) {
    image += text;
    image += kEol;
  };
  field(langName);
  // The full three-pair header is always written, each pair led by the " " mark.
  for (const std::string& header : {layoutID_, IntToStr(toCharset), IntToStr(fromCharset)}) {
    field(kHeaderMark);
    field(header);
  }
  for (int32_t i = 0; i < Count(); ++i) {
    field(Strings(i));
    field(GetTranslation(i));
  }
  // One write of the finished image.
  stream.WriteBuffer(image.data(), static_cast<int32_t>(image.size()));
}

void TDictionary::SaveToFile(const std::string& fileName) {
  // Without an extension the name would be the program's own.
  if (ext_.empty()) throw Exception("TDictionary.SaveToFile: no language extension for %s", {fileName});
  // The image is built before the file is created, so a refused field raises while an existing
  // file is intact; creating with fmCreate first would have emptied it.
  TStringStream image;
  SaveToStream(image);
  image.SetPosition(0);
  // A name that has the extension in another case already is the file of
  // this language, as it would be on a file system that ignores case.
  const std::string path =
      SameText(ExtractFileExt(fileName), ext_) ? fileName : ChangeFileExt(fileName, ext_);
  TFileStream file(path, fmCreate);
  // The signature is written plain; only the image after it is complemented.
  file.WriteBuffer(kLegacySignature.data(), static_cast<int32_t>(kLegacySignature.size()));
  if (!CopyInverted(image, file)) throw EWriteError("Stream write error");
  // FileName changes only after the whole file was written.
  FileName = path;
}

void TDictionary::LoadFromFile(const std::string& fileName) {
  // Code 7 reports every attempt, including files that then load nothing.
  ProcessFormatError(7, "Localize: TDictionary.LoadFromFile %s", {fileName});
  if (!FileExists(fileName)) {
    ProcessFormatError(7, "Localize: File %s not exist", {fileName});
    return;
  }
  TStringStream image;
  switch (ReadLanguageFile(fileName, image)) {
    case FileForm::kXml:
      ProcessError(7, "Localize: xml format");
      // LoadFromXML checks and reports again, and reads the file anew from disk.
      LoadFromXML(fileName);
      return;
    case FileForm::kLegacy:
      // CopyInverted left the image at its end; without rewinding LoadFromStream would read
      // nothing.
      image.SetPosition(0);
      LoadFromStream(image);
      ProcessError(99, "Localize: Old format");
      // Taken only after the entries were read.
      SetSource(fileName);
      return;
    // FileName, Ext and the entries stay as they were.
    case FileForm::kUnknown:
      return;
  }
}

}  // namespace qx
