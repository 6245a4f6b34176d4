// The platform's exception base.
//
// Every exception the system raises derives from `Exception`. It carries a
// message and the address where it was raised, and reports its class name
// through the virtual `ClassName()`, which is the name the system prints and
// compares ("EQXPluginLumbrix: Too low parameters count 2, need 3 at least").
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/text/VarRec.h"

namespace qx {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message);
  // Formats the message as Format(format, args) does.
  Exception(std::string_view format, ArrayOfConst args);
  ~Exception() override = default;

  virtual const char* ClassName() const { return "Exception"; }

  const std::string& Message() const { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }

  // The code address of the raise (the caller of the constructor), as the
  // run time reports it for an unhandled exception.
  const void* ExceptAddr() const { return address_; }

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  const void* address_ = nullptr;
};

// Declares an exception class `Name` deriving from `Base`, with the base's
// constructors and its own class name.
#define QX_DECLARE_EXCEPTION(Name, Base)                         \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    const char* ClassName() const override { return #Name; }     \
  }

// The silent abort: an exception that ends an operation without an error
// report.
QX_DECLARE_EXCEPTION(EAbort, Exception);
QX_DECLARE_EXCEPTION(EConvertError, Exception);
QX_DECLARE_EXCEPTION(EOSError, Exception);
QX_DECLARE_EXCEPTION(EStreamError, Exception);
QX_DECLARE_EXCEPTION(EFCreateError, EStreamError);
QX_DECLARE_EXCEPTION(EFOpenError, EStreamError);
QX_DECLARE_EXCEPTION(EReadError, EStreamError);
QX_DECLARE_EXCEPTION(EWriteError, EStreamError);
QX_DECLARE_EXCEPTION(EInvalidCast, Exception);
QX_DECLARE_EXCEPTION(EVariantError, Exception);
QX_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);

}  // namespace qx
