// Awaitables driven by a native step function, for code that waits on Python awaitables
// without a coroutine frame (an iterator's __anext__ that must end with StopAsyncIteration,
// which a tk::Coro may not raise).
#pragma once

#include "toolkit/py.hpp"

#include <array>
#include <functional>
#include <initializer_list>

namespace tk {
namespace py = pybind11;

// One step: called with the value sent in (None at first). Returns PYGEN_NEXT with `*result`
// the object to hand to the driver (what an awaited future yields), PYGEN_RETURN with
// `*result` the awaitable's value, or PYGEN_ERROR with a Python error set. New references.
using SendStep = std::function<PySendResult(PyObject* arg, PyObject** result)>;

// An awaitable (and iterator, with send()) that runs `step` on every send. `held` points at
// Python objects that the step owns for as long as it lives (in the state it captures: what it
// waits on, the object it reads): the garbage collector is shown them, so that a task dropped
// while it waits through the step can be freed with its future.
py::object step_awaitable(SendStep step, std::initializer_list<const py::object*> held = {});

// Sets StopIteration(value), the way __next__ reports a return; returns null.
PyObject* set_stop_iteration(PyObject* value);

// Runs one send of an awaitable's iterator `inner` (from am_await). A helper for steps that
// delegate: PYGEN_NEXT passes the yielded object on.
PySendResult send_to(PyObject* inner, PyObject* arg, PyObject** result);

}  // namespace tk
