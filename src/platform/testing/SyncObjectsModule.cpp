// Test support: a shared library with its own copy of the synchronisation
// objects, as a loaded library of the process carries one, so that tests can
// pass handles between two modules.
#include "platform/processes/SyncObjects.h"

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

MODULE_EXPORT qx::THandle SyncModuleCreateMutex(bool initialOwner) {
  return qx::CreateMutex(initialOwner);
}

MODULE_EXPORT uint32_t SyncModuleWaitForSingleObject(qx::THandle handle, uint32_t timeoutMs) {
  return qx::WaitForSingleObject(handle, timeoutMs);
}

MODULE_EXPORT bool SyncModuleReleaseMutex(qx::THandle mutex) {
  return qx::ReleaseMutex(mutex);
}
