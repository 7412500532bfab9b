#include "forms/choices.h"

#include "core/lookup.h"
#include "forms/forms.h"
#include "forms/state.h"

namespace drellin {

Ref lookup_deepcopy(CoreState& st) {
  Ref copy = lookup_global(st, st.str.copy);
  if (!copy) return {};
  return Ref::steal(PyObject_GetAttr(copy.get(), forms_of(st).str.deepcopy));
}

int resolve_choices(CoreState& st, PyObject* view, PyObject* entry) {
  Ref select = Ref::steal(PyObject_GetAttr(entry, forms_of(st).str.select));
  if (!select) return -1;
  if (!PyCallable_Check(select.get())) return 0;
  select.reset();
  const int has_callback = has_attr(view, forms_of(st).str.form_data_callback);
  if (has_callback < 0) return -1;
  Ref choices = Ref::steal(
      has_callback ? PyObject_CallMethodOneArg(view, forms_of(st).str.form_data_callback, entry)
                   : PyObject_CallMethodNoArgs(entry, forms_of(st).str.select));
  if (!choices) return -1;
  return PyObject_SetAttr(entry, forms_of(st).str.select, choices.get());
}

}  // namespace drellin
