// The self-checks `test` and `Drellin.v`.
#pragma once

#include "core/function.h"

namespace drellin {

struct State;

extern FunctionSpec test_spec;
extern FunctionSpec v_spec;

}  // namespace drellin
