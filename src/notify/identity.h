// Where a failure is: the identity of the function that failed and of its
// error's type, for a digest's grouping and for every mail's headers
// (X-Drellin-Function, X-Drellin-Error), which mail filters and tests read.
#pragma once

#include "core/ref.h"

namespace drellin {

struct CoreState;

// "module.qualname" where the function has both as exact strs (the qualname
// alone without a module; its __name__ in the qualname's place where the
// function was renamed), else the report's own name for it (function_name).
PyObject* function_identity(CoreState& st, PyObject* func);

// The type's module and qualified name ("KeyError" for a built-in one); reads
// the type's own slots, so it runs no code.
PyObject* error_identity(PyTypeObject* type);

// A failure's function: `*key`, its module, qualified name, name, and code's
// file and first line, those it has (a lambda's line tells it from another
// lambda of the module; a decorated function's qualname from another of the
// same wrapper), as one exact str, which compares without running code; its
// bare __name__ for a callable with none of them; and `*name`, as
// function_identity gives it, from the same reads. 1 with both set; 0 when
// it has no usable name at all (the report is then mailed alone); -1 with
// the error set.
int failure_identity(CoreState& st, PyObject* func, Ref* key, Ref* name);

// `text` fit for a header: control characters (a new line could start a
// header of its own) replaced by spaces, at most 200 characters.
Ref header_value(PyObject* text);

}  // namespace drellin
