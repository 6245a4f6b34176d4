// Fuzz target: a client-dataset container file read into a container. Any
// input must end in a container or a qx::Exception. A container that reads
// must write itself in the memory-table form, and that text must read back
// into a container that writes the same text again.
//
// An odd first byte puts the rest of the input inside a container and a
// memory table's column list, so that most runs reach the table reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/xml/clibase.h"
#include "foundation/errors/errors.h"
#include "platform/files/MemoryStreams.h"
#include "platform/processes/Units.h"

namespace {

// The error library the XML library reports missing elements through.
const qx::UnitEntry kUnits[] = {qx::errorsUnit, qx::XmlLibUnit};

std::string ContainerText(std::string_view input) {
  if (input.empty() || (input[0] & 1) == 0) return std::string(input);
  return "<QX7DataBase><ADBS Name=\"T\"><Manager><TableList><Table><ColumnList>" +
         std::string(input.substr(1)) + "</TableList></Manager></ADBS></QX7DataBase>";
}

// The container read from `text`, written back in the memory-table form;
// empty when reading or writing fails as the input allows.
std::string Reread(const std::string& text, bool mustRead) {
  const qx::TClientBaseBuilder& builder = *qx::TClientBaseBuilder::Class();
  qx::TOwned<qx::TClientDataBase> container(new qx::TClientDataBase());
  try {
    qx::TStringStream in(text);
    builder.LoadFromStream(*container, in);
  } catch (const qx::Exception&) {
    if (mustRead) std::abort();
    return {};
  }
  qx::TStringStream out;
  try {
    builder.SaveToXML(*container, out, qx::kMemTableXml, nullptr, qx::kSaveEmptyTables);
  } catch (const qx::EClientDataBaseException&) {
    if (mustRead) std::abort();
    return {};  // a client-dataset table has no memory-table form
  }
  return out.DataString();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static qx::UnitRunner units(kUnits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string first = Reread(ContainerText({reinterpret_cast<const char*>(data), size}), false);
  if (first.empty()) return 0;
  if (Reread(first, true) != first) std::abort();
  return 0;
}
