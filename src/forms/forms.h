// The form-data view helpers of Drellin. The host view comes in as the
// explicit first argument; field entries are objects with the attributes
// `key`, `value`, `select` and `subordinate`.
#pragma once

#include "core/function.h"

namespace drellin {

struct CoreState;

extern FunctionSpec add_from_data_spec;
extern FunctionSpec edit_form_data_spec;
extern FunctionSpec put_save_data_spec;
extern FunctionSpec post_save_data_spec;

// This subsystem's part of the module's state.
int init_forms(CoreState& st);
void release_forms(CoreState& st);

}  // namespace drellin
