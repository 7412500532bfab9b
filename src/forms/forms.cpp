/*
 * Sets up and releases the forms state; names come first because the keyword tuple is built from
 * one.
 */
#include "forms/forms.h"

#include "module/state.h"

namespace drellin {

int init_forms(State& st) {
  if (st.forms.str.init() < 0) return -1;
  return keyword_names(st.forms.kwnames_ensure_ascii, st.forms.str.ensure_ascii);
}

void release_forms(State& st) {
  st.forms.str.release();
  Py_CLEAR(st.forms.kwnames_ensure_ascii);
}

}  // namespace drellin
