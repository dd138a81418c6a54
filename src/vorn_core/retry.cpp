// vorn_core.retry: retry configuration and the retry helper.
#include <random>

#include "toolkit/tk.hpp"

namespace {

tk::Keep RetryConfig;
tk::Logger logger("vorn_core.retry");

// Passes a failure through the translators in order; each may return a replacement.
py::object translate(py::object exc, py::handle translators) {
  for (py::handle translator : translators) {
    py::object r = translator(exc);
    if (!r.is_none()) {
      if (!PyExceptionInstance_Check(r.ptr())) {
        throw py::type_error("an error translator must return an exception instance or None, got " +
                             std::string(Py_TYPE(r.ptr())->tp_name));
      }
      if (!r.is(exc) && PyException_GetCause(r.ptr()) == nullptr) {
        PyException_SetCause(r.ptr(), exc.inc_ref().ptr());
      }
      exc = r;
    }
  }
  return exc;
}

double backoff(py::handle config, long attempt) {
  double base = config.attr("base_delay").cast<double>();
  double factor = config.attr("exponential_base").cast<double>();
  double cap = config.attr("max_delay").cast<double>();
  double delay = std::min(cap, base * std::pow(factor, static_cast<double>(attempt)));
  if (tk::truthy(config.attr("jitter"))) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    delay *= std::uniform_real_distribution<double>(0.5, 1.0)(rng);
  }
  return delay;
}

tk::Coro attempts(py::object func, py::tuple args, py::dict kwargs, py::object config) {
  const long max_retries = config.attr("max_retries").cast<long>();
  py::object translators = config.attr("error_translators");
  py::object sleep = py::module_::import("asyncio").attr("sleep");
  for (long attempt = 0;; ++attempt) {
    py::object failure;
    try {
      py::object result = func(*args, **kwargs);
      if (py::hasattr(result, "__await__")) result = co_await result;
      co_return result;
    } catch (py::error_already_set& e) {
      // Cancellation and other BaseExceptions are never retried nor translated.
      if (!e.matches(PyExc_Exception)) throw;
      failure = e.value();
    }
    py::object translated = translate(failure, translators);
    if (attempt >= max_retries) tk::raise_object(translated);
    double delay = backoff(config, attempt);
    logger.warning("Attempt " + std::to_string(attempt + 1) + " of " + std::to_string(max_retries + 1) +
                   " failed (" + tk::to_string(py::type::handle_of(translated).attr("__name__")) + ": " +
                   tk::to_string(translated) + "); retrying in " + std::to_string(delay).substr(0, 4) + "s.");
    co_await sleep(delay);
  }
}

tk::Coro retry(tk::Args a) {
  py::object func = a[0];
  py::tuple args = a[1];
  py::object config = a[2];
  py::dict kwargs = a[3];
  if (config.is_none()) config = RetryConfig();
  else if (PyDict_Check(config.ptr())) config = RetryConfig.attr("model_validate")(config);
  py::object timeout = config.attr("timeout");
  if (timeout.is_none() || !tk::truthy(timeout)) co_return co_await attempts(func, args, kwargs, config);
  py::object scope = py::module_::import("asyncio").attr("timeout")(timeout);
  auto body = [=](py::object) { return attempts(func, args, kwargs, config); };
  co_return co_await tk::async_with(scope, body);
}

}  // namespace

TK_MODULE("vorn_core.retry") {
  m.doc("Retrying an asynchronous call within a time-out, with error translation.");

  tk::RecordBuilder config(m, "RetryConfig");
  config.doc(
      "How `retry` runs a call.\n\n"
      "timeout: seconds for the whole call, every attempt and pause included; None or 0 means no\n"
      "    time-out. When it expires, `retry` raises the standard TimeoutError, untranslated.\n"
      "max_retries: how many times a failed attempt is repeated (0: one attempt, no retries).\n"
      "base_delay, exponential_base, max_delay, jitter: the pause before retry n is\n"
      "    min(max_delay, base_delay * exponential_base ** n), scaled by a random factor in\n"
      "    [0.5, 1) when jitter is on.\n"
      "error_translators: callables given each failure in order; one that returns an exception\n"
      "    replaces the failure (chained to it), None leaves it. The last failure is raised.");
  config.config(tk::kw({{"extra", "forbid"}, {"arbitrary_types_allowed", true}}));
  config.field("max_retries", tk::t::int_(), tk::field(tk::kw({{"default", 0}, {"ge", 0}})));
  config.field("timeout", tk::t::optional(tk::t::float_()), tk::field(tk::kw({{"default", nullptr}, {"ge", 0}})));
  config.field("base_delay", tk::t::float_(), tk::field(tk::kw({{"default", 1.0}, {"ge", 0}})));
  config.field("max_delay", tk::t::float_(), tk::field(tk::kw({{"default", 10.0}, {"ge", 0}})));
  config.field("exponential_base", tk::t::float_(), tk::field(tk::kw({{"default", 2.0}, {"ge", 1}})));
  config.field("jitter", tk::t::bool_(), py::bool_(true));
  // Callables have no JSON schema: the field is left out of the record's schema.
  py::object skip = py::module_::import("pydantic.json_schema").attr("SkipJsonSchema");
  config.field("error_translators", skip[tk::t::list(tk::t::callable())],
               tk::field(tk::kw({{"default_factory", py::module_::import("builtins").attr("list")}})));
  RetryConfig = config.build();
  m.add("RetryConfig", RetryConfig.obj());

  m.def_coroutine("retry", "(func, /, *args, retry_config=None, **kwargs)", retry,
                  "Awaits `func(*args, **kwargs)` under `retry_config` (a RetryConfig, a dict of its\n"
                  "fields, or None for one attempt without time-out) and returns its result.\n\n"
                  "Failures (Exception subclasses) pass the error translators and are retried while\n"
                  "retries remain; the last one is raised. Cancellation is never caught. When the\n"
                  "time-out expires the standard TimeoutError is raised, untranslated.");
}
