#include "forms/choices.h"

#include "core/lookup.h"
#include "core/state.h"
#include "forms/forms.h"
#include "forms/names.h"

namespace drellin {

Ref lookup_deepcopy() {
  Ref copy = lookup_global(state.str.copy);
  if (!copy) return {};
  return Ref::steal(PyObject_GetAttr(copy.get(), forms.str.deepcopy));
}

int resolve_choices(PyObject* view, PyObject* entry) {
  Ref select = Ref::steal(PyObject_GetAttr(entry, forms.str.select));
  if (!select) return -1;
  if (!PyCallable_Check(select.get())) return 0;
  select.reset();
  const int has_callback = has_attr(view, forms.str.form_data_callback);
  if (has_callback < 0) return -1;
  Ref choices =
      Ref::steal(has_callback ? PyObject_CallMethodOneArg(view, forms.str.form_data_callback, entry)
                              : PyObject_CallMethodNoArgs(entry, forms.str.select));
  if (!choices) return -1;
  return PyObject_SetAttr(entry, forms.str.select, choices.get());
}

}  // namespace drellin
