#include "core/lookup.h"
#include "forms/forms.h"
#include "forms/state.h"

namespace drellin {

namespace {

// Hands `data` to view.save_callback(data, flag) when the view has one, else
// to view.<fallback>(data) and returns what that gives.
PyObject* hand_over(CoreState& st, PyObject* view, PyObject* data, PyObject* flag,
                    PyObject* fallback) {
  const int has_callback = has_attr(view, forms_of(st).str.save_callback);
  if (has_callback < 0) return nullptr;
  if (!has_callback) return PyObject_CallMethodOneArg(view, fallback, data);
  PyObject* args[] = {view, data, flag};
  Ref ignored =
      Ref::steal(PyObject_VectorcallMethod(forms_of(st).str.save_callback, args, 3, nullptr));
  if (!ignored) return nullptr;
  Py_RETURN_NONE;
}

// row.get("id"). An exact dict's `get` cannot be replaced, so it is read
// directly; anything else gets the method call.
Ref row_id(CoreState& st, PyObject* row) {
  if (!PyDict_CheckExact(row)) {
    return Ref::steal(PyObject_CallMethodOneArg(row, forms_of(st).str.get, forms_of(st).str.id));
  }
  PyObject* id;
  if (PyDict_GetItemRef(row, forms_of(st).str.id, &id) < 0) return {};
  return id ? Ref::steal(id) : Ref::borrow(Py_None);
}

PyObject* put_save_data_body(NativeFunction* fn, PyObject* const* argv) {
  CoreState& st = state_of(fn);
  PyObject* data = argv[2];
  Ref id = row_id(st, argv[1]);
  if (!id || PyObject_SetItem(data, forms_of(st).str.id, id.get()) < 0) return nullptr;
  return hand_over(st, argv[0], data, Py_False, forms_of(st).str.put);
}

PyObject* post_save_data_body(NativeFunction* fn, PyObject* const* argv) {
  CoreState& st = state_of(fn);
  return hand_over(st, argv[0], argv[1], Py_True, forms_of(st).str.post);
}

}  // namespace

FunctionSpec put_save_data_spec = {
    .name = "put_save_data",
    .qualname = "Drellin.put_save_data",
    .params = {"self", "row", "data"},
    .nparams = 3,
    .body = put_save_data_body,
};

FunctionSpec post_save_data_spec = {
    .name = "post_save_data",
    .qualname = "Drellin.post_save_data",
    .params = {"self", "data"},
    .nparams = 2,
    .body = post_save_data_body,
};

}  // namespace drellin
