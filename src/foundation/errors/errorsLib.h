// Binding of the maker's error-processing and logging library, part of the
// unit `errors`: loading the library, its entry points as the framework
// calls them, and `tNewErrorInfo`, the error-information block handed to it
// with every report.
//
// The library is a shared library loaded by a file name that is a setting
// (`SetErrorsLibraryName`), beside the program first, on the first call of
// any routine here. A library that cannot be loaded, or that lacks a
// required entry point, makes that call raise `Exception`; nothing of it
// stays loaded and the next call tries again.
//
// Thread-safety: loading is serialised, so any thread may make the first
// call; afterwards the routines only read the bound entry points. The
// library's calls run on the calling thread, and the library keeps its
// error-information block and last error per thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/processes/DynamicLibrary.h"
#include "platform/classes/Exceptions.h"
#include "platform/classes/Interfaced.h"
#include "platform/text/VarRec.h"

namespace qx {

// A length-prefixed text of at most 255 characters, as the library keeps its
// texts.
struct TShortString {
  uint8_t length;
  char chars[255];

  // Keeps the first 255 characters of `text`.
  void Assign(std::string_view text) {
    length = static_cast<uint8_t>(std::min(text.size(), sizeof chars));
    std::memcpy(chars, text.data(), length);
  }
  std::string str() const { return std::string(chars, length); }
};
static_assert(sizeof(TShortString) == 256);

inline constexpr int32_t kErrorInfoSize = 6693;
inline constexpr int32_t kLongMessageMax = 2048;
inline constexpr int32_t kLibraryTextMax = 4096;

// Flags of the block.
enum : uint8_t {
  efMarker1 = 0x04,         // the descriptor's first marker
  efFromDescriptor = 0x08,  // reported from an error descriptor
  efMarker2 = 0x10,         // the descriptor's second marker
};

// Kinds of the block.
enum : uint8_t {
  ekError = 3,
  ekLimitedError = 4,  // an error with a repeat limit
  ekLogRecord = 6,     // a code below 100
};

// The error-information block: a fixed wire format shared with the library
// (little-endian, packed, 6693 bytes). Addresses are the low 32 bits of the
// real ones, enough for the library to tell places apart.
#pragma pack(push, 1)
struct tNewErrorInfo {
  int32_t size;                // always kErrorInfoSize
  int32_t code;                // error or log code
  TShortString text;           // message format or text
  TShortString exceptionText;  // message of the exception being handled, or empty
  uint32_t callerFrame;        // identifies the reporting code's caller; 0 outside a handler
  uint32_t exceptionAddress;   // where the handled exception was raised; 1 for none or EAbort
  int32_t osError;             // the thread's last OS error at the report, or 0
  uint8_t flags;               // ef* bits
  uint8_t kind;                // ek* value, or the kind a descriptor states
  uint16_t reserved;
  uint32_t stream;            // an extra-data stream; this system passes none (0)
  int32_t longMessageLength;  // characters in longMessage, at most 2048
  char longMessage[kLongMessageMax];
  int32_t libraryTextLength;          // set by the library: characters in libraryText
  char libraryText[kLibraryTextMax];  // set by the library (version 19 on): the full text
  uint8_t silenceAfterThis;           // 1: stop reporting this code after this report (version 20 on)
};
#pragma pack(pop)

static_assert(sizeof(tNewErrorInfo) == kErrorInfoSize);
static_assert(offsetof(tNewErrorInfo, code) == 4);
static_assert(offsetof(tNewErrorInfo, text) == 8);
static_assert(offsetof(tNewErrorInfo, exceptionText) == 264);
static_assert(offsetof(tNewErrorInfo, callerFrame) == 520);
static_assert(offsetof(tNewErrorInfo, exceptionAddress) == 524);
static_assert(offsetof(tNewErrorInfo, osError) == 528);
static_assert(offsetof(tNewErrorInfo, flags) == 532);
static_assert(offsetof(tNewErrorInfo, kind) == 533);
static_assert(offsetof(tNewErrorInfo, reserved) == 534);
static_assert(offsetof(tNewErrorInfo, stream) == 536);
static_assert(offsetof(tNewErrorInfo, longMessageLength) == 540);
static_assert(offsetof(tNewErrorInfo, longMessage) == 544);
static_assert(offsetof(tNewErrorInfo, libraryTextLength) == 2592);
static_assert(offsetof(tNewErrorInfo, libraryText) == 2596);
static_assert(offsetof(tNewErrorInfo, silenceAfterThis) == 6692);

// The fields of the library's own block (GetErrorInfoPtr) that the
// framework reads or writes; the rest is the library's.
inline constexpr size_t kLibTextOffset = 0;      // TShortString: text of the raised exception
inline constexpr size_t kLibRaisedOffset = 256;  // byte set from kLibRaiseOffset before a raise
inline constexpr size_t kLibRaiseOffset = 258;
inline constexpr size_t kLibCodeOffset = 280;  // int32: code of the library's current error
inline constexpr size_t kLibBlockMinSize = 284;

// The entry points' signatures, as the library exports them.
namespace halvex {
using NeedProcessForCodeFn = bool (*)(int32_t code);
using ProcessFormatErrorRecFn = void (*)(tNewErrorInfo* block, bool* raise, void* libraryBlock,
                                         const TVarRec* args, int32_t high);
using VoidFn = void (*)();
using OutStringToLogFn = void (*)(uint8_t level, const char* text);
using CodeFn = void (*)(int32_t code);
using IntFn = int32_t (*)();
using ShortStringFn = void (*)(TShortString* result);
using SendSysErrorInfoFn = void (*)(int32_t value1, int32_t value2, const TShortString* text);
using GetErrorInfoPtrFn = void* (*)();
using SetLogFileInterfaceFn = void (*)(uint8_t index, IInterface* logFile);
using TextFn = void (*)(const char* text);
}  // namespace halvex

// Feature bits of the loaded library.
enum : uint32_t {
  elfLogFileInterface = 1,  // SetLogFileInterface is bound
  elfFullText = 2,          // version 19 on: formats texts itself, returns the full text
  elfSilenceRequest = 4,    // version 20 on: marks raised codes itself, takes silence-after-this
};

// The library's file name, "libhalvex32.so" by default. A name without a
// folder is looked up beside the program first.
// REQUIRES: called before the library is loaded.
void SetErrorsLibraryName(std::string fileName);
std::string ErrorsLibraryName();

// Loads and binds the library when it is not loaded yet. Raises Exception
// "Library %s not loaded. Windows error %d." (file name, the nearest Win32
// code) or "The procedure entry point %s could not be located in the dynamic
// library %s." (entry point, file name).
void LoadErrorsLibrary();
bool ErrorsLibraryLoaded();
// Why the last load failed (the loader's text beside the code), for
// diagnostics; empty after a successful load.
TLibraryLoadError ErrorsLibraryLoadError();
// The loaded module, or null.
HMODULE ErrorsLibraryHandle();

// DLLVersion's answer; without it 17 when SetLogFileInterface is bound, else
// 15. Loads the library.
int32_t ErrorsLibraryVersion();
// elf* bits. Loads the library.
uint32_t ErrorsLibraryFeatures();

// The library's shut-down: clears its log-file interfaces 0 to 5 (when it
// has SetLogFileInterface), then calls its DONEDLL (when it has one). Does
// nothing when the library is not loaded, and never raises. The module stays
// loaded.
void DoneErrorsLibrary();

// The library's entry points. Each loads the library first.
bool NeedProcessForCode(int32_t code);
// Hands the block and the format arguments over; returns the library's raise
// flag. The library fills the block's library text.
bool ProcessFormatErrorRec(tNewErrorInfo& block, void* libraryBlock, ArrayOfConst args);
void CutErrorFileIfNeed();
void OutStringToLog(uint8_t level, const std::string& text);
void IgnoreError(int32_t code);
void ExceptError(int32_t code);
void ClearErrorSpecials(int32_t code);
int32_t LastError();
std::string LastErrorMessage();
void EnterProtocolStack();
void LeaveProtocolStack();
void SendSysErrorInfo(int32_t value1, int32_t value2, std::string_view text);
// The calling thread's block of the library and its size in bytes.
void* GetErrorInfoPtr();
int32_t GetErrorInfoSize();
// Does nothing when the library has no SetLogFileInterface.
void SetLogFileInterface(uint8_t index, IInterface* logFile);
// Does nothing when the library has no AddIgnoreStackExceptionClassName.
void AddIgnoreStackExceptionClassName(const std::string& className);

// The block with its size set and every field but code and text cleared.
void InitNewErrorInfo(tNewErrorInfo& block);
// InitNewErrorInfo and the code; for codes of 100 and above also the OS
// error (errno, when `captureOSError`) and, while an exception is being
// handled, `caller` and the exception's data (FillExceptionInfo).
void PrepareErrorInfo(int32_t code, const void* caller, tNewErrorInfo& block, bool captureOSError);
// The data of the exception being handled: its address and message (the
// first 255 characters, and the first 2048 as the long message). None, or an
// EAbort: address 1 and empty texts. Clears the library text length.
void FillExceptionInfo(tNewErrorInfo& block);

// The low 32 bits of an address, as the block keeps addresses.
uint32_t Address32(const void* address);

// The exception's class name, through IInterfacedException when it offers
// that interface.
const char* ExceptionClassName(const Exception& e);

// What the framework tells about the exception being handled.
struct THandledException {
  bool present = false;
  std::string className;          // empty for an exception of another kind
  std::string message;            // "Unknown exception" when it cannot be read
  const void* address = nullptr;  // where it was raised, when known
};
THandledException DescribeHandledException();

}  // namespace qx
