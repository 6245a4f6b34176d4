// The reference framework's reporting helpers.
#include "reference/RefErrors.h"

#include "foundation/errorsLib.h"
#include "platform/Format.h"
#include "reference/refTypes.h"

namespace qx::refErrors {

void Refuse(int32_t code, std::string_view format, ArrayOfConst args) {
  ProcessFormatError(code, format, args);
  throw EBaseReferentException(code, Format(format, args));
}

HandledFailure HandledException() {
  try {
    throw;
  } catch (const Exception& e) {
    return {e.ClassName(), e.Message()};
  } catch (...) {
    return {"Exception", GetExceptionMessage()};
  }
}

void LogHandled(std::string_view format) {
  if (!NeedProcessForCode(33)) return;
  const HandledFailure failure = HandledException();
  ProcessFormatError(33, format, {failure.className, failure.message});
}

ProtocolLevel::ProtocolLevel() {
  EnterProtocolStack();
}

ProtocolLevel::~ProtocolLevel() {
  LeaveProtocolStack();
}

}  // namespace qx::refErrors
