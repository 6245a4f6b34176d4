// Shared interface types of the libraries: `ITransportStream`, the plain
// stream interface with which memory streams cross units, and
// `TInterfacedException`, the base of the framework's exceptions, which also
// answers `IInterfacedException` (error code, message, class name).
//
// Neither interface counts references: a stream belongs to its owner, an
// exception to the exception handling. Objects give no thread-safety of their
// own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/classes/Exceptions.h"
#include "platform/classes/Interfaced.h"

namespace qx {

// Seek origins of ITransportStream.
enum : uint16_t { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };

class ITransportStream : public virtual IInterface {
 public:
  // Bytes moved, as TStream's Read and Write.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // The new position; `origin` is soFromBeginning, soFromCurrent or soFromEnd.
  virtual int32_t Seek(int32_t offset, uint16_t origin) = 0;
  virtual void SetSize(int32_t newSize) = 0;
};

class IInterfacedException : public virtual IInterface {
 public:
  virtual int32_t GetErrorCode() const = 0;
  // The message as a zero-terminated text, valid while the exception lives.
  virtual const char* GetMessage() const = 0;
  virtual const char* GetClassName() const = 0;
};

class TInterfacedException : public Exception, public virtual IInterfacedException {
 public:
  using Exception::Exception;

  const char* ClassName() const override { return "TInterfacedException"; }

  // The error code; -1 unless a descendant says otherwise.
  int32_t GetErrorCode() const override { return -1; }
  const char* GetMessage() const override { return Message().c_str(); }
  const char* GetClassName() const override { return ClassName(); }

  // The exception handling frees the object: no counting.
  int32_t _AddRef() noexcept override { return 1; }
  int32_t _Release() noexcept override { return 1; }
};

}  // namespace qx
