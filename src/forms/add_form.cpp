#include "forms/choices.h"
#include "forms/forms.h"
#include "forms/state.h"
#include "forms/walk.h"

namespace drellin {

namespace {

PyObject* add_from_data_body(NativeFunction* fn, PyObject* const* argv) {
  CoreState& st = state_of(fn);
  PyObject* view = argv[0];
  // `copy.deepcopy` is resolved before the view's form_data is read.
  Ref deepcopy = lookup_deepcopy(st);
  if (!deepcopy) return nullptr;
  Ref description = Ref::steal(PyObject_GetAttr(view, forms_of(st).str.form_data));
  if (!description) return nullptr;
  Ref form = Ref::steal(PyObject_CallOneArg(deepcopy.get(), description.get()));
  if (!form) return nullptr;
  const int walked = for_each_entry(form.get(), [&st, view](PyObject* entry) {
    return resolve_choices(st, view, entry) < 0 ? Step::kError : Step::kNext;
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
