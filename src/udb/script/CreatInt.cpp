#include "CreatInt.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/files/Paths.h"
#include "platform/files/Streams.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "udb/storage/UdbCoder.h"
#include "udb/storage/UdbCodes.h"
#include "udb/storage/UdbDatabase.h"

namespace qx {

namespace {

constexpr std::array<std::string_view, 9> kTypeNames = {
    "FTBYTE", "FTSMALLINT", "FTLONGINT", "FTDOUBLE", "FTDATE", "FTSTRING", "FTBINARY", "FTBLOB", "FTCOMP"};
constexpr std::string_view kTypeLetters = "BILNDSVFW";

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "/" joins the Windows path characters: scripts written on Linux name
// their files with it.
bool IsPathChar(char c) {
  return c == '.' || c == ':' || c == '\\' || c == '/';
}

// The script's file name with the extension `extension`: a header names
// its file in the Windows form or the Linux one, so either separator ends
// a folder (a dot before it is no extension).
std::string ScriptFileWithExtension(std::string_view file, std::string_view extension) {
  const size_t dot = file.rfind('.');
  const size_t folderEnd = file.find_last_of("\\/");
  const bool hasExtension =
      dot != std::string_view::npos && (folderEnd == std::string_view::npos || dot > folderEnd);
  return std::string(hasExtension ? file.substr(0, dot) : file) + std::string(extension);
}

bool IsInteger(const std::string& token) {
  return TryStrToInt(token).has_value();
}

// Splits one trimmed line; answers whether it is a path line.
bool Tokenize(const std::string& line, std::vector<std::string>& tokens) {
  tokens.clear();
  std::string current;
  bool pathLine = false;
  for (const char c : line) {
    if (pathLine && tokens.size() == 1) {
      current += c;
    } else if (IsTokenChar(c)) {
      current += c;
    } else if (IsPathChar(c)) {
      current += c;
      pathLine = true;
    } else if (c == ' ') {
      continue;
    } else {
      tokens.push_back(Trim(current));
      current.clear();
      if (c == ';') return pathLine;
    }
  }
  tokens.push_back(Trim(current));
  return pathLine;
}

int32_t KindOf(const std::vector<std::string>& tokens, bool pathLine) {
  if (pathLine) return udbScriptHeader;
  const size_t n = tokens.size();
  if (n >= 3 && IsValidIdent(tokens[0]) && IsInteger(tokens[1]) && IsInteger(tokens[2]))
    return udbScriptTable;
  if (n >= 4 && IsInteger(tokens[0]) && IsValidIdent(tokens[1]) &&
      (ScriptFieldTypeByName(tokens[2]) >= 0 || ScriptFieldTypeByLetter(tokens[2]) >= 0) &&
      IsInteger(tokens[3]))
    return udbScriptField;
  return udbScriptUnrecognized;
}

// The console is one per process: one script run at a time.
std::mutex& RunLock() {
  static std::mutex lock;
  return lock;
}

class ScopedConsoleHook {
 public:
  explicit ScopedConsoleHook(TUdbConsoleHook hook) : previous_(SetConsoleHook(std::move(hook))) {}
  ~ScopedConsoleHook() { SetConsoleHook(std::move(previous_)); }
  ScopedConsoleHook(const ScopedConsoleHook&) = delete;
  ScopedConsoleHook& operator=(const ScopedConsoleHook&) = delete;

 private:
  TUdbConsoleHook previous_;
};

// The table names of a filter file, one a line. Only a whole regular file
// is read: a FIFO would hold the run, a device such as /dev/zero would never
// end, and a folder would read as no names at all, making a file without
// tables; each raises EFOpenError before anything is created.
void LoadTableFilter(const std::string& fileName, TStringList& names) {
  TStringList lines;
  lines.SetText(ReadWholeFileOrRaise(ToSystemPath(fileName), fmOpenRead | fmShareDenyWrite));
  names.SetSorted(true);
  names.SetDuplicates(dupIgnore);
  for (int32_t i = 0; i < lines.Count(); ++i) {
    const std::string name = Trim(lines.Strings(i));
    if (!name.empty()) names.Add(name);
  }
}

std::string Token(const std::vector<std::string>& tokens, size_t index) {
  return index < tokens.size() ? tokens[index] : std::string();
}

}  // namespace

int32_t ScriptFieldTypeByName(const std::string& name) {
  const std::string upper = UpperCase(name);
  for (size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == upper) return static_cast<int32_t>(i);
  return -1;
}

int32_t ScriptFieldTypeByLetter(const std::string& letter) {
  if (letter.size() != 1) return -1;
  const size_t at = kTypeLetters.find(UpCase(letter[0]));
  return at == std::string_view::npos ? -1 : static_cast<int32_t>(at);
}

int32_t ReadScriptLine(const TStringList& lines, std::vector<std::string>& tokens, int32_t& lineIndex) {
  tokens.clear();
  while (lineIndex >= 0 && lineIndex < lines.Count()) {
    const std::string line = Trim(lines.Strings(lineIndex++));
    if (line.empty() || line[0] == ';') continue;
    const bool pathLine = Tokenize(line, tokens);
    return KindOf(tokens, pathLine);
  }
  return udbScriptEnd;
}

void SetCreateScriptHeader(TStringList& lines, const std::string& fileName, const std::string& password) {
  if (fileName.empty() && password.empty()) return;
  std::vector<std::string> tokens;
  int32_t index = 0;
  std::string oldFile, oldPassword;
  int32_t at = 0;
  if (ReadScriptLine(lines, tokens, index) == udbScriptHeader) {
    oldFile = Token(tokens, 0);
    oldPassword = Token(tokens, 1);
    at = index - 1;
    lines.Delete(at);
  }
  const std::string file = ScriptFileWithExtension(fileName.empty() ? oldFile : fileName, ".udb");
  lines.Insert(at, file + ", " + (password.empty() ? oldPassword : password));
}

int32_t CreateDatabaseFromScript(const TStringList& lines, int32_t startLine, const std::string& fileName,
                                 const std::string& password, const std::string& tableFilterFile,
                                 TUdbConsoleHook hook) {
  const std::lock_guard run(RunLock());
  const ScopedConsoleHook scopedHook(std::move(hook));
  const std::string path = ToSystemPath(fileName);

  TODatabase database;
  database.SetFileName(path);
  if (password == kUdbPlainFormatPassword) {
    UdbCoderPtr coder = std::make_unique<TUdbNullCoder>();
    database.SetCoder(coder);
  } else {
    database.SetPassword(password);
  }

  std::vector<std::string> tokens;
  int32_t index = startLine;
  if (startLine == 0) ReadScriptLine(lines, tokens, index);

  TStringList filter;
  const bool filtered = !tableFilterFile.empty();
  if (filtered) LoadTableFilter(tableFilterFile, filter);

  std::string answer;
  int32_t table = -1;
  for (;;) {
    const int32_t kind = ReadScriptLine(lines, tokens, index);
    if (kind == udbScriptEnd) break;
    switch (kind) {
      case udbScriptTable: {
        int32_t found = 0;
        if (filtered && !filter.Find(tokens[0], found)) {
          table = -1;
          break;
        }
        // Refused tables and fields are left out of the file.
        (void)database.AddTable(tokens[0], static_cast<uint8_t>(*TryStrToInt(tokens[1])),
                                static_cast<uint16_t>(*TryStrToInt(tokens[2])));
        table = database.FindTable(tokens[0]);
        break;
      }
      case udbScriptField:
        if (table >= 0) {
          int32_t type = ScriptFieldTypeByName(tokens[2]);
          if (type < 0) type = ScriptFieldTypeByLetter(tokens[2]);
          (void)database.AddField(table, tokens[1], static_cast<uint8_t>(type),
                                  static_cast<uint16_t>(*TryStrToInt(tokens[3])));
        }
        break;
      default:
        ConsoleMessage(udbMsgError, "Unrecognized string at line %d", {index}, answer);
        break;
    }
  }

  int32_t result = database.Create();
  if (result == udbCanNotOpenFile) {
    ConsoleMessage(udbMsgPrompt, "Error creating file %s. Create file %s? (Y/N)",
                   {ExpandFileName(path), ExtractFileName(path)}, answer);
    if (UpperCase(Trim(answer)) == "Y") result = database.Create();
  }
  // A write that failed half-way leaves no file that could pass for a
  // good database.
  if (result != udbOk && result != udbCanNotOpenFile) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  ConsoleMessage(udbMsgResult, "Database creation result: %d.", {result}, answer);
  ConsoleMessage(udbMsgPrompt, "Press ENTER...", {}, answer);
  return result;
}

}  // namespace qx
