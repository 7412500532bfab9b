// Process-wide state of the module: the module object, the built-ins kept at
// set-up, the module's types and its interned constant strings. The module is
// loaded into one interpreter per process, so one instance serves every call.
#pragma once

#include "core/ref.h"

namespace drellin {

inline constexpr const char kModuleName[] = "drellintools.drellins.drellin";

// Attribute, global and keyword names used by the members, interned once.
#define DRELLIN_NAMES(X)      \
  X(asyncio)                  \
  X(copy)                     \
  X(json)                     \
  X(smtplib)                  \
  X(threading)                \
  X(datetime)                 \
  X(MIMEMultipart)            \
  X(MIMEText)                 \
  X(Thread)                   \
  X(AsyncioThread)            \
  X(new_event_loop)           \
  X(run_forever)              \
  X(start)                    \
  X(_loop)                    \
  X(daemon)                   \
  X(__init__)                 \
  X(target)                   \
  X(deepcopy)                 \
  X(dumps)                    \
  X(ensure_ascii)             \
  X(form_data)                \
  X(form_data_callback)       \
  X(subordinate_callback)     \
  X(save_callback)            \
  X(put)                      \
  X(post)                     \
  X(key)                      \
  X(value)                    \
  X(select)                   \
  X(subordinate)              \
  X(module)                   \
  X(get_product_module_label) \
  X(get)                      \
  X(id)                       \
  X(content)                  \
  X(now)                      \
  X(strftime)                 \
  X(attach)                   \
  X(plain)                    \
  X(SMTP)                     \
  X(starttls)                 \
  X(context)                  \
  X(login)                    \
  X(sendmail)                 \
  X(as_string)                \
  X(create_default_context)   \
  X(From)                     \
  X(To)                       \
  X(Subject)                  \
  X(__enter__)                \
  X(__exit__)                 \
  X(__name__)                 \
  X(__qualname__)             \
  X(__module__)               \
  X(__prepare__)              \
  X(_is_coroutine)            \
  X(close)                    \
  X(run)

// Names that are not C++ identifiers.
#define DRELLIN_TEXTS(X)                          \
  X(throw_, "throw")                              \
  X(empty, "")                                    \
  X(module_name, "drellintools.drellins.drellin") \
  X(test_result, "测试函数")                      \
  X(check_passed, "测试通过")                     \
  X(test_name, "test")                            \
  X(Drellin, "Drellin")

struct Names {
#define DRELLIN_DECLARE_NAME(n) PyObject* n;
  DRELLIN_NAMES(DRELLIN_DECLARE_NAME)
#undef DRELLIN_DECLARE_NAME
#define DRELLIN_DECLARE_TEXT(n, text) PyObject* n;
  DRELLIN_TEXTS(DRELLIN_DECLARE_TEXT)
#undef DRELLIN_DECLARE_TEXT
};

struct State {
  PyObject* module;   // set once the execute step has begun
  PyObject* globals;  // the module's dictionary (borrowed from module)
  PyObject* builtins;
  PyObject* staticmethod;  // the built-ins kept at set-up
  PyObject* super;
  PyObject* print;
  PyTypeObject* function_type;
  PyTypeObject* coroutine_type;
  PyTypeObject* coroutine_await_type;
  PyObject* kwnames_ensure_ascii;  // ("ensure_ascii",) for vectorcall
  PyObject* kwnames_target;        // ("target",)
  PyObject* kwnames_context;       // ("context",)
  Names str;
};

extern State state;

// Interns every name once per process; idempotent.
int init_names();

// An attribute of the builtins module; NameError when it has none.
Ref lookup_builtin(PyObject* name);

// Looks up a module-level name at the moment of use: the module's globals,
// then the builtins module. NameError when neither has it.
Ref lookup_global(PyObject* name);

// `hasattr` semantics: 1 present, 0 absent (AttributeError only), -1 error.
int has_attr(PyObject* obj, PyObject* name);

// isinstance(obj, cls): 1, 0, or -1 on error. It honours __class__ (lazy
// proxies, mocks made with spec=), which only an object whose attribute
// lookup can run code may answer: a built-in type's with the generic lookup
// cannot, and is told by its real type alone.
inline int is_instance(PyObject* obj, PyTypeObject* cls) {
  if (PyObject_TypeCheck(obj, cls)) return 1;
  PyTypeObject* type = Py_TYPE(obj);
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_getattro == PyObject_GenericGetAttr) {
    return 0;
  }
  return PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(cls));
}

}  // namespace drellin
