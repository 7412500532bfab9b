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
// A digest's own words.
#define DRELLIN_WHERE "出错位置："
#define DRELLIN_REPEATS "重复次数："
#define DRELLIN_REPEATS_NOTE "（不含此前邮件中的报告）"
#define DRELLIN_SPAN "时间范围："
#define DRELLIN_USERS "涉及用户数："
#define DRELLIN_SUMMARY "本邮件汇总："
#define DRELLIN_FOOTER                                                                           \
  "\n            \n                      **********************************\n"                   \
  "                      详细情况可前往德雷林测试平台查看，非相关负责人员可忽略此消息。谢谢！\n" \
  "            \n                                                                    "           \
  "-----------德雷林测试平台\n                      "
#define DRELLIN_SUBJECT "【德雷林测试平台】"
