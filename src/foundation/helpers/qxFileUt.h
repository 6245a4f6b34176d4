// Temporary folders and files, deleting files safely, and raising the
// operating system's last error with a text of the caller's.
//
// Every routine may be called from any thread.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/classes/Exceptions.h"
#include "platform/text/VarRec.h"

namespace qx {

QX_DECLARE_EXCEPTION(EqxFileUtError, Exception);

// The system's folder for temporary files ($TMPDIR, else /tmp) with a
// trailing delimiter.
std::string GetTempFolder();

// Creates a new, empty file with a unique name in `folder` (empty: the
// temporary folder), inside `subFolder` when one is given (created with its
// missing parents), and returns its full name. The name is
// <prefix><6 random characters>.tmp and is taken atomically, so no other
// process can be handed the same file. Raises EOSError when no file can be
// created.
std::string MakeTempFileName(std::string_view folder, std::string_view subFolder, std::string_view prefix);

// True when the file is absent afterwards (also when it never existed).
// When it cannot be deleted: false when `silent`, else EqxFileUtError
// "Can not delete file <name> due to error <the system's message>".
bool SafeDeleteFile(const std::string& fileName, bool silent);

// The text `format` filled with `args` followed by the operating-system
// error's message for `code` (the format's last "%s"), formatted once, so a
// "%" inside an argument stays as it is.
std::string OSErrorText(int code, std::string_view format, ArrayOfConst args);

// Raises for the error `code` (default: errno): an `E` with the text above
// as its message, or, without a class, EOSError with that message.
template <class E = void>
[[noreturn]] void RaiseLastOSErrorFmt(std::string_view format, ArrayOfConst args = {}, int code = errno);

template <class E>
void RaiseLastOSErrorFmt(std::string_view format, ArrayOfConst args, int code) {
  if constexpr (std::is_void_v<E>) {
    throw EOSError(OSErrorText(code, format, args));
  } else {
    throw E(OSErrorText(code, format, args));
  }
}

}  // namespace qx
