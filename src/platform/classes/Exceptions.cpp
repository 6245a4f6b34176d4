#include "Exceptions.h"

#include "platform/text/Format.h"

namespace qx {

// Not inlined, so that the return address is the raise site in the caller.
[[gnu::noinline]] Exception::Exception(std::string message)
    : message_(std::move(message)), address_(__builtin_return_address(0)) {}

[[gnu::noinline]] Exception::Exception(std::string_view format, ArrayOfConst args)
    : message_(Format(format, args)), address_(__builtin_return_address(0)) {}

}  // namespace qx
