#include "forms/forms.h"

#include "forms/state.h"

namespace drellin {

int init_forms(CoreState& st) {
  if (forms_of(st).str.init() < 0) return -1;
  return keyword_names(forms_of(st).kwnames_ensure_ascii, forms_of(st).str.ensure_ascii);
}

void release_forms(CoreState& st) {
  forms_of(st).str.release();
  Py_CLEAR(forms_of(st).kwnames_ensure_ascii);
}

}  // namespace drellin
