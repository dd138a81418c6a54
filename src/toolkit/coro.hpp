// C++20 coroutines that asyncio runs as its own.
//
// A function returning `tk::Coro` is a coroutine: `co_await` any Python awaitable
// (or another `tk::Coro`) and `co_return` a Python object. Wrapped as a Python
// object (by the function toolkit, or `wrap_coroutine`), it implements `__await__`,
// `send`, `throw` and `close`, so asyncio's tasks, gather and wait_for drive it like a
// Python coroutine: yields of awaited futures pass straight through to the task,
// exceptions travel both ways and a cancellation arrives in the C++ frame as a
// `py::error_already_set` holding asyncio.CancelledError. `close()` destroys the
// frame, which releases everything it holds.
//
// C++ forbids `co_await` inside a catch block: catch into a `std::exception_ptr`
// and await after the handler (see AsyncScope).
//
// The garbage collector sees what a suspended frame awaits, the objects its parameters (an
// Args, py::object parameters, taken by value) own and the local it awaits by name (`co_await
// fut`, `co_await tk::anext(stream)` with `fut` or `stream` a py::object of the frame); other
// locals are invisible to it. A reference cycle through a suspended coroutine (a task dropped
// while it waits) is collected when none of those other locals holds an object of the cycle
// (a future or task, a coroutine, an async iterator being read, an object holding one): drop
// such a local, or move it into what is awaited, before the suspension.
//
// GCC 12 destroys the captures of a lambda written inside a co_await expression twice:
// never write a capturing lambda in the operand of co_await; name it first:
//   auto body = [=](py::object v) { return work(v); };
//   co_await tk::async_with(manager, body);
#pragma once

#include "toolkit/py.hpp"

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "toolkit/pyutil.hpp"

namespace tk {
namespace py = pybind11;

class Args;
class Coro;

namespace detail {

struct CoroPromise;

// Awaits a Python awaitable from a tk::Coro frame.
struct PyAwaiter {
  py::object awaitable;
  bool stop_async_iteration_is_end = false;  // anext(): StopAsyncIteration -> null object
  CoroPromise* promise = nullptr;
  // A py::object the awaiting frame names in the await (the awaitable, or the iterator of
  // anext) and so keeps while suspended: shown to the garbage collector when it lies in the frame.
  const py::object* named = nullptr;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<CoroPromise> h);
  py::object await_resume();
};

struct CoroPromise {
  // The coroutine's parameters, as copied into its frame: the garbage collector is shown
  // the objects they own (an Args, and up to four py::object parameters).
  template <typename... Params>
  explicit CoroPromise(Params&... params) : frame_size_(claim_frame()) {
    (note(params), ...);
  }
  CoroPromise() : frame_size_(claim_frame()) {}

  // The frame is allocated here, so that the promise knows its extent: a local awaited by
  // name is shown to the garbage collector only when it lives in the frame (which owns it).
  static void* operator new(std::size_t size);
  static void operator delete(void* frame, std::size_t size) noexcept;

  PyObject* inner = nullptr;     // the iterator we delegate to while suspended (owned)
  PyObject* yielded = nullptr;   // what the frame yields to its driver (owned)
  PyObject* resume_value = nullptr;  // result handed to the frame on resume (owned)
  PyObject* resume_error = nullptr;  // exception handed to the frame on resume (owned)
  PyObject* result = nullptr;    // the coroutine's return value (owned)
  std::exception_ptr error;      // the coroutine's failure

  Coro get_return_object();
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  // A thread's forced unwind (interpreter exit) leaves the frame instead of being kept.
  void unhandled_exception() { error = tk::current_exception(); }
  void return_value(py::object v) noexcept {
    Py_XSETREF(result, v.release().ptr());
  }
  void return_value(py::handle v) noexcept {
    Py_XINCREF(v.ptr());
    Py_XSETREF(result, v.ptr());
  }

  PyAwaiter await_transform(py::object&& awaitable) { return PyAwaiter{std::move(awaitable), false, this}; }
  PyAwaiter await_transform(const py::object& awaitable) { return PyAwaiter{awaitable, false, this, local(&awaitable)}; }
  PyAwaiter await_transform(py::handle awaitable) {
    return PyAwaiter{py::reinterpret_borrow<py::object>(awaitable), false, this};
  }
  PyAwaiter await_transform(Coro&& other);
  PyAwaiter await_transform(PyAwaiter a) {
    a.promise = this;
    a.named = local(a.named);
    return a;
  }

  ~CoroPromise();

  // Visits the Python objects the promise, the noted parameters and the awaited local own.
  int traverse(visitproc visit, void* arg) const;

  // The local a suspended await names (set from suspension to resumption).
  const py::object* named = nullptr;

 private:
  std::size_t claim_frame() const;  // the size of this promise's frame, 0 when it is unknown
  // `named` when it is a local of the frame that the collector is not shown otherwise (a noted
  // parameter is visited once only); else null.
  const py::object* local(const py::object* named) const;
  // Parameters are noted as objects the frame owns: a native coroutine takes them by value
  // (a const reference, which it would not own, is left out).
  template <typename T>
  void note(T& param) {
    if constexpr (std::is_const_v<T>) {
      return;
    } else if constexpr (std::is_same_v<T, Args>) {
      args_ = &param;
    } else if constexpr (std::is_base_of_v<py::object, T>) {
      if (n_objects_ < objects_.size()) objects_[n_objects_++] = &param;
    }
  }

  std::size_t frame_size_ = 0;  // 0 when unknown: no local is shown
  Args* args_ = nullptr;
  std::array<py::object*, 4> objects_{};
  unsigned char n_objects_ = 0;
};

}  // namespace detail

// The C++ return type of a coroutine. Owns its frame until wrapped for Python.
class Coro {
 public:
  using promise_type = detail::CoroPromise;
  using handle_type = std::coroutine_handle<promise_type>;

  explicit Coro(handle_type h) : h_(h) {}
  Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Coro& operator=(Coro&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Coro(const Coro&) = delete;
  ~Coro() {
    if (h_) h_.destroy();
  }
  handle_type release() { return std::exchange(h_, {}); }

 private:
  handle_type h_;
};

// Wraps a C++ coroutine as a Python coroutine object named `name`/`qualname`.
py::object wrap_coroutine(Coro c, py::handle name = py::handle(), py::handle qualname = py::handle());
py::object wrap_coroutine(Coro c, const char* qualname);

// The Python type of our coroutine objects (registered as collections.abc.Coroutine).
PyTypeObject* coroutine_type();

// `co_await tk::anext(iterator)`: the next item of an async iterator, or a null
// py::object when it is exhausted (StopAsyncIteration). An iterator held by a local of the
// frame (which outlives the await) is shown to the garbage collector while the frame waits.
detail::PyAwaiter anext(py::handle async_iterator);
detail::PyAwaiter anext(py::object& async_iterator);

// `async with` from C++:
//   tk::AsyncScope scope(manager);                 // TypeError if not a context manager
//   py::object value = co_await scope.enter();
//   std::exception_ptr err;
//   try { ... } catch (...) { err = tk::current_exception(); }
//   co_await scope.close(err);   // calls __aexit__; rethrows err unless it was suppressed
class AsyncScope {
 public:
  explicit AsyncScope(py::object manager);
  py::object enter() const;                 // the awaitable of __aenter__
  Coro close(std::exception_ptr err) const;

 private:
  py::object manager_;
  py::object aexit_;
};

// Runs `body(value)` (a callable returning a Coro) inside `async with manager` and
// returns its result. The body is taken as its own type, never converted to a
// std::function temporary: GCC 12 destroys such a temporary twice when the call sits
// inside a co_await.
template <typename Body>
Coro async_with(py::object manager, Body body) {
  AsyncScope scope(std::move(manager));
  py::object value = co_await scope.enter();
  std::exception_ptr err;
  py::object result = py::none();
  try {
    result = co_await body(value);
  } catch (...) {
    err = current_exception();
  }
  co_await scope.close(err);
  co_return result;
}

// Awaits asyncio tasks (or futures) together and returns their results in order, as
// asyncio.gather does. When one fails, or the wait is cancelled, the others are cancelled and
// awaited before the failure goes on; with `return_exceptions`, failures are results instead.
// The tasks are the coroutine's own parameter, which the garbage collector sees: a caller's
// task dropped while they run is freed with them (a frame's local list would hide them).
Coro gather_tasks(py::list tasks, bool return_exceptions = false);

// The running loop of this thread (RuntimeError when none).
py::object running_loop();

// Work for the native worker pool: runs without the GIL and returns the step that
// turns its outcome into a Python object under the GIL.
using NativeWork = std::function<std::function<py::object()>()>;

// Runs `work` on the native worker pool and returns an asyncio future of the caller's
// loop; awaiting it gives the converted value or raises the work's failure.
py::object run_native(NativeWork work);

// Runs `work` on the worker pool, detached from any loop (used by blocking entry
// points that must not block a running loop's thread).
void submit_native(std::function<void()> work);

// Completes an asyncio future from any thread through call_soon_threadsafe, unless
// it is already done (cancelled). `result` or `exception` is set. Ignores a closed loop.
void complete_future_threadsafe(py::handle loop, py::handle future, py::object result, py::object exception);

}  // namespace tk
