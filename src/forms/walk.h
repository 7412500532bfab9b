// Walking a form description: lists and tuples by index (seeing any change a
// callback makes to the list, as a list iterator would), anything else
// through the iteration protocol.
#pragma once

#include "core/ref.h"

namespace drellin {

enum class Step { kNext, kStop, kError };

template <class Visit>
int for_each_entry(PyObject* entries, Visit&& visit) {
  if (PyList_CheckExact(entries) || PyTuple_CheckExact(entries)) {
    const bool is_list = PyList_CheckExact(entries);
    for (Py_ssize_t i = 0;; i++) {
      Ref entry;
      if (is_list) {
#ifdef Py_GIL_DISABLED
        // Another thread may shorten the list meanwhile: the item is taken
        // with its reference, or the walk ends where the list now does.
        entry = Ref::steal(PyList_GetItemRef(entries, i));
        if (!entry) {
          PyErr_Clear();
          break;
        }
#else
        if (i >= PyList_GET_SIZE(entries)) break;
        entry = Ref::borrow(PyList_GET_ITEM(entries, i));
#endif
      } else {
        if (i >= PyTuple_GET_SIZE(entries)) break;
        entry = Ref::borrow(PyTuple_GET_ITEM(entries, i));
      }
      const Step step = visit(entry.get());
      if (step == Step::kError) return -1;
      if (step == Step::kStop) return 0;
    }
    return 0;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(entries));
  if (!iterator) return -1;
  while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
    const Step step = visit(entry.get());
    if (step == Step::kError) return -1;
    if (step == Step::kStop) return 0;
  }
  return PyErr_Occurred() ? -1 : 0;
}

}  // namespace drellin
