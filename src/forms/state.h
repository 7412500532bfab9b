// This subsystem's part of the module's state: the names the form-data
// helpers read and call on the host's objects.
#pragma once

#include "core/name_table.h"
#include "core/state.h"

namespace drellin {

// Each row pairs the C++ field used as `st.forms.str.<field>` with the Python text it holds. The
// text must match the host's attribute or method name exactly, while `module` and `id` also serve
// as plain values: one is compared with `subordinate`, the other is a dict key.
#define FORMS_NAMES(X)                                    \
  X(deepcopy, "deepcopy")                                 \
  X(dumps, "dumps")                                       \
  X(ensure_ascii, "ensure_ascii")                         \
  X(form_data, "form_data")                               \
  X(form_data_callback, "form_data_callback")             \
  X(subordinate_callback, "subordinate_callback")         \
  X(save_callback, "save_callback")                       \
  X(put, "put")                                           \
  X(post, "post")                                         \
  X(key, "key")                                           \
  X(value, "value")                                       \
  X(select, "select")                                     \
  X(subordinate, "subordinate")                           \
  X(module, "module")                                     \
  X(get_product_module_label, "get_product_module_label") \
  X(get, "get")                                           \
  X(id, "id")

DRELLIN_NAME_TABLE(FormsNames, FORMS_NAMES);

// init_forms fills this during module set-up and release_forms empties it when the module is
// freed.
struct FormsState {
  FormsNames str;
  // Owned here, and cleared together with the names.
  PyObject* kwnames_ensure_ascii;  // ("ensure_ascii",) for vectorcall
};

// This part's slot among the state's parts, and the part itself.
inline constexpr int kFormsPart = 2;
inline FormsState& forms_of(CoreState& core) {
  return *static_cast<FormsState*>(core.parts[kFormsPart]);
}

}  // namespace drellin
