// The reference framework's reporting helpers.
#include "reference/RefErrors.h"

#include <vector>

#include "foundation/errors/errorsLib.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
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

void PassOnTaskTermination() {
  if (UpperCase(HandledException().className) != "TTASKTERMINATE") return;
  SendSysErrorInfo(0, 0, "");
  throw;
}

void LogHandled(std::string_view format) {
  if (!NeedProcessForCode(33)) return;
  const HandledFailure failure = HandledException();
  ProcessFormatError(33, format, {failure.className, failure.message});
}

void LogHandled(std::string_view format, std::initializer_list<std::string> leading) {
  if (!NeedProcessForCode(33)) return;
  const HandledFailure failure = HandledException();
  std::vector<TVarRec> args(leading.begin(), leading.end());
  args.emplace_back(failure.className);
  args.emplace_back(failure.message);
  ProcessFormatError(33, format, ArrayOfConst(args));
}

void LogChannel(int32_t channel, std::string_view format, ArrayOfConst args) {
  if (NeedProcessForCode(channel)) ProcessFormatError(channel, format, args);
}

void ReportDaemonError(std::string_view step) {
  const HandledFailure failure = HandledException();
  ProcessFormatError(360, "Server %s daemon raised error %s(%s)",
                     {std::string(step), failure.className, failure.message});
}

ProtocolLevel::ProtocolLevel() {
  EnterProtocolStack();
}

ProtocolLevel::~ProtocolLevel() {
  LeaveProtocolStack();
}

}  // namespace qx::refErrors
