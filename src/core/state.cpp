#include "core/state.h"

namespace drellin {

State state = {};

}  // namespace drellin
