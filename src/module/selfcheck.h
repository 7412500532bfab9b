// The self-checks `test` and `Drellin.v`.
#pragma once

#include "core/function.h"

namespace drellin {

extern FunctionSpec test_spec;
extern FunctionSpec v_spec;

int init_selfcheck();

}  // namespace drellin
