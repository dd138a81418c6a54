#include "toolkit/http_bridge.hpp"

#include <structmember.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <unordered_map>

#include "native/http/encode.hpp"
#include "native/redact_url.hpp"
#include "toolkit/awaitable.hpp"
#include "toolkit/function.hpp"
#include "toolkit/keep.hpp"
#include "toolkit/module.hpp"
#include "toolkit/pyutil.hpp"

namespace tk::http {

// ---------------------------------------------------------------------------
// The engine

namespace {
nh::Engine* the_engine = nullptr;
}  // namespace

nh::Engine& engine() {
  nh::Engine*& e = the_engine;
  if (!e) {
    e = new nh::Engine();
    // A forked child gets an engine of its own; clients of the parent are closed there.
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = make_function(
            "_http_engine_after_fork", "()",
            [](Args&) -> py::object {
              if (the_engine) {
                the_engine->abandon_after_fork();  // leaked: its thread is gone
                the_engine = new nh::Engine();
              }
              return py::none();
            },
            package_name()));
    // Stop the I/O thread while the interpreter is whole: atexit runs before finalisation.
    py::module_::import("atexit").attr("register")(make_function(
        "_shutdown_http_engine", "()",
        [](Args&) -> py::object {
          without_gil([] { the_engine->shutdown(); });
          return py::none();
        },
        package_name()));
  }
  return *e;
}

// ---------------------------------------------------------------------------
// Per-loop dispatch: the I/O thread posts closures, the loop runs them.

class Dispatcher {
 public:
  explicit Dispatcher(int fd) : fd_(fd) {}
  ~Dispatcher() { shut(); }

  // Any thread, no GIL needed.
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    queue_.push_back(std::move(fn));
    if (!signalled_) {
      signalled_ = true;
      uint64_t one = 1;
      ssize_t r = ::write(fd_, &one, sizeof one);
      (void)r;
    }
  }

  // The loop's thread, with the GIL.
  void drain() {
    uint64_t v;
    ssize_t r = ::read(fd_, &v, sizeof v);
    (void)r;
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch.swap(queue_);
      signalled_ = false;
    }
    for (auto& fn : batch) fn();
  }

  void shut() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    queue_.clear();
  }

 private:
  std::mutex mu_;
  int fd_;
  bool signalled_ = false;
  std::vector<std::function<void()>> queue_;
};

namespace {

struct LoopEntry {
  std::shared_ptr<Dispatcher> dispatcher;
  PyObject* weakref;
};

std::unordered_map<PyObject*, LoopEntry>& loops() {
  static auto* m = new std::unordered_map<PyObject*, LoopEntry>();
  return *m;
}
PyObject* cached_loop = nullptr;
std::shared_ptr<Dispatcher>* cached_dispatcher = new std::shared_ptr<Dispatcher>();

void forget_loop(PyObject* key) {
  auto it = loops().find(key);
  if (it == loops().end()) return;
  it->second.dispatcher->shut();
  Py_XDECREF(it->second.weakref);
  loops().erase(it);
  if (cached_loop == key) {
    cached_loop = nullptr;
    cached_dispatcher->reset();
  }
}

std::shared_ptr<Dispatcher> dispatcher_for(py::handle loop) {
  if (loop.ptr() == cached_loop) return *cached_dispatcher;
  PyObject* key = loop.ptr();
  auto it = loops().find(key);
  if (it == loops().end()) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("eventfd failed");
    auto d = std::make_shared<Dispatcher>(fd);
    py::object drain = make_function(
        "_http_dispatch", "()",
        [d](Args&) -> py::object {
          d->drain();
          return py::none();
        },
        package_name());
    loop.attr("add_reader")(fd, drain);
    py::object gone = make_function(
        "_http_loop_gone", "(ref, /)",
        [key](Args&) -> py::object {
          forget_loop(key);
          return py::none();
        },
        package_name());
    PyObject* wr = PyWeakref_NewRef(key, gone.ptr());
    if (!wr) throw py::error_already_set();
    it = loops().emplace(key, LoopEntry{d, wr}).first;
  }
  cached_loop = key;
  *cached_dispatcher = it->second.dispatcher;
  return it->second.dispatcher;
}

// ---------------------------------------------------------------------------
// An awaitable with its value at hand.

struct ReadyObject {
  PyObject_HEAD
  PyObject* value;
};

PyTypeObject* ready_type = nullptr;

PyObject* self_iter(PyObject* self) { return Py_NewRef(self); }

PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
  auto* r = reinterpret_cast<ReadyObject*>(self);
  *result = r->value ? r->value : Py_NewRef(Py_None);
  r->value = nullptr;
  return PYGEN_RETURN;
}

PyObject* ready_next(PyObject* self) {
  PyObject* v = nullptr;
  ready_send(self, Py_None, &v);
  set_stop_iteration(v);
  Py_DECREF(v);
  return nullptr;
}

void ready_dealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ReadyObject*>(self)->value);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyTypeObject* make_type(const char* name, size_t size, unsigned long flags, PyType_Slot* slots) {
  static std::vector<std::string>* names = new std::vector<std::string>();
  names->push_back(package_name() + "." + name);
  auto* shape = new PyType_Spec{names->back().c_str(), static_cast<int>(size), 0, static_cast<unsigned int>(flags), slots};
  auto* tp = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(shape));
  if (!tp) throw py::error_already_set();
  return tp;
}

PyTypeObject* get_ready_type() {
  if (!ready_type) {
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
                                  {Py_tp_iter, reinterpret_cast<void*>(self_iter)},
                                  {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
                                  {Py_am_await, reinterpret_cast<void*>(self_iter)},
                                  {Py_am_send, reinterpret_cast<void*>(ready_send)},
                                  {0, nullptr}};
    ready_type = make_type("http._Ready", sizeof(ReadyObject), Py_TPFLAGS_DEFAULT, slots);
  }
  return ready_type;
}

PyObject* new_ready(PyObject* value /* stolen */) {
  auto* r = PyObject_New(ReadyObject, get_ready_type());
  if (!r) {
    Py_XDECREF(value);
    return nullptr;
  }
  r->value = value;
  return reinterpret_cast<PyObject*>(r);
}

Keep create_future_name, set_result_name, done_name;

}  // namespace

py::object lenient_text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object ready(py::object value) {
  PyObject* r = new_ready(value.release().ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------
// Call

std::shared_ptr<Call> Call::start(const std::shared_ptr<nh::Pool>& pool, nh::Request req, nh::BodyMode mode) {
  auto call = std::make_shared<Call>();
  call->loop_ = running_loop();
  call->d_ = dispatcher_for(call->loop_);
  std::weak_ptr<Call> weak = call;
  std::shared_ptr<Dispatcher> d = call->d_;
  call->t_ = engine().start(pool, std::move(req), mode, [weak, d] {
    d->post([weak] {
      if (auto c = weak.lock()) c->wake();
    });
  });
  return call;
}

Call::Call(std::shared_ptr<nh::Transfer> finished) : t_(std::move(finished)) {}

Call::~Call() {
  if (t_ && d_ && !t_->finished()) engine().cancel(t_);
}

void Call::wake() {
  if (!waiter_) return;
  if (!create_future_name) {
    create_future_name = py::str("create_future");
    set_result_name = py::str("set_result");
    done_name = py::str("done");
  }
  py::object ref = std::move(waiter_);
  waiter_ = py::object();
  // A future nobody awaits any more (its task was dropped) is gone.
  py::object f = py::reinterpret_borrow<py::object>(PyWeakref_GET_OBJECT(ref.ptr()));
  if (f.is_none()) return;
  try {
    if (!f.attr(done_name.get())().cast<bool>()) f.attr(set_result_name.get())(py::none());
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("vorn http dispatch");
  }
}

py::object Call::wait(nh::Transfer::Want want) {
  if (!d_ || !t_->arm(want)) return ready(py::none());
  if (!create_future_name) {
    create_future_name = py::str("create_future");
    set_result_name = py::str("set_result");
    done_name = py::str("done");
  }
  py::object future = loop_.attr(create_future_name.get())();
  // Held weakly: the awaiting coroutine holds the future, where the garbage collector sees
  // it, so a task abandoned while it waits can be collected (and its transfer aborted).
  PyObject* ref = PyWeakref_NewRef(future.ptr(), nullptr);
  if (!ref) throw py::error_already_set();
  waiter_ = py::reinterpret_steal<py::object>(ref);
  return future;
}

py::object Call::wait_head() { return wait(nh::Transfer::Want::Head); }
py::object Call::wait_items() { return wait(nh::Transfer::Want::Items); }
py::object Call::wait_end() { return wait(nh::Transfer::Want::End); }

std::optional<nh::SseEventView> Call::next_event() {
  if (next_event_ >= events_.size()) {
    events_.clear();
    next_event_ = 0;
    if (t_->take(events_) != nh::Transfer::Take::Items) return std::nullopt;
  }
  return events_[next_event_++];
}

std::optional<std::string> Call::next_chunk() {
  if (chunks_.empty() && t_->take(chunks_) != nh::Transfer::Take::Items) return std::nullopt;
  std::string c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

bool Call::at_end() {
  if (next_event_ < events_.size() || !chunks_.empty()) return false;
  events_.clear();
  next_event_ = 0;
  auto a = t_->take(events_);
  auto b = t_->take(chunks_);
  if (a != nh::Transfer::Take::End || b != nh::Transfer::Take::End) return false;
  raise_if_failed();
  return true;
}

void Call::raise_if_failed() {
  nh::Error err = t_->error();
  if (err) raise_error(err, t_->request());
}

void Call::cancel() {
  if (t_ && !t_->finished()) engine().cancel(t_);
}

// ---------------------------------------------------------------------------
// Time-outs

namespace {

bool is_seconds(py::handle v) { return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr()); }

double seconds_or_none(py::handle v) {
  if (v.is_none()) return -1;
  if (!is_seconds(v)) {
    throw py::type_error(std::string("a time-out must be a number of seconds or None, not ") + Py_TYPE(v.ptr())->tp_name);
  }
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::isnan(d) || d < 0) throw py::value_error("a time-out must not be negative");
  return d;
}

constexpr const char* kTimeoutFields[] = {"connect", "read", "write", "pool", "total"};

}  // namespace

// None: no time-outs; a number: connect, read, write and pool; a dict or an object with
// those attributes (a Timeout, an httpx.Timeout), "total" included. Anything else (a text, a
// list) is a TypeError, never "no time-outs".
nh::Timeouts timeouts_of(py::handle obj) {
  nh::Timeouts t;
  if (obj.is_none()) return t;
  if (is_seconds(obj)) {
    t.connect = t.read = t.write = t.pool = seconds_or_none(obj);
    return t;
  }
  const bool mapping = PyDict_Check(obj.ptr());
  if (mapping) {
    for (py::handle key : obj) {
      const bool known = PyUnicode_Check(key.ptr()) && std::any_of(std::begin(kTimeoutFields), std::end(kTimeoutFields),
                                                                   [&](const char* f) { return tk::utf8(key) == f; });
      if (!known) throw py::type_error("unknown time-out " + tk::repr(key) + ": use connect, read, write, pool or total");
    }
  } else if (std::none_of(std::begin(kTimeoutFields), std::end(kTimeoutFields),
                          [&](const char* f) { return py::hasattr(obj, f); })) {
    throw py::type_error(std::string("timeout must be None, a number of seconds, a Timeout or a dict, not ") +
                         Py_TYPE(obj.ptr())->tp_name);
  }
  auto get = [&](const char* name) -> py::object {
    if (mapping) {
      PyObject* v = PyDict_GetItemString(obj.ptr(), name);
      return v ? py::reinterpret_borrow<py::object>(v) : py::none();
    }
    return py::getattr(obj, name, py::none());
  };
  t.connect = seconds_or_none(get("connect"));
  t.read = seconds_or_none(get("read"));
  t.write = seconds_or_none(get("write"));
  t.pool = seconds_or_none(get("pool"));
  t.total = seconds_or_none(get("total"));
  return t;
}


// ---------------------------------------------------------------------------
// Failures

py::object error_object(const nh::Error& err, const nh::Request& req) {
  using K = nh::ErrorKind;
  if (err.kind == K::Closed) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(lenient_text(err.message));
  }
  static Keep httpx;
  if (!httpx) httpx = py::module_::import("httpx");
  if (err.kind == K::Cancelled) return httpx.attr("StreamClosed")();
  if (err.kind == K::InvalidUrl) return httpx.attr("InvalidURL")(lenient_text(err.message));
  py::object cls = err.kind == K::TooLarge ? classes().too_large : httpx.attr(nh::error_kind_name(err.kind));
  py::dict kw;
  kw["request"] = request_object(req);
  return cls(lenient_text(err.message), **kw);
}

void raise_error(const nh::Error& err, const nh::Request& req) { raise_object(error_object(err, req)); }

// ---------------------------------------------------------------------------
// Native bases of the Python classes

namespace {

template <class T>
struct Box {
  PyObject_HEAD
  T state;
};

template <class T>
PyObject* box_new(PyTypeObject* tp, PyObject*, PyObject*) {
  PyObject* self = tp->tp_alloc(tp, 0);
  if (!self) return nullptr;
  new (&reinterpret_cast<Box<T>*>(self)->state) T();
  return self;
}

template <class T>
void box_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Box<T>*>(self)->state.~T();
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyTypeObject* client_type = nullptr;
PyTypeObject* response_type = nullptr;
PyTypeObject* event_type = nullptr;

struct EventObject {
  PyObject_HEAD
  PyObject* event;
  PyObject* data;
  PyObject* id;
  PyObject* retry;
};

PyObject* empty_str() {
  static PyObject* s = PyUnicode_FromStringAndSize("", 0);
  return s;
}
PyObject* message_str() {
  static PyObject* s = PyUnicode_InternFromString("message");
  return s;
}

PyObject* event_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"data", "event", "id", "retry", nullptr};
  PyObject *data = empty_str(), *event = message_str(), *id = empty_str(), *retry = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|UUUO:ServerSentEvent", const_cast<char**>(names), &data, &event,
                                   &id, &retry)) {
    return nullptr;
  }
  if (retry != Py_None && !PyLong_Check(retry)) {
    PyErr_SetString(PyExc_TypeError, "retry must be an int or None");
    return nullptr;
  }
  auto* e = reinterpret_cast<EventObject*>(tp->tp_alloc(tp, 0));
  if (!e) return nullptr;
  e->event = Py_NewRef(event);
  e->data = Py_NewRef(data);
  e->id = Py_NewRef(id);
  e->retry = Py_NewRef(retry);
  return reinterpret_cast<PyObject*>(e);
}

void event_dealloc(PyObject* self) {
  auto* e = reinterpret_cast<EventObject*>(self);
  Py_XDECREF(e->event);
  Py_XDECREF(e->data);
  Py_XDECREF(e->id);
  Py_XDECREF(e->retry);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* event_repr(PyObject* self) {
  auto* e = reinterpret_cast<EventObject*>(self);
  return PyUnicode_FromFormat("%s(event=%R, data=%R, id=%R, retry=%R)", _PyType_Name(Py_TYPE(self)), e->event,
                              e->data, e->id, e->retry);
}

PyObject* event_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, event_type)) Py_RETURN_NOTIMPLEMENTED;
  auto* x = reinterpret_cast<EventObject*>(a);
  auto* y = reinterpret_cast<EventObject*>(b);
  PyObject* xs[] = {x->event, x->data, x->id, x->retry};
  PyObject* ys[] = {y->event, y->data, y->id, y->retry};
  bool equal = true;
  for (int i = 0; i < 4 && equal; ++i) {
    int r = PyObject_RichCompareBool(xs[i], ys[i], Py_EQ);
    if (r < 0) return nullptr;
    equal = r == 1;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyMemberDef event_members[] = {
    {"event", T_OBJECT, offsetof(EventObject, event), READONLY, "The event type (\"message\" unless named)."},
    {"data", T_OBJECT, offsetof(EventObject, data), READONLY, "The data lines, joined with newlines."},
    {"id", T_OBJECT, offsetof(EventObject, id), READONLY, "The last event id seen on the stream."},
    {"retry", T_OBJECT, offsetof(EventObject, retry), READONLY, "The reconnection time in ms, or None."},
    {nullptr, 0, 0, 0, nullptr}};

void init_types() {
  if (client_type) return;
  static PyType_Slot client_slots[] = {{Py_tp_new, reinterpret_cast<void*>(box_new<ClientState>)},
                                       {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ClientState>)},
                                       {0, nullptr}};
  client_type = make_type("http._ClientBase", sizeof(Box<ClientState>), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                          client_slots);
  static PyType_Slot response_slots[] = {{Py_tp_new, reinterpret_cast<void*>(box_new<ResponseState>)},
                                         {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ResponseState>)},
                                         {0, nullptr}};
  response_type = make_type("http._ResponseBase", sizeof(Box<ResponseState>),
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, response_slots);
  static PyType_Slot event_slots[] = {{Py_tp_new, reinterpret_cast<void*>(event_new)},
                                      {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
                                      {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
                                      {Py_tp_richcompare, reinterpret_cast<void*>(event_richcompare)},
                                      {Py_tp_members, event_members},
                                      {0, nullptr}};
  // Not a subclass made by the class toolkit: instances of such classes are tracked by the
  // garbage collector, which costs a stream of small events dearly.
  event_type = make_type("http.ServerSentEvent", sizeof(EventObject), Py_TPFLAGS_DEFAULT, event_slots);
}

Classes* registered = nullptr;

}  // namespace

ClientState::~ClientState() {
  if (pool) engine().close_pool(pool);
}

py::object client_base() {
  init_types();
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(client_type));
}
py::object response_base() {
  init_types();
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(response_type));
}
py::object event_type_object() {
  init_types();
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(event_type));
}

void register_classes(Classes c) {
  if (!registered) registered = new Classes();
  *registered = std::move(c);
}

const Classes& classes() {
  if (!registered) tk::import(package_name() + ".http");
  if (!registered) throw std::runtime_error("the HTTP classes are not registered");
  return *registered;
}

ClientState& client_of(py::handle client) {
  init_types();
  if (!PyObject_TypeCheck(client.ptr(), client_type)) {
    throw py::type_error(std::string("expected an AsyncHTTPClient, got ") + Py_TYPE(client.ptr())->tp_name);
  }
  return reinterpret_cast<Box<ClientState>*>(client.ptr())->state;
}

ResponseState& response_of(py::handle response) {
  init_types();
  if (!PyObject_TypeCheck(response.ptr(), response_type)) {
    throw py::type_error(std::string("expected a Response, got ") + Py_TYPE(response.ptr())->tp_name);
  }
  return reinterpret_cast<Box<ResponseState>*>(response.ptr())->state;
}

Call& call_of(py::handle response) {
  ResponseState& s = response_of(response);
  if (!s.call) throw py::value_error("this response was not received by a client");
  return *s.call;
}

py::object make_response(std::shared_ptr<Call> call, bool stream) {
  auto* tp = reinterpret_cast<PyTypeObject*>(classes().response.ptr());
  PyObject* self = tp->tp_alloc(tp, 0);
  if (!self) throw py::error_already_set();
  auto* box = reinterpret_cast<Box<ResponseState>*>(self);
  new (&box->state) ResponseState();
  box->state.call = std::move(call);
  box->state.stream = stream;
  return py::reinterpret_steal<py::object>(self);
}

namespace {

// Python text of a field, reusing the object of the last equal text (event names and
// ids repeat from event to event).
PyObject* cached_text(std::string_view s, std::string& last, PyObject*& last_obj) {
  if (last_obj && s == last) return Py_NewRef(last_obj);
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  Py_XSETREF(last_obj, Py_NewRef(o));
  last.assign(s);
  return o;
}

}  // namespace

py::object make_event(const nh::SseEventView& ev) {
  static std::string last_event, last_id;
  static PyObject *last_event_obj = nullptr, *last_id_obj = nullptr;
  static PyTypeObject* tp = nullptr;
  if (!tp) tp = reinterpret_cast<PyTypeObject*>(classes().event.ptr());
  PyObject* data = PyUnicode_DecodeUTF8(ev.data.data(), static_cast<Py_ssize_t>(ev.data.size()), "replace");
  if (!data) throw py::error_already_set();
  auto* e = reinterpret_cast<EventObject*>(tp->tp_alloc(tp, 0));
  if (!e) {
    Py_DECREF(data);
    throw py::error_already_set();
  }
  py::object out = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(e));
  e->data = data;
  e->event = ev.event == "message" ? Py_NewRef(message_str()) : cached_text(ev.event, last_event, last_event_obj);
  e->id = ev.id.empty() ? Py_NewRef(empty_str()) : cached_text(ev.id, last_id, last_id_obj);
  if (ev.retry >= 0) {
    e->retry = PyLong_FromLongLong(ev.retry);
    if (!e->retry) throw py::error_already_set();
  } else {
    e->retry = Py_NewRef(Py_None);
  }
  return out;
}

py::object request_object(const nh::Request& req) {
  py::list headers;
  for (const auto& [k, v] : req.headers) headers.append(py::make_tuple(lenient_text(k), lenient_text(v)));
  py::dict kw;
  kw["headers"] = headers;
  kw["content"] = py::bytes(req.body.data(), req.body.size());
  return classes().request(lenient_text(req.method), lenient_text(req.url), **kw);
}

// ---------------------------------------------------------------------------
// Body iterators

namespace {

struct IterObject {
  PyObject_HEAD
  PyObject* response;
  PyObject* ready;  // reused while nobody else holds it
  nh::BodyMode mode;
};

// What __anext__ awaits when nothing has arrived: the call's next arrival.
struct Waiting {
  py::object iter;
  py::object inner;  // the awaited future's iterator
};

PyTypeObject* iter_type = nullptr;

PySendResult next_send(Waiting& w, PyObject* arg, PyObject** result);

// The next item that has arrived (new ref), or null: with an error set on failure.
PyObject* next_item(IterObject* it) {
  ResponseState& rs = reinterpret_cast<Box<ResponseState>*>(it->response)->state;
  Call& c = *rs.call;
  if (it->mode == nh::BodyMode::Sse) {
    auto ev = c.next_event();
    if (!ev) return nullptr;
    return make_event(*ev).release().ptr();
  }
  auto chunk = c.next_chunk();
  if (!chunk) return nullptr;
  if (it->mode == nh::BodyMode::Lines) {
    PyObject* s = PyUnicode_DecodeUTF8(chunk->data(), static_cast<Py_ssize_t>(chunk->size()), "replace");
    if (!s) throw py::error_already_set();
    return s;
  }
  PyObject* b = PyBytes_FromStringAndSize(chunk->data(), static_cast<Py_ssize_t>(chunk->size()));
  if (!b) throw py::error_already_set();
  return b;
}

bool closed_response(IterObject* it) {
  return reinterpret_cast<Box<ResponseState>*>(it->response)->state.closed;
}

PyObject* stream_closed() {
  py::object exc = py::module_::import("httpx").attr("StreamClosed")();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  return nullptr;
}

PyObject* iter_anext(PyObject* self) {
  auto* it = reinterpret_cast<IterObject*>(self);
  try {
    if (closed_response(it)) return stream_closed();
    PyObject* item = next_item(it);
    if (item) {
      if (it->ready && Py_REFCNT(it->ready) == 1) {
        auto* r = reinterpret_cast<ReadyObject*>(it->ready);
        Py_XSETREF(r->value, item);
        return Py_NewRef(it->ready);
      }
      PyObject* r = new_ready(item);
      if (!r) return nullptr;
      Py_XSETREF(it->ready, Py_NewRef(r));
      return r;
    }
    auto w = std::make_shared<Waiting>();
    w->iter = py::reinterpret_borrow<py::object>(self);
    auto step = [w](PyObject* arg, PyObject** result) { return next_send(*w, arg, result); };
    return step_awaitable(step, {&w->iter, &w->inner}).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

void iter_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<IterObject*>(self);
  Py_CLEAR(it->response);
  Py_CLEAR(it->ready);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PySendResult next_send(Waiting& w, PyObject* arg, PyObject** result) {
  auto* it = reinterpret_cast<IterObject*>(w.iter.ptr());
  *result = nullptr;
  try {
    for (;;) {
      if (w.inner) {
        PyObject* r = nullptr;
        PySendResult sr = PyIter_Send(w.inner.ptr(), arg ? arg : Py_None, &r);
        if (sr == PYGEN_NEXT) {
          *result = r;
          return PYGEN_NEXT;
        }
        w.inner = py::object();
        if (sr == PYGEN_ERROR) return PYGEN_ERROR;
        Py_XDECREF(r);
      }
      arg = Py_None;
      if (closed_response(it)) {
        stream_closed();
        return PYGEN_ERROR;
      }
      if (PyObject* item = next_item(it)) {
        *result = item;
        return PYGEN_RETURN;
      }
      Call& c = *reinterpret_cast<Box<ResponseState>*>(it->response)->state.call;
      if (c.at_end()) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
      }
      py::object waiter = c.wait_items();
      unaryfunc am_await = Py_TYPE(waiter.ptr())->tp_as_async->am_await;
      PyObject* inner = am_await(waiter.ptr());
      if (!inner) return PYGEN_ERROR;
      w.inner = py::reinterpret_steal<py::object>(inner);
    }
  } catch (...) {
    set_python_error_from_current_exception();
    return PYGEN_ERROR;
  }
}

void init_iter_types() {
  if (iter_type) return;
  static PyType_Slot iter_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
                                     {Py_am_aiter, reinterpret_cast<void*>(self_iter)},
                                     {Py_am_anext, reinterpret_cast<void*>(iter_anext)},
                                     {0, nullptr}};
  iter_type = make_type("http._BodyIterator", sizeof(IterObject), Py_TPFLAGS_DEFAULT, iter_slots);
}

}  // namespace

py::object body_iterator(py::handle response, nh::BodyMode mode) {
  ResponseState& rs = response_of(response);
  if (!rs.call) throw py::value_error("this response was not received by a client");
  init_iter_types();
  if (mode != nh::BodyMode::Buffer) rs.call->transfer().set_mode(mode);
  auto* it = PyObject_New(IterObject, iter_type);
  if (!it) throw py::error_already_set();
  it->response = Py_NewRef(response.ptr());
  it->ready = nullptr;
  it->mode = mode;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

// ---------------------------------------------------------------------------
// Fetching, with redirects

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const nh::Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (iequals(k, name)) return true;
  return false;
}

void drop_header(nh::Headers& h, std::string_view name) {
  h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& kv) { return iequals(kv.first, name); }), h.end());
}

// "scheme://host:port" of a URL, lower-cased, with the default port made explicit.
std::string origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string out = scheme + "://";
  out += auth;
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto bracket = auth.rfind(']');
  bool has_port = auth.find(':', bracket == std::string_view::npos ? 0 : bracket) != std::string_view::npos;
  if (!has_port) out += scheme == "https" ? ":443" : ":80";
  return out;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Turns `req` into the request of the next hop after the redirect `head`.
void next_hop(nh::Request& req, const nh::ResponseHead& head) {
  const bool cross_origin = origin(req.url) != origin(head.redirect_url);
  req.url = head.redirect_url;
  const int s = head.status;
  if ((s == 303 && req.method != "HEAD") || ((s == 301 || s == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.clear();
    drop_header(req.headers, "content-type");
    drop_header(req.headers, "content-length");
    drop_header(req.headers, "transfer-encoding");
  }
  // Credentials are for the origin they were given to: none goes on to another one.
  if (cross_origin) {
    req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(),
                                     [](const auto& kv) { return native::redact::names_secret(kv.first); }),
                      req.headers.end());
  }
  drop_header(req.headers, "host");
}

struct Prepared {
  std::shared_ptr<nh::Pool> pool;
  bool follow;
  int max_redirects;
};

Prepared prepare(py::handle client, nh::Request& req, const Fetch& opts) {
  ClientState& c = client_of(client);
  if (c.closed || nh::is_closed(c.pool)) {
    PyErr_SetString(PyExc_RuntimeError, "Cannot send a request, as the client has been closed.");
    throw py::error_already_set();
  }
  req.url = nh::join_url(c.base_url, req.url);
  for (const auto& [k, v] : c.headers)
    if (!has_header(req.headers, k)) req.headers.emplace_back(k, v);
  req.timeouts = opts.timeouts.value_or(c.timeouts);
  if (req.max_response_size < 0) req.max_response_size = c.max_response_size;
  return {c.pool, opts.follow_redirects.value_or(c.follow_redirects), c.max_redirects};
}

[[noreturn]] void too_many_redirects(const nh::Request& req, int max) {
  raise_error({nh::ErrorKind::TooManyRedirects, "Exceeded maximum allowed redirects (" + std::to_string(max) + ")."},
              req);
}

}  // namespace

Coro fetch(py::object client, nh::Request req, Fetch opts) {
  Prepared p = prepare(client, req, opts);
  const bool stream = opts.mode != nh::BodyMode::Buffer;
  for (int hops = 0;; ++hops) {
    std::shared_ptr<Call> call = Call::start(p.pool, p.follow ? req : std::move(req), opts.mode);
    // Named before co_await: GCC 12 mishandles conditionals and temporaries in its operand.
    py::object arrival;
    if (stream) arrival = call->wait_head();
    else arrival = call->wait_end();
    co_await std::move(arrival);
    if (!call->transfer().head_ready() || !stream) call->raise_if_failed();
    const nh::ResponseHead& head = call->head();
    if (!p.follow || !is_redirect(head.status) || head.redirect_url.empty()) {
      co_return make_response(std::move(call), stream);
    }
    py::object response = make_response(call, stream);
    if (hops >= p.max_redirects) too_many_redirects(call->request(), p.max_redirects);
    if (opts.vet && !opts.vet(head.redirect_url, head)) co_return response;
    if (opts.hook && !opts.hook.is_none()) {
      py::object verdict = opts.hook(lenient_text(head.redirect_url), response);
      if (py::hasattr(verdict, "__await__")) verdict = co_await std::move(verdict);
      if (verdict.ptr() == Py_False) co_return response;
    }
    call->cancel();
    next_hop(req, head);
  }
}

std::shared_ptr<nh::Transfer> perform_blocking(const std::shared_ptr<nh::Pool>& pool, nh::Request req,
                                               nh::BodyMode mode) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  nh::Engine& eng = engine();
  std::shared_ptr<nh::Transfer> t = eng.start(pool, std::move(req), mode, [w] {
    std::lock_guard<std::mutex> lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  for (;;) {
    const bool done = without_gil([&] {
      std::unique_lock<std::mutex> lock(w->mu);
      return w->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return w->done; });
    });
    if (done) return t;
    // Ctrl-C, or any exception a signal handler raises, abandons the exchange.
    if (PyErr_CheckSignals() < 0) {
      eng.cancel(t);
      throw py::error_already_set();
    }
  }
}

py::object fetch_blocking(py::object client, nh::Request req, Fetch opts) {
  Prepared p = prepare(client, req, opts);
  for (int hops = 0;; ++hops) {
    std::shared_ptr<nh::Transfer> t = perform_blocking(p.pool, p.follow ? req : std::move(req));
    auto call = std::make_shared<Call>(std::move(t));
    call->raise_if_failed();
    const nh::ResponseHead& head = call->head();
    if (!p.follow || !is_redirect(head.status) || head.redirect_url.empty()) {
      return make_response(std::move(call), false);
    }
    py::object response = make_response(call, false);
    if (hops >= p.max_redirects) too_many_redirects(call->request(), p.max_redirects);
    if (opts.vet && !opts.vet(head.redirect_url, head)) return response;
    if (opts.hook && !opts.hook.is_none()) {
      py::object verdict = opts.hook(lenient_text(head.redirect_url), response);
      if (py::hasattr(verdict, "__await__")) {
        if (PyCoro_CheckExact(verdict.ptr())) verdict.attr("close")();
        throw py::type_error("a redirect hook of a blocking request must not return an awaitable");
      }
      if (verdict.ptr() == Py_False) return response;
    }
    next_hop(req, head);
  }
}

}  // namespace tk::http
