// Streams of records over Server-Sent Events or JSON lines, and paginated listings.
#include <simdjson.h>

#include <deque>

#include "toolkit/awaitable.hpp"
#include "toolkit/http_bridge.hpp"
#include "vorn_inference/_clients/common/kit.hpp"

namespace vi::kit {

namespace th = tk::http;

namespace {

PyObject* check(PyObject* o) {
  if (!o) throw py::error_already_set();
  return o;
}

// ---------------------------------------------------------------------------
// Stream

// An item decoded ahead, or the failure of decoding it (raised in its turn).
struct Ahead {
  py::object item, error;
};

struct StreamState {
  py::object client, response;
  bool native = false;  // a response of the native transport (else httpx)
  Framing framing = Framing::Sse;
  Decoder decode;
  Finisher finish;
  bool ended = false;   // the end sentinel was seen: the rest is read and dropped
  bool done = false;    // nothing more to hand out
  bool closed = false;
  // httpx: the byte iterator, its parsers and the items decoded ahead.
  py::object bytes;
  nh::SseParser sse;
  nh::LineSplitter lines;
  std::deque<Ahead> pending;
};

struct StreamObject {
  PyObject_HEAD
  StreamState* s;
};

PyTypeObject* stream_type = nullptr;

StreamState& state(PyObject* self) { return *reinterpret_cast<StreamObject*>(self)->s; }

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Decodes one event or line into `first` (raising a decoding failure) or `out` (kept for
// later, a failure in its place) unless skipped or after the end.
void take(StreamState& s, std::string_view event, std::string_view data, std::deque<Ahead>* out, py::object* first) {
  if (s.ended) return;
  if (s.framing == Framing::JsonLines && blank(data)) return;
  Decoded d;
  try {
    d = s.decode(event, data);
  } catch (...) {
    if (first) throw;
    out->push_back({py::object(), tk::python_exception_from(tk::current_exception())});
    return;
  }
  if (d.end) {
    s.ended = true;
    return;
  }
  if (!d.item) return;
  if (first && !*first) *first = std::move(d.item);
  else out->push_back({std::move(d.item), py::object()});
}

// The next item that has arrived, or null (then `done` tells whether the stream is over).
py::object next_ready(StreamState& s) {
  if (!s.pending.empty()) {
    Ahead next = std::move(s.pending.front());
    s.pending.pop_front();
    if (next.error) tk::raise_object(next.error);
    return std::move(next.item);
  }
  if (s.done) return {};
  if (!s.native) return {};
  th::Call& c = th::call_of(s.response);
  py::object item;
  if (s.framing == Framing::Sse) {
    while (auto ev = c.next_event()) {
      take(s, ev->event, ev->data, nullptr, &item);
      if (item) return item;
    }
  } else {
    while (auto line = c.next_chunk()) {
      take(s, "", *line, nullptr, &item);
      if (item) return item;
    }
  }
  if (c.at_end()) s.done = true;  // at_end raises the transport failure of a stream cut short
  return {};
}

[[noreturn]] void stop_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw py::error_already_set();
}

// The end of the items: the finisher has its say (once) unless the stream was closed.
[[noreturn]] void end_of_items(StreamState& s) {
  if (!s.closed && s.finish) {
    Finisher finish = std::move(s.finish);
    s.finish = nullptr;
    finish();
  }
  stop_iteration();
}

void feed(StreamState& s, std::string_view chunk) {
  if (s.framing == Framing::Sse) {
    s.sse.feed(chunk, [&](const nh::SseEventView& ev) { take(s, ev.event, ev.data, &s.pending, nullptr); });
  } else {
    s.lines.feed(chunk, [&](std::string_view l) { take(s, "", l, &s.pending, nullptr); });
  }
}

// What __anext__ gives when nothing has arrived: it waits for more of the body (the native
// call's next arrival, or the next chunk from httpx), then hands out the next item or ends the
// iteration.
struct Waiting {
  py::object stream;
  py::object inner;  // the iterator of what is being awaited
};

py::object new_inner(StreamState& s) {
  py::object awaitable = s.native ? th::call_of(s.response).wait_items() : py::object(s.bytes.attr("__anext__")());
  unaryfunc am_await = Py_TYPE(awaitable.ptr())->tp_as_async ? Py_TYPE(awaitable.ptr())->tp_as_async->am_await : nullptr;
  if (!am_await) throw py::type_error("the body source is not awaitable");
  return py::reinterpret_steal<py::object>(check(am_await(awaitable.ptr())));
}

PySendResult next_send(Waiting& w, PyObject* arg, PyObject** result) {
  StreamState& s = state(w.stream.ptr());
  *result = nullptr;
  try {
    for (;;) {
      if (w.inner) {
        PyObject* r = nullptr;
        PySendResult sr = PyIter_Send(w.inner.ptr(), arg, &r);
        if (sr == PYGEN_NEXT) {
          *result = r;
          return PYGEN_NEXT;
        }
        w.inner = py::object();
        if (sr == PYGEN_ERROR) {
          if (s.native || !PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) return PYGEN_ERROR;
          PyErr_Clear();
          if (s.framing == Framing::JsonLines) {
            s.lines.finish([&](std::string_view l) { take(s, "", l, &s.pending, nullptr); });
          }
          s.done = true;
        } else if (!s.native) {
          py::object chunk = py::reinterpret_steal<py::object>(r);
          char* data = nullptr;
          Py_ssize_t len = 0;
          if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &len) < 0) return PYGEN_ERROR;
          feed(s, std::string_view(data, static_cast<size_t>(len)));
        } else {
          Py_XDECREF(r);
        }
      }
      arg = Py_None;
      if (s.closed) stop_iteration();
      if (py::object item = next_ready(s)) {
        *result = item.release().ptr();
        return PYGEN_RETURN;
      }
      if (s.done) end_of_items(s);
      w.inner = new_inner(s);
    }
  } catch (...) {
    tk::set_python_error_from_current_exception();
    return PYGEN_ERROR;
  }
}

PyObject* stream_anext(PyObject* self) {
  try {
    StreamState& s = state(self);
    if (s.closed) stop_iteration();
    py::object item = next_ready(s);
    if (item) return th::ready(std::move(item)).release().ptr();
    if (s.done) end_of_items(s);
    auto w = std::make_shared<Waiting>();
    w->stream = py::reinterpret_borrow<py::object>(self);
    auto step = [w](PyObject* arg, PyObject** result) { return next_send(*w, arg, result); };
    return tk::step_awaitable(step, {&w->stream, &w->inner}).release().ptr();
  } catch (...) {
    tk::set_python_error_from_current_exception();
    return nullptr;
  }
}

PyObject* self_iter(PyObject* self) { return Py_NewRef(self); }

void stream_dealloc(PyObject* self) {
  delete reinterpret_cast<StreamObject*>(self)->s;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

tk::Coro close_stream(tk::Args a) {
  StreamState& s = state(a[0].ptr());
  if (!s.closed) {
    s.closed = true;
    s.done = true;
    s.pending.clear();
    py::object closing = s.response.attr("aclose")();
    co_await closing;
  }
  co_return py::none();
}

tk::Coro return_self(tk::Args a) { co_return a[0]; }

PyObject* get_response(PyObject* self, void*) { return Py_NewRef(state(self).response.ptr()); }

PyGetSetDef stream_getset[] = {
    {"response", get_response, nullptr, "The HTTP response the stream reads.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject* get_stream_type() {
  if (stream_type) return stream_type;
  static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
                                {Py_am_aiter, reinterpret_cast<void*>(self_iter)},
                                {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
                                {Py_tp_getset, stream_getset},
                                {Py_tp_doc, const_cast<char*>(
                                    "An async iterator over a streamed answer's items, parsed natively as they arrive.\n"
                                    "`async with` (or `await close()`) aborts what is left of it.")},
                                {0, nullptr}};
  static PyType_Spec spec = {"vorn_inference._clients.common.Stream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT,
                             slots};
  stream_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(stream_type));
  auto method = [&](const char* name, const char* sig, tk::CoroImpl impl, const char* doc) {
    tk::FunctionSpec f = tk::function_spec(name, std::string("Stream.") + name, "vorn_inference._clients.common", sig, doc);
    f.coro = std::move(impl);
    cls.attr(name) = tk::make_function(std::move(f));
  };
  method("close", "(self)", close_stream, "Aborts the rest of the stream (its connection is closed).");
  method("aclose", "(self)", close_stream, "The same as close().");
  method("__aenter__", "(self)", return_self, "");
  method("__aexit__", "(self, exc_type=None, exc=None, tb=None)", close_stream, "");
  return stream_type;
}

}  // namespace

py::object make_stream(py::object client, py::object response, Framing framing, Decoder decode, Finisher finish) {
  PyTypeObject* tp = get_stream_type();
  auto* o = PyObject_New(StreamObject, tp);
  if (!o) throw py::error_already_set();
  o->s = new StreamState();
  py::object out = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
  StreamState& s = *o->s;
  s.client = std::move(client);
  s.native = PyObject_TypeCheck(response.ptr(), reinterpret_cast<PyTypeObject*>(th::response_base().ptr()));
  s.response = std::move(response);
  s.framing = framing;
  s.decode = std::move(decode);
  s.finish = std::move(finish);
  if (!s.native) s.bytes = s.response.attr("aiter_bytes")();
  return out;
}

tk::Coro stream_call(Request r, Framing framing, Decoder decode, Finisher finish) {
  r.mode = framing == Framing::Sse ? nh::BodyMode::Sse : nh::BodyMode::Lines;
  py::object client = r.client;
  tk::Coro sending = send(std::move(r));
  py::object response = co_await std::move(sending);
  co_return make_stream(client, response, framing, std::move(decode), std::move(finish));
}

bool is_stream(py::handle obj) { return stream_type && Py_TYPE(obj.ptr()) == stream_type; }

bool stream_ended(py::handle obj) { return is_stream(obj) && state(obj.ptr()).ended; }

Decoder json_records(const Kind* kind, std::string sentinel) {
  return [kind, sentinel = std::move(sentinel)](std::string_view, std::string_view data) -> Decoded {
    if (!sentinel.empty() && data == sentinel) return {py::object(), true};
    return {parse(kind, data), false};
  };
}

// ---------------------------------------------------------------------------
// Pagination

namespace {

PyObject* end() {
  static PyObject* sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return sentinel;
}

// `async for` over a toolkit coroutine's results, ending at end().
// (A coroutine of the toolkit may not raise StopAsyncIteration itself.)
py::object until(tk::Coro c, const char* qualname) {
  auto inner = std::make_shared<py::object>(tk::wrap_coroutine(std::move(c), qualname).attr("__await__")());
  auto step = [inner](PyObject* arg, PyObject** result) -> PySendResult {
    PySendResult sr = PyIter_Send(inner->ptr(), arg, result);
    if (sr == PYGEN_RETURN && *result == end()) {
      Py_CLEAR(*result);
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return PYGEN_ERROR;
    }
    return sr;
  };
  return tk::step_awaitable(step, {inner.get()});
}

struct Pager {
  Request request;
  const Kind* kind;
  PageStyle style;
};

tk::Keep page_cls, paginator_cls, items_cls, pages_cls;

std::shared_ptr<Pager>& pager_of(py::handle obj) {
  py::object cap = obj.attr("_pager");
  return *static_cast<std::shared_ptr<Pager>*>(PyCapsule_GetPointer(cap.ptr(), "vorn.kit.pager"));
}

py::object capsule(std::shared_ptr<Pager> p) {
  auto* holder = new std::shared_ptr<Pager>(std::move(p));
  PyObject* cap = PyCapsule_New(holder, "vorn.kit.pager", [](PyObject* c) {
    delete static_cast<std::shared_ptr<Pager>*>(PyCapsule_GetPointer(c, "vorn.kit.pager"));
  });
  return py::reinterpret_steal<py::object>(check(cap));
}

tk::Coro fetch_page(py::object pager_capsule, std::shared_ptr<Pager> p, nh::Pairs query) {
  Request r = p->request;
  for (auto& kv : query) {
    r.query.erase(std::remove_if(r.query.begin(), r.query.end(), [&](auto& q) { return q.first == kv.first; }),
                  r.query.end());
    r.query.push_back(kv);
  }
  py::object record;
  if (p->style.parse) {
    tk::Coro calling = raw_call(std::move(r));
    py::object response = co_await std::move(calling);
    py::object keep;
    record = p->style.parse(body_of(response, keep));
  } else {
    tk::Coro calling = json_call(std::move(r), p->kind);
    record = co_await std::move(calling);
  }
  py::object page = page_cls();
  page.attr("_pager") = pager_capsule;
  page.attr("_record") = record;
  co_return page;
}

py::object items_of(py::handle page) {
  Pager& p = *pager_of(page);
  py::object items = py::getattr(page.attr("_record"), p.style.items.c_str(), py::none());
  return items.is_none() ? py::list() : items;
}

std::optional<nh::Pairs> next_query(py::handle page) {
  Pager& p = *pager_of(page);
  if (!p.style.next) return std::nullopt;
  return p.style.next(page.attr("_record"));
}

tk::Coro next_page(tk::Args a) {
  py::object page = a[0];
  std::optional<nh::Pairs> q = next_query(page);
  if (!q) throw py::value_error("No next page expected; please check `.has_next_page()` before calling `.get_next_page()`.");
  tk::Coro fetching = fetch_page(page.attr("_pager"), pager_of(page), std::move(*q));
  py::object next = co_await std::move(fetching);
  co_return next;
}

// Items of a page and of every later page.
tk::Coro items_next(tk::Args a) {
  py::object it = a[0];
  for (;;) {
    py::object page = it.attr("_page");
    if (page.is_none()) co_return py::handle(end());
    py::object items = items_of(page);
    Py_ssize_t i = it.attr("_index").cast<Py_ssize_t>();
    if (i < static_cast<Py_ssize_t>(py::len(items))) {
      it.attr("_index") = py::int_(i + 1);
      co_return py::object(items[py::int_(i)]);
    }
    if (!next_query(page)) {
      it.attr("_page") = py::none();
      co_return py::handle(end());
    }
    tk::Coro fetching = fetch_page(page.attr("_pager"), pager_of(page), *next_query(page));
    py::object next = co_await std::move(fetching);
    it.attr("_page") = next;
    it.attr("_index") = py::int_(0);
  }
}

// Pages from a given one on.
tk::Coro pages_next(tk::Args a) {
  py::object it = a[0];
  py::object page = it.attr("_page");
  if (page.is_none()) co_return py::handle(end());
  if (tk::truthy(it.attr("_started"))) {
    std::optional<nh::Pairs> q = next_query(page);
    if (!q) {
      it.attr("_page") = py::none();
      co_return py::handle(end());
    }
    tk::Coro fetching = fetch_page(page.attr("_pager"), pager_of(page), std::move(*q));
    page = co_await std::move(fetching);
    it.attr("_page") = page;
  }
  it.attr("_started") = true;
  co_return page;
}

tk::Coro first_page(tk::Args a) {
  py::object paginator = a[0];
  tk::Coro fetching = fetch_page(paginator.attr("_pager"), pager_of(paginator), {});
  py::object page = co_await std::move(fetching);
  co_return page;
}

// Iterating a paginator: its first page is fetched by the first __anext__.
tk::Coro lazy_items_next(tk::Args a) {
  py::object it = a[0];
  if (!tk::truthy(it.attr("_fetched"))) {
    tk::Coro fetching = fetch_page(it.attr("_pager"), pager_of(it), {});
    py::object page = co_await std::move(fetching);
    it.attr("_page") = page;
    it.attr("_index") = py::int_(0);
    it.attr("_fetched") = true;
  }
  tk::Coro next = items_next(std::move(a));
  py::object item = co_await std::move(next);
  co_return item;
}

void build_pagination_classes() {
  if (page_cls) return;
  const char* mod = "vorn_inference._clients.common";
  tk::ClassBuilder items(mod, "PageItems");
  items.doc("An async iterator over the items of a page and of every later page.");
  items.method("__aiter__", "(self)", [](tk::Args& a) -> py::object { return a[0]; });
  items.method("__anext__", "(self)", [](tk::Args& a) -> py::object {
    return until(lazy_items_next(a), "PageItems.__anext__");
  });
  items_cls = items.build();

  tk::ClassBuilder pages(mod, "PageIterator");
  pages.doc("An async iterator over a page and every later page.");
  pages.method("__aiter__", "(self)", [](tk::Args& a) -> py::object { return a[0]; });
  pages.method("__anext__", "(self)", [](tk::Args& a) -> py::object {
    return until(pages_next(a), "PageIterator.__anext__");
  });
  pages_cls = pages.build();

  tk::ClassBuilder page(mod, "Page");
  page.doc(
      "One page of a listing: the page record's fields (`data`, `has_more`, ...) read through it,\n"
      "`has_next_page()`, `await get_next_page()`, `iter_pages()`, and `async for` over the items of\n"
      "this page and every later one.");
  page.method("__getattr__", "(self, name)", [](tk::Args& a) -> py::object {
    if (tk::utf8(a[1]).starts_with("__")) {
      PyErr_SetObject(PyExc_AttributeError, a[1].ptr());
      throw py::error_already_set();
    }
    return a[0].attr("_record").attr(a[1]);
  });
  page.method("has_next_page", "(self)", [](tk::Args& a) -> py::object {
    return py::bool_(py::len(items_of(a[0])) > 0 && next_query(a[0]).has_value());
  }, "Whether a further page can be asked for.");
  page.coroutine("get_next_page", "(self)", next_page, "The next page (ValueError when there is none).");
  page.method("model_dump", "(self, **kwargs)", [](tk::Args& a) -> py::object {
    py::dict kw = py::reinterpret_borrow<py::dict>(a[1]);
    return a[0].attr("_record").attr("model_dump")(**kw);
  });
  page.method("iter_pages", "(self)", [](tk::Args& a) -> py::object {
    py::object it = pages_cls();
    it.attr("_page") = a[0];
    it.attr("_started") = false;
    return it;
  }, "An async iterator over this page and every later one.");
  page.method("__aiter__", "(self)", [](tk::Args& a) -> py::object {
    py::object it = items_cls();
    it.attr("_pager") = a[0].attr("_pager");
    it.attr("_page") = a[0];
    it.attr("_index") = py::int_(0);
    it.attr("_fetched") = true;
    return it;
  });
  page.method("__repr__", "(self)", [](tk::Args& a) -> py::object {
    return py::str("Page(" + tk::repr(a[0].attr("_record")) + ")");
  });
  page_cls = page.build();

  tk::ClassBuilder paginator(mod, "AsyncPaginator");
  paginator.doc(
      "A listing: `await` it for its first Page, or `async for` over every item of every page\n"
      "(further pages are asked for as the iteration reaches them).");
  paginator.method("__await__", "(self)", [](tk::Args& a) -> py::object {
    py::object coro = tk::wrap_coroutine(first_page(tk::Args(a)), "AsyncPaginator.__await__");
    return coro.attr("__await__")();
  });
  paginator.method("__aiter__", "(self)", [](tk::Args& a) -> py::object {
    py::object it = items_cls();
    it.attr("_pager") = a[0].attr("_pager");
    it.attr("_page") = py::none();
    it.attr("_index") = py::int_(0);
    it.attr("_fetched") = false;
    return it;
  });
  paginator_cls = paginator.build();
}

std::optional<std::string> text_field(py::handle record, const std::string& name) {
  py::object v = py::getattr(record, name.c_str(), py::none());
  if (v.is_none()) return std::nullopt;
  std::string s = PyUnicode_Check(v.ptr()) ? std::string(tk::utf8(v)) : tk::to_string(v);
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

PageStyle cursor_after(std::string param, std::string id_field, std::string has_more) {
  PageStyle s;
  std::string items_field = s.items;
  s.next = [=](py::handle page) -> std::optional<nh::Pairs> {
    if (!tk::truthy(py::getattr(page, has_more.c_str(), py::none()))) return std::nullopt;
    py::object items = py::getattr(page, items_field.c_str(), py::none());
    if (items.is_none() || !py::len(items)) return std::nullopt;
    py::object last = items[py::int_(py::len(items) - 1)];
    std::optional<std::string> id = text_field(last, id_field);
    if (!id) return std::nullopt;
    return nh::Pairs{{param, *id}};
  };
  return s;
}

PageStyle cursor_fields(std::string param, std::string field, std::string has_more) {
  PageStyle s;
  s.next = [=](py::handle page) -> std::optional<nh::Pairs> {
    if (!tk::truthy(py::getattr(page, has_more.c_str(), py::none()))) return std::nullopt;
    std::optional<std::string> v = text_field(page, field);
    if (!v) return std::nullopt;
    return nh::Pairs{{param, *v}};
  };
  return s;
}

PageStyle page_token(std::string param, std::string token_field, std::string items) {
  PageStyle s;
  s.items = std::move(items);
  s.next = [=](py::handle page) -> std::optional<nh::Pairs> {
    std::optional<std::string> v = text_field(page, token_field);
    if (!v) return std::nullopt;
    return nh::Pairs{{param, *v}};
  };
  return s;
}

py::object pager(Request r, const Kind* page_kind, PageStyle style) {
  build_pagination_classes();
  auto p = std::make_shared<Pager>(Pager{std::move(r), page_kind, std::move(style)});
  py::object out = paginator_cls();
  out.attr("_pager") = capsule(std::move(p));
  return out;
}

}  // namespace vi::kit
