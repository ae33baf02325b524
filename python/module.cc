// SPDX-License-Identifier: Apache-2.0
// _plovex: the platform library for Python. The package plovex (plovex/__init__.py) wraps it;
// nothing here is meant to be imported directly.
//
// The interpreter lock. Every call that can wait on the connection (a transaction, a look-up,
// the serve loop, linking to a death) lets go of the lock while it waits, so other Python
// threads run. Whatever the library calls back into (a Python object's on_transact, a death
// callback) takes the lock on the library's thread first: a serve-loop or pool thread, or a
// thread that waits for its own reply and serves the calls that come to this process meanwhile.
// A thread of the library that enters Python keeps its Python thread state from then on, so a
// pool thread does not build one for every call.
//
// Python objects as services. A plovex.LocalObject (Python) is published through a Bridge, a
// library LocalObject that holds a strong reference to the Python object and hands it every
// transaction. The Python object keeps only a weak slot with the Bridge's address, so there is
// no cycle: while the library or any peer holds the Bridge (a registration, a parcel, an
// in-process reference), the Python object lives; when the last of them lets go, the Bridge
// goes, and a later use of the Python object makes a new one.
//
// A handler's outcome becomes the transaction's status: OK when on_transact returns None (or
// 0) or a Parcel (then the reply, in place of the one it was given); the int it returns; the
// .status of a plovex.StatusError it raises; INVALID_OPERATION for any other exception (reported
// through sys.unraisablehook) or a result that is not an int.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/binder.h"
#include "platform/call_cancel.h"
#include "platform/local_object.h"
#include "platform/parcel.h"
#include "platform/service_manager.h"
#include "platform/status.h"
#include "plovex_version.h"
#include "python/glue.h"

namespace plovex::python {

namespace {

// The classes of plovex.errors, found when the module loads (the package imports that first).
// Held for the process's life: a static py::object would be let go after the interpreter ended.
PyObject* g_statusError = nullptr;
PyObject* g_timeoutError = nullptr;

bool interpreterUsable() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// The Python thread state of a library thread, made the first time it enters Python and
// deleted when the thread ends (a pool's threads end when it is joined).
struct KeptThreadState {
  PyThreadState* state = nullptr;
  ~KeptThreadState() {
    if (state == nullptr || !interpreterUsable()) return;
    PyEval_RestoreThread(state);
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
  }
};

// Takes the interpreter lock on any thread; on a thread that Python did not start, the thread
// state made the first time is kept for the thread's life (see the top of the file).
// How many Python handlers this thread is running (a handler's call can bring another): close()
// from inside one would wait for the pool, and so for itself.
thread_local int handlersRunning = 0;

struct HandlerRunning {
  HandlerRunning() { ++handlersRunning; }
  ~HandlerRunning() { --handlersRunning; }
  HandlerRunning(const HandlerRunning&) = delete;
  HandlerRunning& operator=(const HandlerRunning&) = delete;
};

class PythonLock {
 public:
  PythonLock() {
    thread_local KeptThreadState kept;
    if (kept.state == nullptr && PyGILState_GetThisThreadState() == nullptr) {
      // Ensure without a Release: the count it leaves keeps the thread state alive.
      PyGILState_Ensure();
      kept.state = PyEval_SaveThread();
    }
    state_ = PyGILState_Ensure();
  }
  ~PythonLock() { PyGILState_Release(state_); }
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// The status a Python exception stands for, the exception consumed: a StatusError's own (any
// value but 0), else INVALID_OPERATION, the exception reported as unraisable from `where`.
// A StatusError's message, when it has one, goes into `reply` as the failing reply's data: one
// String16 of at most MAX_STATUS_MESSAGE units (a surrogate pair is not split).
constexpr size_t MAX_STATUS_MESSAGE = 512;

void writeStatusMessage(const py::object& exception, Parcel* reply) {
  if (reply == nullptr) return;
  py::object message = py::getattr(exception, "message", py::none());
  if (!PyUnicode_Check(message.ptr())) return;
  String16 text = toString16(message);
  if (text.size() == 0) return;
  std::u16string units(text.c_str(), text.size());
  if (units.size() > MAX_STATUS_MESSAGE) {
    size_t keep = MAX_STATUS_MESSAGE;
    if (units[keep - 1] >= 0xD800 && units[keep - 1] < 0xDC00) --keep;  // a pair's first half
    units.resize(keep);
  }
  reply->clear();
  reply->writeString16(String16(std::move(units)));
}

status_t statusOfException(py::error_already_set& error, const char* where,
                           Parcel* reply = nullptr) {
  if (error.matches(g_statusError)) {
    py::object status = error.value().attr("status");
    if (PyLong_Check(status.ptr())) {
      long long value = PyLong_AsLongLong(status.ptr());
      if (!PyErr_Occurred() && value != 0 && value >= INT32_MIN && value <= INT32_MAX) {
        try {
          writeStatusMessage(error.value(), reply);
        } catch (py::error_already_set&) {
          PyErr_Clear();  // a message that cannot be sent: the status alone
        }
        return static_cast<status_t>(value);
      }
      PyErr_Clear();
    }
  }
  error.discard_as_unraisable(where);
  return INVALID_OPERATION;
}

// --- Python objects published through the library -----------------------------------------------

class Bridge;

// The weak slot that a Python LocalObject keeps: the address of its Bridge while one lives.
struct BridgeSlot {
  Bridge* bridge = nullptr;
};

class Bridge : public LocalObject {
 public:
  Bridge(String16 descriptor, py::object instance, py::object slot)
      : LocalObject(std::move(descriptor)),
        instance_(std::move(instance)),
        slot_(std::move(slot)) {}

  ~Bridge() override {
    if (!interpreterUsable()) {
      // The interpreter is gone or going: its objects are not ours to touch any more.
      instance_.release();
      slot_.release();
      return;
    }
    PythonLock lock;
    BridgeSlot& slot = slot_.cast<BridgeSlot&>();
    if (slot.bridge == this) slot.bridge = nullptr;
    instance_ = py::object();
    slot_ = py::object();
  }

  /// The Python object behind this bridge; the caller holds the interpreter lock.
  const py::object& instance() const { return instance_; }

 protected:
  status_t onTransact(uint32_t code, const Parcel& request, Parcel* reply,
                      uint32_t flags) override {
    if (!interpreterUsable()) return DEAD_OBJECT;
    PythonLock lock;
    HandlerRunning running;
    try {
      py::object data = py::cast(request);  // a copy: the handler may keep it
      py::object out = reply != nullptr ? py::cast(Parcel()) : py::none();
      py::object result = instance_.attr("on_transact")(code, data, out, flags);
      status_t status = OK;
      if (py::isinstance<Parcel>(result)) {
        // A parcel returned is the reply (copied: the handler may keep it).
        if (reply != nullptr) *reply = result.cast<const Parcel&>();
        return OK;
      }
      if (!result.is_none()) {
        if (!PyLong_Check(result.ptr())) {
          PyErr_SetString(PyExc_TypeError, "on_transact must return None or a status (int)");
          throw py::error_already_set();
        }
        long long value = PyLong_AsLongLong(result.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        if (value < INT32_MIN || value > INT32_MAX) {
          PyErr_SetString(PyExc_OverflowError, "on_transact returned a status past int32");
          throw py::error_already_set();
        }
        status = static_cast<status_t>(value);
      }
      if (status == OK && reply != nullptr) *reply = std::move(out.cast<Parcel&>());
      return status;
    } catch (py::error_already_set& error) {
      return statusOfException(error, "plovex.LocalObject.on_transact", reply);
    } catch (py::cast_error&) {
      PyErr_SetString(PyExc_TypeError, "on_transact replaced its reply with something else");
      py::error_already_set error;
      return statusOfException(error, "plovex.LocalObject.on_transact");
    }
  }

 private:
  py::object instance_;
  py::object slot_;
};

// The Bridge of a Python LocalObject, made on first use and again after the last went.
sp<IBinder> bridgeFor(const py::handle& instance) {
  py::object slot = py::getattr(instance, "_plovex_slot", py::none());
  if (slot.is_none()) {
    slot = py::cast(BridgeSlot{});
    py::setattr(instance, "_plovex_slot", slot);
  }
  BridgeSlot& weak = slot.cast<BridgeSlot&>();
  if (weak.bridge != nullptr && weak.bridge->tryIncStrong(nullptr)) {
    sp<IBinder> alive(weak.bridge);
    weak.bridge->decStrong(nullptr);  // the sp holds its own
    return alive;
  }
  py::object descriptor = instance.attr("descriptor");
  if (!PyUnicode_Check(descriptor.ptr())) {
    throw py::type_error("a LocalObject's descriptor must be a str");
  }
  auto* bridge =
      new Bridge(toString16(descriptor), py::reinterpret_borrow<py::object>(instance), slot);
  sp<IBinder> made(bridge);
  weak.bridge = bridge;
  return made;
}

// --- death notices ------------------------------------------------------------------------------

// Who is linked to what, for unlink_to_death: one entry per (binder, callback), kept until it
// is unlinked or told. Touched only under the interpreter lock.
struct DeathLink {
  sp<IBinder> binder;
  py::object callback;
  sp<DeathRecipient> recipient;
};
std::vector<DeathLink>& deathLinks() {
  static auto* links = new std::vector<DeathLink>;  // outlives the interpreter's end
  return *links;
}

class PythonDeathRecipient : public DeathRecipient {
 public:
  void binderDied(const sp<IBinder>& who) override {
    if (!interpreterUsable()) return;
    PythonLock lock;
    // The entry is let go at the end, after the callback: it may hold the last reference to
    // this recipient.
    DeathLink told;
    std::vector<DeathLink>& links = deathLinks();
    for (auto it = links.begin(); it != links.end(); ++it) {
      if (it->recipient.get() == this) {
        told = std::move(*it);
        links.erase(it);
        break;
      }
    }
    py::object callback = std::move(told.callback);
    if (!callback) return;
    try {
      callback(fromBinder(who));
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("plovex death callback");
    }
  }
};

// --- calls --------------------------------------------------------------------------------------

// Milliseconds of a `timeout=` in seconds: None is -1 (the process's), math.inf is 0 (as long
// as it takes), a positive number is rounded up to a whole millisecond.
int timeoutMs(const py::handle& timeout) {
  if (timeout.is_none()) return -1;
  double seconds = py::cast<double>(timeout);
  if (std::isnan(seconds) || seconds <= 0) {
    throw py::value_error("timeout must be a positive number of seconds, math.inf or None");
  }
  if (std::isinf(seconds)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

py::object transact(const BinderRef& self, py::handle code, const py::object& request, bool oneway,
                    const py::object& timeout) {
  auto transactionCode = static_cast<uint32_t>(checkedInt(code, 0, UINT32_MAX, "code"));
  int ms = timeoutMs(timeout);
  // A copy, so that another Python thread cannot change the request under the library.
  if (!request.is_none() && !py::isinstance<Parcel>(request)) {
    throw py::type_error("the request must be a plovex.Parcel or None");
  }
  Parcel data = request.is_none() ? Parcel() : request.cast<const Parcel&>();
  Parcel reply;
  status_t status;
  {
    py::gil_scoped_release unlocked;
    if (ms < 0) {
      status = self.binder->sendTransaction(transactionCode, data, oneway ? nullptr : &reply,
                                            oneway ? FLAG_ONE_WAY : 0);
    } else {
      CallTimeoutScope scope(ms);
      status = self.binder->sendTransaction(transactionCode, data, oneway ? nullptr : &reply,
                                            oneway ? FLAG_ONE_WAY : 0);
    }
  }
  if (status != OK) {
    raiseStatus(status, "transaction " + std::to_string(transactionCode), statusMessage(reply));
  }
  if (oneway) return py::none();
  return py::cast(std::move(reply));
}

std::string descriptorOf(const BinderRef& self) {
  Parcel reply;
  status_t status;
  {
    py::gil_scoped_release unlocked;
    status = self.binder->sendTransaction(INTERFACE_DESCRIPTOR_CODE, Parcel(), &reply);
  }
  if (status != OK) raiseStatus(status, "descriptor query");
  String16 descriptor = reply.readString16();
  if (reply.errorCheck() != OK) raiseStatus(BAD_PARCEL, "descriptor query: a malformed reply");
  return descriptor.toUtf8();
}

void linkToDeath(const BinderRef& self, const py::object& callback) {
  if (!PyCallable_Check(callback.ptr()))
    throw py::type_error("the death callback must be callable");
  for (const DeathLink& link : deathLinks()) {
    if (link.binder == self.binder && link.callback.equal(callback)) return;  // linked already
  }
  sp<DeathRecipient> recipient = makeShared<PythonDeathRecipient>();
  // Entered before the link is asked for: a death told at once finds it.
  deathLinks().push_back({self.binder, callback, recipient});
  status_t status;
  {
    py::gil_scoped_release unlocked;
    status = self.binder->linkToDeath(recipient);
  }
  if (status != OK) {
    std::vector<DeathLink>& links = deathLinks();
    for (auto it = links.begin(); it != links.end(); ++it) {
      if (it->recipient == recipient) {
        DeathLink dropped = std::move(*it);
        links.erase(it);
        break;
      }
    }
    raiseStatus(status, "link_to_death");
  }
}

void unlinkToDeath(const BinderRef& self, const py::object& callback) {
  std::vector<DeathLink>& links = deathLinks();
  for (auto it = links.begin(); it != links.end(); ++it) {
    if (it->binder == self.binder && it->callback.equal(callback)) {
      DeathLink link = std::move(*it);
      links.erase(it);
      status_t status;
      {
        py::gil_scoped_release unlocked;
        status = link.binder->unlinkToDeath(link.recipient);
      }
      if (status != OK) raiseStatus(status, "unlink_to_death");
      return;
    }
  }
  raiseStatus(NAME_NOT_FOUND, "unlink_to_death: that callback is not linked");
}

// --- the service manager ------------------------------------------------------------------------

struct ManagerRef {
  sp<ServiceManager> manager;
};

py::object defaultManager() {
  sp<ServiceManager> manager;
  {
    py::gil_scoped_release unlocked;
    manager = defaultServiceManager();
  }
  if (manager == nullptr) return py::none();
  return py::cast(ManagerRef{manager});
}

py::object waitFor(const ManagerRef& self, const py::handle& name, int ms) {
  String16 wanted = toString16(name);
  sp<IBinder> binder;
  {
    py::gil_scoped_release unlocked;
    binder = self.manager->waitForService(wanted, ms);
  }
  return fromBinder(binder);
}

// --- serving ------------------------------------------------------------------------------------

status_t releasedCall(status_t (*call)()) {
  py::gil_scoped_release unlocked;
  return call();
}

}  // namespace

py::object statusMessage(const Parcel& reply) {
  if (reply.dataSize() < 4 || reply.dataSize() > 4 + 2 * (MAX_STATUS_MESSAGE + 2)) {
    return py::none();
  }
  reply.setDataPosition(0);
  String16 text = reply.readString16();
  if (reply.errorCheck() != OK || reply.dataAvailable() != 0 || text.size() == 0 ||
      text.size() > MAX_STATUS_MESSAGE) {
    return py::none();
  }
  return fromString16(text);
}

[[noreturn]] void raiseStatus(status_t status, const std::string& what, const py::object& message) {
  py::handle type = status == TIMED_OUT ? g_timeoutError : g_statusError;
  py::object error = type(status, message, py::arg("context") = what);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

String16 toString16(const py::handle& text) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected a str");
  py::object units = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "surrogatepass"));
  if (!units) throw py::error_already_set();
  char* bytes = nullptr;
  Py_ssize_t length = 0;
  PyBytes_AsStringAndSize(units.ptr(), &bytes, &length);
  std::u16string value(static_cast<size_t>(length) / 2, u'\0');
  std::memcpy(value.data(), bytes, value.size() * 2);
  return String16(std::move(value));
}

py::str fromString16(const String16& text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.c_str()),
                            static_cast<Py_ssize_t>(text.size() * 2), "surrogatepass", nullptr);
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

sp<IBinder> toBinder(const py::handle& value) {
  if (value.is_none()) return nullptr;
  if (py::isinstance<BinderRef>(value)) return value.cast<const BinderRef&>().binder;
  if (py::hasattr(value, "binder")) {
    py::object inner = value.attr("binder");
    if (py::isinstance<BinderRef>(inner)) return inner.cast<const BinderRef&>().binder;
  }
  throw py::type_error("expected a plovex.Binder, a LocalObject, a proxy or None");
}

py::object fromBinder(const sp<IBinder>& binder) {
  if (binder == nullptr) return py::none();
  return py::cast(BinderRef{binder});
}

int64_t checkedInt(const py::handle& value, int64_t low, int64_t high, const char* type) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    throw py::type_error(std::string(type) + " must be an int");
  }
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || number < low || number > high) {
    throw py::value_error(py::str("{} out of range for {}").format(value, type));
  }
  return number;
}

}  // namespace plovex::python

PYBIND11_MODULE(_plovex, module) {
  using namespace plovex;
  using namespace plovex::python;
  module.doc() = "The plovex platform library; use the package plovex.";

  py::module_ errors = py::module_::import("plovex.errors");
  g_statusError = py::object(errors.attr("StatusError")).release().ptr();
  g_timeoutError = py::object(errors.attr("TimeoutError")).release().ptr();

  module.def("status_name", [](status_t status) -> py::object {
    const char* name = statusName(status);
    return name != nullptr ? py::str(name) : py::object(py::none());
  });
  for (status_t status : {OK, PERMISSION_DENIED, NAME_NOT_FOUND, WOULD_BLOCK, NO_MEMORY, BAD_VALUE,
                          TOO_LARGE, DEAD_OBJECT, NOT_CONNECTED, UNKNOWN_TRANSACTION, BAD_PARCEL,
                          LIMIT_EXCEEDED, TIMED_OUT, FDS_NOT_ALLOWED, INVALID_OPERATION}) {
    module.attr(status == OK ? "OK" : statusName(status)) = status;
  }
  module.attr("FLAG_ONE_WAY") = FLAG_ONE_WAY;
  module.attr("INTERFACE_DESCRIPTOR_CODE") = INTERFACE_DESCRIPTOR_CODE;

  bindParcel(module);

  // A call's cancellation for plovex.aio: run() makes the calls of `function` on this thread
  // ones that cancel() (from any thread) ends at once.
  py::class_<CallCancel, std::shared_ptr<CallCancel>>(module, "_CallCancel")
      .def(py::init<>())
      .def(
          "cancel", [](CallCancel& self) { self.cancel(); },
          "Ends the calls run() makes that wait now, and those it makes later, at once.")
      .def_property_readonly("cancelled", &CallCancel::cancelled)
      .def(
          "run",
          [](const std::shared_ptr<CallCancel>& self, const py::object& function) {
            CallCancelScope scope(*self);
            return function();
          },
          py::arg("function"), "function(), its calls on this thread cancelled by cancel().");

  py::class_<BinderRef>(module, "Binder")
      .def("transact", &transact, py::arg("code"), py::arg("parcel") = py::none(), py::kw_only(),
           py::arg("oneway") = false, py::arg("timeout") = py::none())
      .def("descriptor", &descriptorOf)
      .def("link_to_death", &linkToDeath, py::arg("callback"))
      .def("unlink_to_death", &unlinkToDeath, py::arg("callback"))
      .def_property_readonly("binder", [](py::object self) { return self; })
      .def_property_readonly(
          "local",
          [](const BinderRef& self) -> py::object {
            auto* bridge = dynamic_cast<Bridge*>(self.binder.get());
            return bridge != nullptr ? bridge->instance() : py::object(py::none());
          },
          "The plovex.LocalObject of this process behind this reference, or None.")
      .def("__eq__",
           [](const BinderRef& self, const py::object& other) {
             return py::isinstance<BinderRef>(other) &&
                    other.cast<const BinderRef&>().binder == self.binder;
           })
      .def("__hash__",
           [](const BinderRef& self) { return std::hash<const void*>()(self.binder.get()); })
      .def("__repr__", [](const BinderRef& self) {
        auto* local = dynamic_cast<LocalObject*>(self.binder.get());
        if (local != nullptr) {
          return "<plovex.Binder local " + local->interfaceDescriptor().toUtf8() + ">";
        }
        ObjectRecord record = self.binder->objectRecord();
        return "<plovex.Binder handle " + std::to_string(record.value) + ">";
      });

  py::class_<BridgeSlot>(module, "_BridgeSlot");
  module.def(
      "local_binder",
      [](const py::object& instance) { return py::cast(BinderRef{bridgeFor(instance)}); },
      "The reference that publishes a plovex.LocalObject.");

  py::class_<ManagerRef>(module, "_Manager")
      .def("list",
           [](const ManagerRef& self) {
             Vector<String16> names;
             {
               py::gil_scoped_release unlocked;
               names = self.manager->listServiceNames();
             }
             py::list out;
             for (const String16& name : names) out.append(fromString16(name));
             return out;
           })
      .def("check",
           [](const ManagerRef& self, const py::handle& name) {
             String16 wanted = toString16(name);
             sp<IBinder> binder;
             {
               py::gil_scoped_release unlocked;
               binder = self.manager->findService(wanted);
             }
             return fromBinder(binder);
           })
      .def("wait",
           [](const ManagerRef& self, const py::handle& name, const py::handle& timeout) {
             int ms = timeoutMs(timeout);
             if (ms < 0) throw py::value_error("wait needs a timeout: seconds, or math.inf");
             return waitFor(self, name, ms);
           })
      .def("get",
           [](const ManagerRef& self, const py::handle& name) {
             py::object binder = waitFor(self, name, processCallTimeout());
             if (binder.is_none()) {
               raiseStatus(NAME_NOT_FOUND,
                           "no service " + toString16(name).toUtf8() + " within the call timeout");
             }
             return binder;
           })
      .def("add",
           [](const ManagerRef& self, const py::handle& name, const py::handle& object) {
             String16 wanted = toString16(name);
             sp<IBinder> binder = toBinder(object);
             if (binder == nullptr) raiseStatus(BAD_VALUE, "add: no object");
             status_t status;
             {
               py::gil_scoped_release unlocked;
               status = self.manager->addService(wanted, binder);
             }
             if (status != OK) raiseStatus(status, "add " + wanted.toUtf8());
           })
      .def("remove",
           [](const ManagerRef& self, const py::handle& name) {
             String16 wanted = toString16(name);
             status_t status;
             {
               py::gil_scoped_release unlocked;
               status = self.manager->removeService(wanted);
             }
             if (status != OK) raiseStatus(status, "remove " + wanted.toUtf8());
           })
      .def("__eq__",
           [](const ManagerRef& self, const py::object& other) {
             return py::isinstance<ManagerRef>(other) &&
                    other.cast<const ManagerRef&>().manager == self.manager;
           })
      .def("__hash__",
           [](const ManagerRef& self) { return std::hash<const void*>()(self.manager.get()); });
  module.def("default_manager", &defaultManager,
             "The manager of this process's connection, connecting when there is none; None "
             "when nothing accepts at manager_socket().");
  module.def(
      "set_manager_socket", [](const std::string& path) { setManagerSocket(path.c_str()); },
      py::arg("path"),
      "Where the next connection goes, in place of $PLOVEX_SOCKET ('' for $PLOVEX_SOCKET); "
      "the environment is not written.");
  module.def("manager_socket", &managerSocket, "Where the next connection of this process goes.");
  module.def(
      "connected_socket",
      []() -> py::object {
        std::string path = connectedManagerSocket();
        return path.empty() ? py::object(py::none()) : py::object(py::str(path));
      },
      "Where the live connection of this process went, or None.");
  module.attr("SYSTEM_SOCKET") = systemManagerSocket();
  module.attr("VERSION") = PLOVEX_VERSION;
  module.def(
      "disconnect",
      [] {
        py::gil_scoped_release unlocked;
        disconnectManager();
      },
      "Drops this process's connection and forgets the names it registered.");

  module.def(
      "in_handler", [] { return handlersRunning > 0; },
      "Whether this thread is running a service's on_transact (its own, or one brought by a "
      "call it makes).");

  module.def("run_serve_loop", [] { return releasedCall(&runServeLoop); });
  module.def("stop_serve_loop", &stopServeLoop);
  module.def("start_thread_pool", [](size_t threads) {
    py::gil_scoped_release unlocked;
    return startThreadPool(threads);
  });
  module.def("join_thread_pool", [] { return releasedCall(&joinThreadPool); });
  module.def("calling_identity", [] {
    CallerIdentity caller = LocalObject::callingIdentity();
    return py::make_tuple(caller.uid, caller.gid, caller.pid);
  });
  module.def("process_call_timeout_ms", &processCallTimeout);
  module.def(
      "death_links", [] { return deathLinks().size(); }, "For tests: links held.");
}
