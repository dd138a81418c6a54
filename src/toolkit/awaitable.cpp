#include "toolkit/awaitable.hpp"

#include "toolkit/module.hpp"

namespace tk {

namespace {

struct StepObject {
  PyObject_HEAD
  SendStep* step;
  std::array<const py::object*, 3> held;
};

PyTypeObject* step_type = nullptr;

PyObject* self_iter(PyObject* self) { return Py_NewRef(self); }

PySendResult step_send(PyObject* self, PyObject* arg, PyObject** result) {
  *result = nullptr;
  return (*reinterpret_cast<StepObject*>(self)->step)(arg ? arg : Py_None, result);
}

PyObject* finish(PySendResult sr, PyObject* r) {
  if (sr == PYGEN_NEXT) return r;
  if (sr == PYGEN_RETURN) {
    set_stop_iteration(r);
    Py_DECREF(r);
  }
  return nullptr;
}

PyObject* step_next(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult sr = step_send(self, Py_None, &r);
  return finish(sr, r);
}

PyObject* step_send_method(PyObject* self, PyObject* arg) {
  PyObject* r = nullptr;
  PySendResult sr = step_send(self, arg, &r);
  return finish(sr, r);
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  for (const py::object* o : reinterpret_cast<StepObject*>(self)->held) {
    if (o) Py_VISIT(o->ptr());
  }
  return 0;
}

void step_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  delete reinterpret_cast<StepObject*>(self)->step;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef step_methods[] = {{"send", step_send_method, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyTypeObject* get_step_type() {
  if (!step_type) {
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(step_traverse)},
                                  {Py_tp_iter, reinterpret_cast<void*>(self_iter)},
                                  {Py_tp_iternext, reinterpret_cast<void*>(step_next)},
                                  {Py_am_await, reinterpret_cast<void*>(self_iter)},
                                  {Py_am_send, reinterpret_cast<void*>(step_send)},
                                  {Py_tp_methods, step_methods},
                                  {0, nullptr}};
    static std::string name = package_name() + "._StepAwaitable";
    static PyType_Spec spec = {name.c_str(), sizeof(StepObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    step_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!step_type) throw py::error_already_set();
  }
  return step_type;
}

}  // namespace

py::object step_awaitable(SendStep step, std::initializer_list<const py::object*> held) {
  if (held.size() > std::tuple_size_v<decltype(StepObject::held)>) throw std::logic_error("step_awaitable: too many held objects");
  auto* o = PyObject_GC_New(StepObject, get_step_type());
  if (!o) throw py::error_already_set();
  o->step = new SendStep(std::move(step));
  o->held.fill(nullptr);
  std::copy(held.begin(), held.end(), o->held.begin());
  PyObject_GC_Track(o);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

PyObject* set_stop_iteration(PyObject* value) {
  PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value ? value : Py_None);
  if (e) {
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
  }
  return nullptr;
}

PySendResult send_to(PyObject* inner, PyObject* arg, PyObject** result) {
  return PyIter_Send(inner, arg ? arg : Py_None, result);
}

}  // namespace tk
