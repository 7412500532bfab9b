// What both dialogs share: the deep copy of a form description, and the
// choices step that resolves a callable `select`.
#pragma once

#include "core/ref.h"

namespace drellin {

struct CoreState;

// `copy.deepcopy`, with the global `copy` resolved now.
Ref lookup_deepcopy(CoreState& st);

// The choices step shared by both dialogs: a callable `select` is replaced by
// the view's form_data_callback(entry) when the view has one, else by
// select(). Returns -1 on error.
int resolve_choices(CoreState& st, PyObject* view, PyObject* entry);

}  // namespace drellin
