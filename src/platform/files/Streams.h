// The platform's stream classes: the abstract `TStream` with its checked
// helpers, and `TFileStream` over a file descriptor.
//
// A stream belongs to one thread at a time; none of these classes locks.
#pragma once

#include <cstdint>
#include <string>

#include "FileSharing.h"

namespace qx {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads or writes up to `count` bytes at the position and advances it;
  // returns the number of bytes moved (0 at the end, or on failure).
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  virtual int64_t GetSize();
  virtual void SetSize(int64_t newSize) = 0;
  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  // Move exactly `count` bytes or raise EReadError "Stream read error" /
  // EWriteError "Stream write error".
  void ReadBuffer(void* buffer, int32_t count);
  void WriteBuffer(const void* buffer, int32_t count);
  // Copies `count` bytes from `source` (all of it from its start when 0);
  // returns the number copied.
  int64_t CopyFrom(TStream& source, int64_t count);

  // The bytes of a stream that keeps them in one block of memory, lent to
  // readers of many small values so that they take each without a call.
  // The position stays the stream's own: a reader moves it through
  // `position`, within 0..size. The view is valid until the stream is
  // written, resized or freed. Streams of other kinds lend nothing (null
  // data).
  struct TMemoryView {
    const char* data = nullptr;
    int64_t size = 0;
    int64_t* position = nullptr;
  };
  virtual TMemoryView MemoryView() { return {}; }
};

// The whole regular file `fileName`, read under the open mode `mode`
// (ReadWholeFile, Files.h: a FIFO or a device in its place is refused at
// once). A failure raises EFOpenError 'Cannot open file "%s". %s' as
// TFileStream does, the reason "Not a regular file" for anything but one.
std::string ReadWholeFileOrRaise(const std::string& fileName, uint16_t mode);

// A file opened or created by name. Creation failures raise EFCreateError
// 'Cannot create file "%s". %s', open failures EFOpenError
// 'Cannot open file "%s". %s', with the operating system's message.
// The open mode's sharing is that of FileSharing.h: an open that the share
// modes of the files already open refuse fails with EFOpenError (or
// EFCreateError) and the message "Device or resource busy". A folder is no
// stream: opening one fails with EFOpenError and the message "Is a
// directory".
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& fileName, uint16_t mode);

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;

  // Forces the written data to disk (FlushFileBuffers).
  bool Flush();

  const std::string& FileName() const { return fileName_; }
  int Handle() const { return file_.fd(); }

 private:
  std::string fileName_;
  SharedFile file_;
};

}  // namespace qx
