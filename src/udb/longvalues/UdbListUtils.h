// List helpers of the UDB long-value layer.
#pragma once

#include <vector>

#include "platform/classes/TypInfo.h"

namespace qx {

// Frees the objects of `list` from the last to the first, taking each out
// of the list before it is freed, and leaves the list empty. A null list
// is ignored.
template <class T>
void FreeListObjects(std::vector<T*>* list) {
  if (!list) return;
  while (!list->empty()) {
    T* object = list->back();
    list->pop_back();
    FreeObject(object);
  }
}

}  // namespace qx
