// The set-up's and the self-checks' part of the module's state.
#pragma once

#include "core/name_table.h"

namespace drellin {

#define SETUP_NAMES(X)                 \
  X(test, "test")                      \
  X(Drellin, "Drellin")                \
  X(mail_settings, "_mail_settings")   \
  X(send_test_mail, "_send_test_mail") \
  X(test_result, "测试函数")           \
  X(check_passed, "测试通过")

DRELLIN_NAME_TABLE(SetupNames, SETUP_NAMES);

struct SetupState {
  SetupNames str;
};

}  // namespace drellin
