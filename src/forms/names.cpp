/*
 * Fills a namespace-level FormsState, names before the keyword tuple that uses them.
 */
#include "forms/names.h"

#include "forms/forms.h"

namespace drellin {

FormsState forms = {};

int init_forms() {
  if (forms.str.init() < 0) return -1;
  return keyword_names(forms.kwnames_ensure_ascii, forms.str.ensure_ascii);
}

}  // namespace drellin
