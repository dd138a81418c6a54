#include "toolkit/coro.hpp"

#include "toolkit/awaitable.hpp"

#include <structmember.h>

#include "native/thread_pool.hpp"
#include "toolkit/function.hpp"
#include "toolkit/keep.hpp"
#include "toolkit/module.hpp"
#include "toolkit/pyutil.hpp"

namespace tk {

namespace {

struct CoroObject {
  PyObject_HEAD
  std::coroutine_handle<detail::CoroPromise> h;
  PyObject* name;
  PyObject* qualname;
  PyObject* weaklist;
  bool started;
  bool finished;
  bool running;
};

PyTypeObject* coro_type = nullptr;

// Takes the current Python error as a normalised exception instance (new ref).
PyObject* fetch_exception() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  return v;
}

// Makes `exc` (borrowed) the current Python error.
void restore_exception(PyObject* exc) {
  PyObject* tb = PyException_GetTraceback(exc);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc), tb);
}

void set_stop_iteration(PyObject* value) {
  if (value == nullptr || value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (!e) return;
  PyErr_SetObject(PyExc_StopIteration, e);
  Py_DECREF(e);
}

// Takes the pending StopIteration's value (new ref), or null with another error kept.
PyObject* take_stop_iteration_value() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
  PyObject* e = fetch_exception();
  PyObject* v = PyObject_GetAttrString(e, "value");
  Py_DECREF(e);
  return v;
}

PySendResult step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out);

void destroy_frame(CoroObject* self) {
  if (self->h) {
    auto h = std::exchange(self->h, {});
    h.destroy();
  }
  self->finished = true;
}

// Throws `exc` into a delegated iterator.
PySendResult throw_into(PyObject* inner, PyObject* exc, PyObject** out, bool* no_throw) {
  *no_throw = false;
  if (Py_TYPE(inner) == coro_type) return step(reinterpret_cast<CoroObject*>(inner), nullptr, exc, out);
  PyObject* meth = PyObject_GetAttrString(inner, "throw");
  if (!meth) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
    PyErr_Clear();
    *no_throw = true;
    return PYGEN_ERROR;
  }
  PyObject* r = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  if (r) {
    *out = r;
    return PYGEN_NEXT;
  }
  PyObject* v = take_stop_iteration_value();
  if (v) {
    *out = v;
    return PYGEN_RETURN;
  }
  return PYGEN_ERROR;
}

PySendResult step_frame(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out);

// Every resumption of a frame counts against the interpreter's recursion limit, as a Python
// coroutine's does: a chain of coroutines awaiting one another resumes them nested, each on
// the C stack, and a chain deep enough would overflow it.
PySendResult step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out) {
  *out = nullptr;
  if (Py_EnterRecursiveCall(" while resuming a coroutine")) return PYGEN_ERROR;
  PySendResult r = step_frame(self, value, exc, out);
  Py_LeaveRecursiveCall();
  return r;
}

PySendResult step_frame(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out) {
  *out = nullptr;
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  if (self->finished) {
    if (exc) restore_exception(exc);
    else PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  auto& p = self->h.promise();
  if (!self->started) {
    if (exc) {
      self->started = true;
      destroy_frame(self);
      restore_exception(exc);
      return PYGEN_ERROR;
    }
    if (value && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    self->started = true;
  } else if (p.inner) {
    PyObject* r = nullptr;
    PySendResult sr;
    bool no_throw = false;
    self->running = true;
    if (exc) sr = throw_into(p.inner, exc, &r, &no_throw);
    else sr = PyIter_Send(p.inner, value ? value : Py_None, &r);
    self->running = false;
    if (sr == PYGEN_NEXT) {
      *out = r;
      return PYGEN_NEXT;
    }
    Py_CLEAR(p.inner);
    if (no_throw) {
      p.resume_error = Py_NewRef(exc);
    } else if (sr == PYGEN_RETURN) {
      p.resume_value = r;
    } else {
      p.resume_error = fetch_exception();
    }
  } else {
    // Suspended without a delegate: hand the value or exception to the frame.
    if (exc) p.resume_error = Py_NewRef(exc);
    else p.resume_value = Py_NewRef(value ? value : Py_None);
  }

  self->running = true;
  self->h.resume();
  self->running = false;

  if (self->h.done()) {
    std::exception_ptr err = std::exchange(p.error, nullptr);
    PyObject* result = std::exchange(p.result, nullptr);
    destroy_frame(self);
    if (err) {
      Py_XDECREF(result);
      try {
        std::rethrow_exception(err);
      } catch (...) {
        set_python_error_from_current_exception();
      }
      // A StopIteration escaping a coroutine would end the caller silently.
      if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        PyObject* inner_exc = fetch_exception();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject* rt = fetch_exception();
        PyException_SetCause(rt, Py_NewRef(inner_exc));
        PyException_SetContext(rt, inner_exc);
        restore_exception(rt);
        Py_DECREF(rt);
      }
      return PYGEN_ERROR;
    }
    *out = result ? result : Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  *out = std::exchange(p.yielded, nullptr);
  if (!*out) *out = Py_NewRef(Py_None);
  return PYGEN_NEXT;
}

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return step(reinterpret_cast<CoroObject*>(self), value, nullptr, result);
}

PyObject* finish_method(PySendResult sr, PyObject* r) {
  if (sr == PYGEN_NEXT) return r;
  if (sr == PYGEN_RETURN) {
    set_stop_iteration(r);
    Py_XDECREF(r);
  }
  return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* value) {
  PyObject* r = nullptr;
  PySendResult sr = step(reinterpret_cast<CoroObject*>(self), value, nullptr, &r);
  return finish_method(sr, r);
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult sr = step(reinterpret_cast<CoroObject*>(self), Py_None, nullptr, &r);
  if (sr == PYGEN_RETURN) {
    // A return through __next__ is reported as StopIteration(value).
    set_stop_iteration(r);
    Py_XDECREF(r);
    return nullptr;
  }
  return sr == PYGEN_NEXT ? r : nullptr;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : nullptr;
  PyObject* exc = nullptr;
  if (PyExceptionClass_Check(typ)) {
    if (val && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
      exc = Py_NewRef(val);
    } else if (val && val != Py_None) {
      exc = PyObject_CallOneArg(typ, val);
    } else {
      exc = PyObject_CallNoArgs(typ);
    }
    if (!exc) return nullptr;
  } else if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (nargs > 2 && args[2] != Py_None) {
    if (!PyTraceBack_Check(args[2])) {
      Py_DECREF(exc);
      PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
      return nullptr;
    }
    PyException_SetTraceback(exc, args[2]);
  }
  PyObject* r = nullptr;
  PySendResult sr = step(reinterpret_cast<CoroObject*>(self), nullptr, exc, &r);
  Py_DECREF(exc);
  return finish_method(sr, r);
}

void close_frame(CoroObject* self) {
  if (self->h) {
    auto& p = self->h.promise();
    if (p.inner) {
      PyObject* inner = std::exchange(p.inner, nullptr);
      PyObject* r = PyObject_CallMethod(inner, "close", nullptr);
      if (r) Py_DECREF(r);
      else if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
      Py_DECREF(inner);
      if (PyErr_Occurred()) {
        destroy_frame(self);
        return;
      }
    }
  }
  destroy_frame(self);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (c->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  c->started = true;
  close_frame(c);
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// Python's own coroutines warn when one was never awaited and close one left suspended; the
// garbage collector calls this for coroutines in unreachable cycles too.
void coro_finalize(PyObject* self) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (!c->h) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (!c->started && !c->finished) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                         c->qualname ? c->qualname : Py_None) < 0) {
      PyErr_WriteUnraisable(self);
    }
  }
  close_frame(c);
  if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
  PyErr_Restore(t, v, tb);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  if (c->h) return c->h.promise().traverse(visit, arg);
  return 0;
}

// Breaks a reference cycle through the frame: the frame goes, with everything it holds.
int coro_clear(PyObject* self) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (c->h && !c->running) {
    c->started = true;
    destroy_frame(c);
  }
  return 0;
}

void coro_dealloc(PyObject* self) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  PyObject_GC_UnTrack(self);
  if (c->weaklist) PyObject_ClearWeakRefs(self);
  PyObject_GC_Track(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  if (c->h) destroy_frame(c);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* self) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  return PyUnicode_FromFormat("<coroutine object %S at %p>", c->qualname ? c->qualname : Py_None, self);
}

PyObject* get_name(PyObject* self, void*) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  return Py_NewRef(c->name ? c->name : Py_None);
}
PyObject* get_qualname(PyObject* self, void*) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  return Py_NewRef(c->qualname ? c->qualname : Py_None);
}
PyObject* get_cr_await(PyObject* self, void*) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  if (c->h && c->h.promise().inner) return Py_NewRef(c->h.promise().inner);
  Py_RETURN_NONE;
}
PyObject* get_cr_running(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->running); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_cr_suspended(PyObject* self, void*) {
  auto* c = reinterpret_cast<CoroObject*>(self);
  return PyBool_FromLong(c->started && !c->finished && !c->running);
}

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

PyTypeObject* coroutine_type() {
  if (coro_type) return coro_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
      {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
      {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
      {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
      {Py_am_await, reinterpret_cast<void*>(coro_await)},
      {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
      {Py_tp_getset, coro_getset},
      {Py_tp_methods, coro_methods},
      {Py_tp_members, coro_members},
      {0, nullptr}};
  static std::string type_name = package_name() + ".native_coroutine";
  static PyType_Spec spec = {type_name.c_str(), sizeof(CoroObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                             slots};
  coro_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (!coro_type) throw py::error_already_set();
  py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(coro_type)));
  return coro_type;
}

py::object wrap_coroutine(Coro c, py::handle name, py::handle qualname) {
  PyTypeObject* tp = coroutine_type();
  auto* o = PyObject_GC_New(CoroObject, tp);
  if (!o) throw py::error_already_set();
  o->h = c.release();
  o->name = Py_XNewRef(name.ptr());
  o->qualname = Py_XNewRef(qualname ? qualname.ptr() : name.ptr());
  o->weaklist = nullptr;
  o->started = false;
  o->finished = false;
  o->running = false;
  PyObject_GC_Track(o);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

py::object wrap_coroutine(Coro c, const char* qualname) {
  py::str q(qualname);
  std::string_view sv(qualname);
  auto dot = sv.rfind('.');
  py::str n(std::string(dot == std::string_view::npos ? sv : sv.substr(dot + 1)));
  return wrap_coroutine(std::move(c), n, q);
}

namespace detail {

Coro CoroPromise::get_return_object() { return Coro(std::coroutine_handle<CoroPromise>::from_promise(*this)); }

namespace {

// The frame this thread allocated last, until its promise (constructed next) takes its size.
struct Allocated {
  void* frame = nullptr;
  std::size_t size = 0;
};
thread_local Allocated last_frame;

}  // namespace

void* CoroPromise::operator new(std::size_t size) {
  void* frame = ::operator new(size);
  last_frame = {frame, size};
  return frame;
}

void CoroPromise::operator delete(void* frame, std::size_t size) noexcept { ::operator delete(frame, size); }

std::size_t CoroPromise::claim_frame() const {
  // Called as the promise is constructed, right after its frame was allocated and the
  // parameters copied into it: only the frame's address is read through the handle.
  Allocated a = std::exchange(last_frame, {});
  const void* frame =
      std::coroutine_handle<CoroPromise>::from_promise(const_cast<CoroPromise&>(*this)).address();
  return frame == a.frame ? a.size : 0;
}

const py::object* CoroPromise::local(const py::object* named) const {
  if (!named || !frame_size_) return nullptr;
  auto* frame = static_cast<const char*>(
      std::coroutine_handle<CoroPromise>::from_promise(const_cast<CoroPromise&>(*this)).address());
  auto* at = reinterpret_cast<const char*>(named);
  if (at < frame || at >= frame + frame_size_) return nullptr;
  for (unsigned i = 0; i < n_objects_; ++i) {
    if (objects_[i] == named) return nullptr;
  }
  return named;
}

int CoroPromise::traverse(visitproc visit, void* arg) const {
  Py_VISIT(inner);
  if (named) Py_VISIT(named->ptr());
  Py_VISIT(yielded);
  Py_VISIT(resume_value);
  Py_VISIT(resume_error);
  Py_VISIT(result);
  if (args_) {
    for (const py::object& o : args_->items()) Py_VISIT(o.ptr());
  }
  for (unsigned i = 0; i < n_objects_; ++i) Py_VISIT(objects_[i]->ptr());
  return 0;
}

CoroPromise::~CoroPromise() {
  Py_XDECREF(inner);
  Py_XDECREF(yielded);
  Py_XDECREF(resume_value);
  Py_XDECREF(resume_error);
  Py_XDECREF(result);
}

PyAwaiter CoroPromise::await_transform(Coro&& other) {
  static PyObject* nested = PyUnicode_InternFromString("<native>");
  return PyAwaiter{wrap_coroutine(std::move(other), nested, nested), false, this};
}

namespace {

// The iterator that drives `o` for an await (new ref), or null with an error set.
PyObject* await_iter(PyObject* o) {
  if (Py_TYPE(o) == coro_type || PyCoro_CheckExact(o) || PyGen_CheckExact(o)) return Py_NewRef(o);
  unaryfunc am_await = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
  if (!am_await) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  PyObject* it = am_await(o);
  if (!it) return nullptr;
  if (PyCoro_CheckExact(it)) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return nullptr;
  }
  if (!PyIter_Check(it) && !(Py_TYPE(it)->tp_as_async && Py_TYPE(it)->tp_as_async->am_send)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

}  // namespace

bool PyAwaiter::await_suspend(std::coroutine_handle<CoroPromise> h) {
  CoroPromise& p = h.promise();
  p.named = named;
  PyObject* it = await_iter(awaitable.ptr());
  // From here the delegate (which the garbage collector is shown) holds what is awaited.
  awaitable = py::object();
  if (!it) {
    p.resume_error = fetch_exception();
    return false;
  }
  PyObject* r = nullptr;
  PySendResult sr = PyIter_Send(it, Py_None, &r);
  if (sr == PYGEN_NEXT) {
    p.inner = it;
    p.yielded = r;
    return true;
  }
  Py_DECREF(it);
  if (sr == PYGEN_RETURN) p.resume_value = r;
  else p.resume_error = fetch_exception();
  return false;
}

py::object PyAwaiter::await_resume() {
  CoroPromise& p = *promise;
  p.named = nullptr;
  if (PyObject* e = std::exchange(p.resume_error, nullptr)) {
    if (stop_async_iteration_is_end && PyErr_GivenExceptionMatches(e, PyExc_StopAsyncIteration)) {
      Py_DECREF(e);
      return py::object();
    }
    restore_exception(e);
    Py_DECREF(e);
    throw py::error_already_set();
  }
  PyObject* v = std::exchange(p.resume_value, nullptr);
  if (!v) return py::none();
  return py::reinterpret_steal<py::object>(v);
}

}  // namespace detail

detail::PyAwaiter anext(py::handle it) {
  PyTypeObject* tp = Py_TYPE(it.ptr());
  unaryfunc f = tp->tp_as_async ? tp->tp_as_async->am_anext : nullptr;
  if (!f) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an async iterator", tp->tp_name);
    throw py::error_already_set();
  }
  PyObject* aw = f(it.ptr());
  if (!aw) {
    // An iterator whose __anext__ itself raises StopAsyncIteration (instead of returning an
    // awaitable that raises it) has ended as well.
    if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) throw py::error_already_set();
    PyErr_Clear();
    return detail::PyAwaiter{step_awaitable([](PyObject*, PyObject**) {
                               PyErr_SetNone(PyExc_StopAsyncIteration);
                               return PYGEN_ERROR;
                             }),
                             true, nullptr};
  }
  return detail::PyAwaiter{py::reinterpret_steal<py::object>(aw), true, nullptr};
}

detail::PyAwaiter anext(py::object& it) {
  detail::PyAwaiter a = anext(py::handle(it));
  a.named = &it;
  return a;
}

// ---------------------------------------------------------------------------
// async with

AsyncScope::AsyncScope(py::object manager) : manager_(std::move(manager)) {
  py::handle tp = reinterpret_cast<PyObject*>(Py_TYPE(manager_.ptr()));
  if (!py::hasattr(tp, "__aenter__") || !py::hasattr(tp, "__aexit__")) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                 Py_TYPE(manager_.ptr())->tp_name);
    throw py::error_already_set();
  }
  aexit_ = tp.attr("__aexit__");
}

py::object AsyncScope::enter() const {
  py::handle tp = reinterpret_cast<PyObject*>(Py_TYPE(manager_.ptr()));
  return tp.attr("__aenter__")(manager_);
}

Coro AsyncScope::close(std::exception_ptr err) const {
  py::object manager = manager_;
  py::object aexit = aexit_;
  if (!err) {
    co_await aexit(manager, py::none(), py::none(), py::none());
    co_return py::none();
  }
  py::object exc = python_exception_from(err);
  py::object tb = exc.attr("__traceback__");
  py::object suppressed = co_await aexit(manager, py::type::handle_of(exc), exc, tb);
  if (!PyObject_IsTrue(suppressed.ptr())) {
    // Re-raise the same Python exception object so its identity and traceback survive.
    restore_exception(exc.ptr());
    throw py::error_already_set();
  }
  co_return py::none();
}

// ---------------------------------------------------------------------------
// Gathering tasks

namespace {

py::object gather_of(const py::list& tasks, bool return_exceptions) {
  static Keep gather;
  if (!gather) gather = py::module_::import("asyncio").attr("gather");
  py::dict kw;
  if (return_exceptions) kw["return_exceptions"] = py::bool_(true);
  return gather.obj()(*tasks, **kw);
}

}  // namespace

Coro gather_tasks(py::list tasks, bool return_exceptions) {
  std::exception_ptr err;
  py::object results;
  try {
    py::object gathering = gather_of(tasks, return_exceptions);
    results = co_await std::move(gathering);
  } catch (...) {
    err = current_exception();
  }
  if (err) {
    // The first failure wins: cancel the rest and wait until they are gone.
    for (py::handle t : tasks) {
      if (!truthy(t.attr("done")())) t.attr("cancel")();
    }
    py::object settling = gather_of(tasks, true);
    co_await std::move(settling);
    std::rethrow_exception(err);
  }
  co_return results;
}

// ---------------------------------------------------------------------------
// Loop hand-off and the native worker pool

py::object running_loop() {
  static Keep get_running_loop;
  if (!get_running_loop) get_running_loop = py::module_::import("asyncio").attr("get_running_loop");
  return get_running_loop.obj()();
}

namespace {

Keep set_result_unless_done;
Keep set_exception_unless_done;

void init_setters() {
  if (set_result_unless_done) return;
  set_result_unless_done = make_function("_set_result_unless_done", "(future, value, /)", [](Args& a) -> py::object {
    if (!a[0].attr("done")().cast<bool>()) a[0].attr("set_result")(a[1]);
    return py::none();
  });
  set_exception_unless_done =
      make_function("_set_exception_unless_done", "(future, exc, /)", [](Args& a) -> py::object {
        if (!a[0].attr("done")().cast<bool>()) a[0].attr("set_exception")(a[1]);
        return py::none();
      });
}

std::mutex pool_mu;
native::ThreadPool* pool = nullptr;
bool pool_closed = false;

native::ThreadPool& worker_pool() {
  std::lock_guard<std::mutex> lock(pool_mu);
  if (!pool) {
    if (pool_closed) throw std::runtime_error("the native worker pool is shut down");
    pool = new native::ThreadPool(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
    // Join the workers while the interpreter is still whole: atexit runs first.
    py::module_::import("atexit").attr("register")(make_function("_shutdown_worker_pool", "()", [](Args&) {
      native::ThreadPool* p = nullptr;
      {
        std::lock_guard<std::mutex> lock(pool_mu);
        p = std::exchange(pool, nullptr);
        pool_closed = true;
      }
      if (p) {
        without_gil([p] {
          p->shutdown();
          delete p;
        });
      }
      return py::none();
    }));
  }
  return *pool;
}

}  // namespace

void complete_future_threadsafe(py::handle loop, py::handle future, py::object result, py::object exception) {
  init_setters();
  try {
    if (exception) {
      loop.attr("call_soon_threadsafe")(set_exception_unless_done.get(), future, exception);
    } else {
      loop.attr("call_soon_threadsafe")(set_result_unless_done.get(), future, result);
    }
  } catch (py::error_already_set& e) {
    // The loop was closed while the work ran: nobody is left to tell.
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
}

void submit_native(std::function<void()> work) {
  if (!worker_pool().submit(std::move(work))) throw std::runtime_error("the native worker pool is shut down");
}

py::object run_native(NativeWork work) {
  init_setters();
  py::object loop = running_loop();
  py::object fut = loop.attr("create_future")();
  PyObject* loop_p = loop.inc_ref().ptr();
  PyObject* fut_p = fut.inc_ref().ptr();
  auto job = [work = std::move(work), loop_p, fut_p]() mutable {
    std::function<py::object()> finish;
    std::exception_ptr err;
    try {
      finish = work();
    } catch (...) {
      err = std::current_exception();
    }
    py::gil_scoped_acquire gil;
    py::object loop = py::reinterpret_steal<py::object>(loop_p);
    py::object fut = py::reinterpret_steal<py::object>(fut_p);
    try {
      py::object result, exc;
      if (err) {
        exc = python_exception_from(err);
      } else {
        try {
          result = finish ? finish() : py::none();
        } catch (...) {
          exc = python_exception_from(std::current_exception());
        }
      }
      complete_future_threadsafe(loop, fut, result, exc);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("vorn native worker");
    }
  };
  if (!worker_pool().submit(std::move(job))) {
    throw std::runtime_error("the native worker pool is shut down");
  }
  return fut;
}

}  // namespace tk
