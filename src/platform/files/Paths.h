// Path texts. The system builds paths as texts; on Linux the delimiter is "/".
// Outside input that may be written in the Windows form ("sql\Ferrolink.exe")
// passes through `ToSystemPath` at the file-system boundary.
#pragma once

#include <string>
#include <string_view>

namespace qx {

inline constexpr char PathDelim = '/';

// "\" becomes "/".
std::string ToSystemPath(std::string_view path);

// The file name without its folder.
std::string ExtractFileName(std::string_view path);
// The folder with its trailing delimiter; empty when there is none.
std::string ExtractFilePath(std::string_view path);
// The extension with its dot, or empty.
std::string ExtractFileExt(std::string_view path);
// Replaces the extension of the file name (not of a folder), or appends
// `extension` when the name has none, as a Linux program's name has not.
std::string ChangeFileExt(std::string_view path, std::string_view extension);
std::string IncludeTrailingPathDelimiter(std::string_view path);
// The absolute form of `path` (a relative one is taken from the working
// folder) with "." and ".." parts resolved as texts, links left unresolved.
std::string ExpandFileName(std::string_view path);

// The running program's full path.
std::string ProgramPath();

}  // namespace qx
