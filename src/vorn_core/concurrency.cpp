// vorn_core.concurrency: running blocking and asynchronous code across the two worlds.
#include "toolkit/tk.hpp"

namespace {

tk::Coro to_thread(py::object func, py::tuple args, py::dict kwargs) {
  static tk::Keep to_thread_fn;
  if (!to_thread_fn) to_thread_fn = py::module_::import("asyncio").attr("to_thread");
  co_return co_await to_thread_fn.obj()(func, *args, **kwargs);
}

py::object asyncify(tk::Args& a) {
  py::object func = a[0];
  tk::FunctionSpec spec;
  spec.name = "wrapper";
  spec.module = "vorn_core.concurrency";
  spec.sig = tk::Signature::parse("(*args, **kwargs)");
  spec.coro = [func](tk::Args c) { return to_thread(func, c[0], c[1]); };
  py::object wrapper = tk::make_function(std::move(spec));
  py::module_::import("functools").attr("update_wrapper")(wrapper, func);
  return wrapper;
}

py::object syncify(tk::Args& a) {
  py::object func = a[0];
  py::object wrapper = tk::make_function("syncify.<wrapper>", "(*args, **kwargs)", [func](tk::Args& c) -> py::object {
    py::module_ asyncio = py::module_::import("asyncio");
    py::tuple args = c[0];
    py::dict kwargs = c[1];
    bool loop_running = !py::module_::import("asyncio.events").attr("_get_running_loop")().is_none();
    py::object coro = func(*args, **kwargs);
    if (!loop_running) return asyncio.attr("run")(coro);
    // This thread already runs a loop: run the coroutine to completion on a loop of its own in
    // a worker thread, and block until it is done.
    py::module_ futures = py::module_::import("concurrent.futures");
    py::object pool = futures.attr("ThreadPoolExecutor")(1);
    try {
      py::object result = pool.attr("submit")(asyncio.attr("run"), coro).attr("result")();
      pool.attr("shutdown")(py::arg("wait") = false);
      return result;
    } catch (...) {
      pool.attr("shutdown")(py::arg("wait") = false);
      throw;
    }
  }, "vorn_core.concurrency");
  py::module_::import("functools").attr("update_wrapper")(wrapper, func);
  return wrapper;
}

tk::Coro parallel_gather(tk::Args a) {
  py::object ensure_future = py::module_::import("asyncio").attr("ensure_future");
  py::list tasks;
  for (py::handle aw : a[0]) tasks.append(ensure_future(aw));
  // The first failure wins: the rest are cancelled and waited for.
  tk::Coro gathering = tk::gather_tasks(std::move(tasks));
  py::object results = co_await std::move(gathering);
  co_return py::list(results);
}

}  // namespace

TK_MODULE("vorn_core.concurrency") {
  m.doc("Blocking code from coroutines, coroutines from blocking code, and concurrent gathering.");
  m.def("asyncify", "(func)", asyncify,
        "Wraps a blocking function as a coroutine function that runs it in a worker thread (with\n"
        "the caller's context variables) and returns its result or raises its failure.");
  m.def("syncify", "(func)", syncify,
        "Wraps a coroutine function as a blocking function that runs it to completion. On a thread\n"
        "whose event loop is running, the coroutine runs on a fresh loop in a worker thread while\n"
        "the calling thread waits.");
  m.def_coroutine("parallel_gather", "(*awaitables)", parallel_gather,
                  "Awaits the awaitables concurrently and returns their results as a list in argument\n"
                  "order. The first failure propagates after the others are cancelled.");
}
