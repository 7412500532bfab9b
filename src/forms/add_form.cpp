#include "core/state.h"
#include "forms/forms.h"
#include "forms/walk.h"

namespace drellin {

Ref lookup_deepcopy() {
  Ref copy = lookup_global(state.str.copy);
  if (!copy) return {};
  return Ref::steal(PyObject_GetAttr(copy.get(), state.str.deepcopy));
}

int resolve_choices(PyObject* view, PyObject* entry) {
  Ref select = Ref::steal(PyObject_GetAttr(entry, state.str.select));
  if (!select) return -1;
  if (!PyCallable_Check(select.get())) return 0;
  select.reset();
  const int has_callback = has_attr(view, state.str.form_data_callback);
  if (has_callback < 0) return -1;
  Ref choices =
      Ref::steal(has_callback ? PyObject_CallMethodOneArg(view, state.str.form_data_callback, entry)
                              : PyObject_CallMethodNoArgs(entry, state.str.select));
  if (!choices) return -1;
  return PyObject_SetAttr(entry, state.str.select, choices.get());
}

namespace {

PyObject* add_from_data_body(NativeFunction*, PyObject* const* argv) {
  PyObject* view = argv[0];
  // `copy.deepcopy` is resolved before the view's form_data is read.
  Ref deepcopy = lookup_deepcopy();
  if (!deepcopy) return nullptr;
  Ref description = Ref::steal(PyObject_GetAttr(view, state.str.form_data));
  if (!description) return nullptr;
  Ref form = Ref::steal(PyObject_CallOneArg(deepcopy.get(), description.get()));
  if (!form) return nullptr;
  const int walked = for_each_entry(form.get(), [view](PyObject* entry) {
    return resolve_choices(view, entry) < 0 ? Step::kError : Step::kNext;
  });
  if (walked < 0) return nullptr;
  return form.release();
}

}  // namespace

FunctionSpec add_from_data_spec = {
    .name = "add_from_data",
    .qualname = "Drellin.add_from_data",
    .params = {"self"},
    .nparams = 1,
    .body = add_from_data_body,
};

}  // namespace drellin
