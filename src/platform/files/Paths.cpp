/*
 * Works on path texts with "/" as the delimiter. Only ExpandFileName and ProgramPath consult the
 * system, through the working folder and /proc/self/exe. ExtractFileExt and ChangeFileExt share
 * ExtensionDot, so a dot inside a folder name is never taken for an extension.
 */
#include "Paths.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

namespace qx {

std::string ToSystemPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string ExtractFileName(std::string_view path) {
  const size_t slash = path.rfind(PathDelim);
  // A path with no delimiter is all file name, and a path ending in "/" has an empty name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExtractFilePath(std::string_view path) {
  const size_t slash = path.rfind(PathDelim);
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

namespace {
// Position of the extension's dot in the file name part, or npos.
size_t ExtensionDot(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind(PathDelim);
  // A dot before the last delimiter belongs to a folder. For example, "a.b/c" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string_view::npos;
  return dot;
}
}  // namespace

std::string ExtractFileExt(std::string_view path) {
  const size_t dot = ExtensionDot(path);
  return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view extension) {
  const size_t dot = ExtensionDot(path);
  // For example, "dir/x.txt" with ".bak" gives "dir/x.bak", and "prog" gives "prog.bak".
  std::string out(dot == std::string_view::npos ? path : path.substr(0, dot));
  out += extension;
  return out;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.back() != PathDelim) out += PathDelim;
  return out;
}

std::string ExpandFileName(std::string_view path) {
  if (path.empty()) return std::string();
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  // If absolute() fails, the path as given is normalized instead, so a relative path stays
  // relative.
  return (error ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink does not add a terminating zero, so the string is built from the returned length. A
  // failure gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace qx
