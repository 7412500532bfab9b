#include "core/lookup.h"
#include "forms/choices.h"
#include "forms/forms.h"
#include "forms/state.h"
#include "forms/walk.h"

namespace drellin {

namespace {

// Each mention of the row's item re-reads the entry's key and re-subscripts
// the row: a row or entry that changes under a callback is seen as it is now.
Ref row_item(CoreState& st, PyObject* row, PyObject* entry) {
  Ref key = Ref::steal(PyObject_GetAttr(entry, forms_of(st).str.key));
  if (!key) return {};
  return Ref::steal(PyObject_GetItem(row, key.get()));
}

// json.dumps(row[entry.key], ensure_ascii=False)
Ref item_as_json(CoreState& st, PyObject* row, PyObject* entry) {
  Ref json = lookup_global(st, st.str.json);
  if (!json) return {};
  Ref dumps = Ref::steal(PyObject_GetAttr(json.get(), forms_of(st).str.dumps));
  if (!dumps) return {};
  Ref item = row_item(st, row, entry);
  if (!item) return {};
  PyObject* args[] = {item.get(), Py_False};
  return Ref::steal(PyObject_Vectorcall(dumps.get(), args, 1, forms_of(st).kwnames_ensure_ascii));
}

int set_value(CoreState& st, PyObject* entry, const Ref& value) {
  if (!value) return -1;
  return PyObject_SetAttr(entry, forms_of(st).str.value, value.get());
}

int fill_value(CoreState& st, PyObject* row, PyObject* entry) {
  Ref item = row_item(st, row, entry);
  if (!item) return -1;
  const int is_dict = is_instance(item.get(), &PyDict_Type);
  if (is_dict < 0) return -1;
  if (is_dict) {
    item = row_item(st, row, entry);
    if (!item) return -1;
    Ref id = Ref::steal(PyObject_CallMethodObjArgs(item.get(), forms_of(st).str.get,
                                                   forms_of(st).str.id, Py_None, nullptr));
    if (set_value(st, entry, id) < 0) return -1;
    Ref current = Ref::steal(PyObject_GetAttr(entry, forms_of(st).str.value));
    if (!current) return -1;
    if (current.get() != Py_None) return 0;
    item = row_item(st, row, entry);
    if (!item) return -1;
    const int filled = PyObject_IsTrue(item.get());
    if (filled <= 0) return filled;
    return set_value(st, entry, item_as_json(st, row, entry));
  }
  item = row_item(st, row, entry);
  if (!item) return -1;
  const int is_list = is_instance(item.get(), &PyList_Type);
  if (is_list < 0) return -1;
  if (is_list) return set_value(st, entry, item_as_json(st, row, entry));
  return set_value(st, entry, row_item(st, row, entry));
}

// The first entry of the form whose key equals entry.subordinate, or None.
Ref find_dependent(CoreState& st, PyObject* form, PyObject* entry) {
  Ref found = Ref::borrow(Py_None);
  const int walked = for_each_entry(form, [&](PyObject* candidate) {
    Ref key = Ref::steal(PyObject_GetAttr(candidate, forms_of(st).str.key));
    if (!key) return Step::kError;
    Ref subordinate = Ref::steal(PyObject_GetAttr(entry, forms_of(st).str.subordinate));
    if (!subordinate) return Step::kError;
    Ref equal = Ref::steal(PyObject_RichCompare(key.get(), subordinate.get(), Py_EQ));
    if (!equal) return Step::kError;
    const int match = PyObject_IsTrue(equal.get());
    if (match < 0) return Step::kError;
    if (!match) return Step::kNext;
    found = Ref::borrow(candidate);
    return Step::kStop;
  });
  if (walked < 0) return {};
  return found;
}

// 1 when entry.subordinate is truthy, 0 when not, -1 on error.
int subordinate_is_set(CoreState& st, PyObject* entry) {
  Ref subordinate = Ref::steal(PyObject_GetAttr(entry, forms_of(st).str.subordinate));
  if (!subordinate) return -1;
  return PyObject_IsTrue(subordinate.get());
}

// 1 when entry.subordinate == "module" holds, 0 when not, -1 on error.
int subordinate_is_module(CoreState& st, PyObject* entry) {
  Ref subordinate = Ref::steal(PyObject_GetAttr(entry, forms_of(st).str.subordinate));
  if (!subordinate) return -1;
  Ref equal = Ref::steal(PyObject_RichCompare(subordinate.get(), forms_of(st).str.module, Py_EQ));
  if (!equal) return -1;
  return PyObject_IsTrue(equal.get());
}

// methods.get_product_module_label(int(entry.value))
Ref module_choices(CoreState& st, PyObject* methods, PyObject* entry) {
  Ref label = Ref::steal(PyObject_GetAttr(methods, forms_of(st).str.get_product_module_label));
  if (!label) return {};
  Ref value = Ref::steal(PyObject_GetAttr(entry, forms_of(st).str.value));
  if (!value) return {};
  Ref product = Ref::steal(PyNumber_Long(value.get()));
  if (!product) return {};
  return Ref::steal(PyObject_CallOneArg(label.get(), product.get()));
}

int fill_dependent(CoreState& st, PyObject* view, PyObject* form, PyObject* methods,
                   PyObject* entry) {
  int controls = subordinate_is_set(st, entry);
  if (controls < 0) return -1;
  bool module = false;
  if (controls) {
    const int is_module = subordinate_is_module(st, entry);
    if (is_module < 0) return -1;
    module = is_module;
  }
  if (!module) {
    controls = subordinate_is_set(st, entry);
    if (controls <= 0) return controls;
  }
  // Search, then the producing call, then the assignment.
  Ref dependent = find_dependent(st, form, entry);
  if (!dependent) return -1;
  Ref choices = module ? module_choices(st, methods, entry)
                       : Ref::steal(PyObject_CallMethodOneArg(
                             view, forms_of(st).str.subordinate_callback, entry));
  if (!choices) return -1;
  return PyObject_SetAttr(dependent.get(), forms_of(st).str.select, choices.get());
}

PyObject* edit_form_data_body(NativeFunction* fn, PyObject* const* argv) {
  CoreState& st = state_of(fn);
  PyObject* view = argv[0];
  PyObject* row = argv[1];
  PyObject* methods = argv[3];
  Ref deepcopy = lookup_deepcopy(st);
  if (!deepcopy) return nullptr;
  Ref form = Ref::steal(PyObject_CallOneArg(deepcopy.get(), argv[2]));
  if (!form) return nullptr;
  PyObject* copy = form.get();
  const int walked = for_each_entry(copy, [&](PyObject* entry) {
    if (fill_value(st, row, entry) < 0 || resolve_choices(st, view, entry) < 0 ||
        fill_dependent(st, view, copy, methods, entry) < 0) {
      return Step::kError;
    }
    return Step::kNext;
  });
  if (walked < 0) return nullptr;
  return form.release();
}

}  // namespace

FunctionSpec edit_form_data_spec = {
    .name = "edit_form_data",
    .qualname = "Drellin.edit_form_data",
    .params = {"self", "row", "form_data", "methods"},
    .nparams = 4,
    .body = edit_form_data_body,
};

}  // namespace drellin
