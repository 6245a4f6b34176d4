// The UDB creation script: a plain-text description of a new UDB file, read
// line by line and written through the engine's database object.
//
// A script is a header line (file name, password), then one line per table
// (name, key-field count, page size), each followed by one line per field
// (number, name, type, size). Tokens are separated by commas; blanks inside
// a token vanish; ";" starts a comment. A line holding ".", ":", "\" or "/"
// is a path line: a header, whose second token (the password) is taken
// whole, blanks and all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UpgdInt.h"
#include "platform/classes/StringList.h"

namespace qx {

// What ReadScriptLine found.
enum : int32_t {
  udbScriptEnd = 0,
  udbScriptUnrecognized = 1,
  udbScriptHeader = 2,  // file name, password (may be absent)
  udbScriptTable = 3,   // name, key-field count, page size
  udbScriptField = 4,   // number (not used), name, type, size
};

// The UDB field type of a type name ("FTSTRING", letter case aside) or of a
// single letter ("S"); -1 for none.
int32_t ScriptFieldTypeByName(const std::string& name);
int32_t ScriptFieldTypeByLetter(const std::string& letter);

// From `lineIndex` on, skips empty and comment lines, splits the next line
// into `tokens`, moves `lineIndex` past it and answers its kind.
int32_t ReadScriptLine(const TStringList& lines, std::vector<std::string>& tokens, int32_t& lineIndex);

// Puts the header "FILE, PASSWORD" in place of the script's header (above
// the first line when it has none): the given file name or else the old
// one, with the extension ".udb", and the given password or else the old
// one. Nothing changes when both are empty.
void SetCreateScriptHeader(TStringList& lines, const std::string& fileName, const std::string& password);

// Writes the UDB file `fileName` that the script describes, from line
// `startLine` (0: the first script line is the header and is dropped).
// Tables missing from a non-empty `tableFilterFile` (one name a line) are
// left out. Messages go to `hook` when given, else to the console: each
// unrecognised line as an error naming its line number, a failed creation
// as a prompt offering one retry, then the result and "Press ENTER...".
// Answers the engine's create result (0 for success). Script runs of the
// process take turns, since the console is one per process.
int32_t CreateDatabaseFromScript(const TStringList& lines, int32_t startLine, const std::string& fileName,
                                 const std::string& password, const std::string& tableFilterFile,
                                 TUdbConsoleHook hook);

}  // namespace qx
