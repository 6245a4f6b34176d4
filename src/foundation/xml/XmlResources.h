// The program's embedded documents: bytes kept under a resource type and
// name, as the program's module kept its resources, for
// IXmlDocument::LoadFromResource. Registration is declared in XmlLib.h.
//
// Thread-safety: registration and look-up may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

// The bytes registered under the type and name (ASCII case ignored, as
// resource names are), or nothing.
std::optional<std::string> FindXmlResource(std::string_view resourceType, std::string_view resourceName);

}  // namespace qx
