/*
 * Keeps embedded documents in one process-wide map from a (type, name) key to their bytes.
 * RegisterXmlResource stores and FindXmlResource reads, and each takes the registry mutex for its
 * whole access. Keys are upper-cased, so a look-up finds a document whatever its letter case.
 */
#include "XmlResources.h"

#include <map>
#include <mutex>
#include <utility>

#include "XmlLib.h"
#include "platform/text/StrUtils.h"

namespace qx {
namespace {

struct TResourceRegistry {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, std::string> documents;
};

TResourceRegistry& Registry() {
  // A function-local static is built on its first use, and the language makes that first
  // construction thread-safe.
  static TResourceRegistry registry;
  return registry;
}

std::pair<std::string, std::string> Key(std::string_view resourceType, std::string_view resourceName) {
  // Upper-casing both parts makes "xml"/"Doc" and "XML"/"DOC" the same key. Registering under an
  // existing key replaces its bytes.
  return {UpperCase(resourceType), UpperCase(resourceName)};
}

}  // namespace

void RegisterXmlResource(std::string_view resourceType, std::string_view resourceName, std::string data) {
  TResourceRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  registry.documents[Key(resourceType, resourceName)] = std::move(data);
}

std::optional<std::string> FindXmlResource(std::string_view resourceType, std::string_view resourceName) {
  TResourceRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  const auto it = registry.documents.find(Key(resourceType, resourceName));
  if (it == registry.documents.end()) return std::nullopt;
  // Returns a copy of the bytes made while the lock is held, so a later registration cannot change
  // the text the caller holds.
  return it->second;
}

}  // namespace qx
