// The mail's fixed words, shared by a report's body and a digest's. Macros,
// so that the body's literal pieces are joined from them at compile time.
#pragma once

// Each line of the body after the greeting: a new line, 26 spaces.
#define DRELLIN_LINE "\n                          "
#define DRELLIN_GREETING "\n                      德雷林测试平台管理员请注意查收:"
#define DRELLIN_USER "触发用户："
#define DRELLIN_TIME "触发时间："
#define DRELLIN_FUNCTION "错误函数："
#define DRELLIN_TYPE "异常类型: "
#define DRELLIN_ERROR "错误提示: "
#define DRELLIN_TRACE "错误详情："
#define DRELLIN_ARGS "参数list："
#define DRELLIN_KWARGS "参数dict："
#define DRELLIN_FOOTER                                                                           \
  "\n            \n                      **********************************\n"                   \
  "                      详细情况可前往德雷林测试平台查看，非相关负责人员可忽略此消息。谢谢！\n" \
  "            \n                                                                    "           \
  "-----------德雷林测试平台\n                      "
#define DRELLIN_SUBJECT "【德雷林测试平台】"
