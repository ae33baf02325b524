// SPDX-License-Identifier: Apache-2.0
// plovex.Parcel: the library's Parcel, with a writer and a reader for every value it knows and
// the interface types' bool, bytes and nullable string on top of them.
//
// Writers return the parcel, so that a reply is one expression:
//   Parcel().write_i32(5).write_s16("five")
// Readers raise plovex.StatusError BAD_VALUE when the value does not fit in
// what is left; as in the library, the error then stays with the parcel (the read position does
// not move, and every later read fails too).
#include <climits>
#include <cstring>
#include <limits>
#include <string>

#include "platform/parcel.h"
#include "platform/text_output.h"
#include "python/glue.h"

namespace plovex::python {

namespace {

// What TextOutput writes, kept as a string (for str(parcel)).
class StringOutput : public TextOutput {
 public:
  // Appends, so that a text printed in several pieces comes out whole and in order.
  void write(const char* text, size_t length) override { text_.append(text, length); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Each writer passes its library status through here, so a refused write becomes a
// plovex.StatusError with that status, never a silent loss. checkRead does the same for reads.
void checkWrite(status_t status) {
  if (status != OK) raiseStatus(status, "cannot write to the parcel");
}

// A failed read leaves the sticky error state: raise for it.
void checkRead(const Parcel& parcel, const char* type) {
  // Called after the library's read, since the value it returned means nothing until the state is
  // known. The state is sticky, so a read after an earlier failure raises as well. `type` is put
  // into the message as it stands: "a binder" gives "cannot read a binder from the parcel".
  if (parcel.errorCheck() != OK) {
    raiseStatus(parcel.errorCheck(), std::string("cannot read ") + type + " from the parcel");
  }
}

// Rounds up to a multiple of 4: 5 gives (5 + 3) & ~3 = 8, while 0 and 8 stay as they are.
constexpr size_t padded(size_t length) { return (length + 3) & ~size_t{3}; }

// The next int32, with the read position left where it is. The caller must have seen that at least
// 4 bytes are available, since nothing is checked here.
int32_t peekInt32(const Parcel& parcel) {
  int32_t value = 0;
  std::memcpy(&value, parcel.data() + parcel.dataPosition(), sizeof value);
  return value;  // little-endian: the only byte order this library runs on
}

// The layout that readBytes expects: 5 bytes become the count 5, the 5 bytes and 3 zeros, 12 bytes
// in all.
void writeBytes(Parcel& parcel, const py::bytes& value) {
  char* bytes = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(value.ptr(), &bytes, &length) != 0) throw py::error_already_set();
  // The count is an int32 on the wire, so a longer value is refused here, before anything has been
  // written.
  if (static_cast<uint64_t>(length) > INT32_MAX) raiseStatus(TOO_LARGE, "bytes too long");
  // The count leaves the padding out; the reader works it out again with padded().
  checkWrite(parcel.writeInt32(static_cast<int32_t>(length)));
  checkWrite(parcel.writeRaw(bytes, static_cast<size_t>(length)));
  static constexpr uint8_t ZEROS[4] = {};
  size_t padding = padded(static_cast<size_t>(length)) - static_cast<size_t>(length);
  if (padding != 0) checkWrite(parcel.writeRaw(ZEROS, padding));
}

// Leaves the parcel failed, as a read that did not fit leaves it, at `position`: the library
// sets that state only from its own reads, so one is made past the end.
void failRead(const Parcel& parcel, size_t position) {
  // With the position at the end there is no room for an int32, so the next read must fail
  // whatever the parcel holds. Its result is of no use, only the state it leaves.
  parcel.setDataPosition(parcel.dataSize());
  parcel.readInt32();
  // Put back last, because the forced failure needed the position at the end.
  parcel.setDataPosition(position);
}

py::bytes readBytes(const Parcel& parcel) {
  // Kept so that a bad count can be undone: by the time it is known to be bad, the read has
  // already moved past it.
  size_t start = parcel.dataPosition();
  int32_t count = parcel.readInt32();
  checkRead(parcel, "bytes");
  // A count of -1 is read as empty bytes, so the caller cannot tell it from a count of 0. The
  // position stays after the count.
  if (count == -1) return py::bytes();
  // The sign is tested first, so a negative count never reaches the cast to size_t, where it would
  // turn huge. The padding must be there too: a count of 5 needs 8 bytes, and fails when only 5
  // are left.
  if (count < 0 || padded(static_cast<size_t>(count)) > parcel.dataAvailable()) {
    failRead(parcel, start);
    raiseStatus(BAD_VALUE, "cannot read bytes from the parcel: count " + std::to_string(count) +
                               " does not fit");
  }
  // Copies the bytes into a Python object, which therefore does not depend on the parcel
  // afterwards.
  py::bytes value(reinterpret_cast<const char*>(parcel.data() + parcel.dataPosition()),
                  static_cast<size_t>(count));
  // Steps over the padding as well, so that the next read starts at the next value.
  parcel.setDataPosition(parcel.dataPosition() + padded(static_cast<size_t>(count)));
  return value;
}

py::object readNullableString16(const Parcel& parcel) {
  // Looks before reading, since readString16 gives the empty string for null and the difference
  // would be lost. With fewer than 4 bytes left, the read below fails and raises.
  if (parcel.dataAvailable() >= 4 && peekInt32(parcel) == -1) {
    parcel.setDataPosition(parcel.dataPosition() + 4);
    return py::none();
  }
  String16 text = parcel.readString16();
  checkRead(parcel, "s16");
  return fromString16(text);
}

}  // namespace

// Registers the class that the rest of the module casts to and from, such as the request and reply
// of on_transact and the result of transact.
void bindParcel(py::module_& module) {
  using Self = Parcel&;
  // The writers hand back the very parcel they were called on, so a chain of writes fills one
  // parcel and not copies of it.
  constexpr auto self = py::return_value_policy::reference_internal;
  py::class_<Parcel>(module, "Parcel")
      .def(py::init<>())
      .def(py::init([](const py::bytes& raw) {
             // Owned here until it is returned, so it is freed if the write raises.
             auto parcel = std::make_unique<Parcel>();
             std::string_view bytes = raw;
             checkWrite(parcel->writeRaw(bytes.data(), bytes.size()));
             return parcel;
           }),
           py::arg("data"), "A parcel holding these bytes, read from the start.")
      // Writers.
      .def(
          "write_i32",
          [](Self p, py::handle v) -> Self {
            // checkedInt runs first, so a value of the wrong type or range raises with the parcel
            // unchanged. It also refuses True and False.
            checkWrite(
                p.writeInt32(static_cast<int32_t>(checkedInt(v, INT32_MIN, INT32_MAX, "i32"))));
            return p;
          },
          self, py::arg("value"), "Appends an int32; ValueError outside -2**31 .. 2**31-1.")
      .def(
          "write_u32",
          [](Self p, py::handle v) -> Self {
            checkWrite(p.writeUint32(static_cast<uint32_t>(checkedInt(v, 0, UINT32_MAX, "u32"))));
            return p;
          },
          self, py::arg("value"), "Appends a uint32; ValueError outside 0 .. 2**32-1.")
      .def(
          "write_i64",
          [](Self p, py::handle v) -> Self {
            // The range is that of int64 itself, so what checkedInt catches here is a Python int
            // too large for 64 bits.
            checkWrite(p.writeInt64(checkedInt(v, INT64_MIN, INT64_MAX, "i64")));
            return p;
          },
          self, py::arg("value"), "Appends an int64 (8 bytes).")
      .def(
          "write_bool",
          [](Self p, bool v) -> Self {
            checkWrite(p.writeInt32(v ? 1 : 0));
            return p;
          },
          self, py::arg("value"), "Appends an int32 0 or 1.")
      .def(
          "write_s16",
          [](Self p, py::handle text) -> Self {
            // None and "" are written differently, and read_nullable_s16 tells them apart;
            // read_s16 does not.
            checkWrite(text.is_none() ? p.writeNullString16() : p.writeString16(toString16(text)));
            return p;
          },
          self, py::arg("text"), "Writes the string, or the null string for None.")
      .def(
          "write_null_s16",
          [](Self p) -> Self {
            checkWrite(p.writeNullString16());
            return p;
          },
          self)
      .def(
          "write_interface_token",
          [](Self p, py::handle descriptor) -> Self {
            checkWrite(p.writeInterfaceToken(toString16(descriptor)));
            return p;
          },
          self, py::arg("descriptor"), "Appends the interface token of a request to `descriptor`.")
      .def(
          "write_binder",
          [](Self p, py::handle binder) -> Self {
            // toBinder raises TypeError for an object that stands for no reference, before
            // anything is appended.
            checkWrite(p.writeStrongBinder(toBinder(binder)));
            return p;
          },
          self, py::arg("binder"),
          "Writes a reference: a Binder, a LocalObject, a typed proxy, or None for null.")
      .def(
          "write_bytes",
          [](Self p, const py::bytes& v) -> Self {
            writeBytes(p, v);
            return p;
          },
          self, py::arg("value"), "int32 count, the bytes, zero padding to a multiple of 4.")
      .def(
          "write_raw",
          [](Self p, const py::bytes& raw) -> Self {
            std::string_view bytes = raw;
            checkWrite(p.writeRaw(bytes.data(), bytes.size()));
            return p;
          },
          self, py::arg("raw"), "Appends the bytes as they are, with no count and no padding.")
      // Readers.
      .def("read_i32",
           [](const Parcel& p) {
             int32_t v = p.readInt32();
             checkRead(p, "i32");
             return v;
           })
      .def("read_u32",
           [](const Parcel& p) {
             uint32_t v = p.readUint32();
             checkRead(p, "u32");
             return v;
           })
      .def("read_i64",
           [](const Parcel& p) {
             int64_t v = p.readInt64();
             checkRead(p, "i64");
             return v;
           })
      .def("read_bool",
           [](const Parcel& p) {
             // Any value but 0 counts as true, not just the 1 that write_bool writes.
             int32_t v = p.readInt32();
             checkRead(p, "bool");
             return v != 0;
           })
      .def(
          "read_s16",
          [](const Parcel& p) {
            String16 text = p.readString16();
            checkRead(p, "s16");
            return fromString16(text);
          },
          "The string; the null string reads as the empty string.")
      .def("read_nullable_s16", &readNullableString16, "The string, or None for the null string.")
      .def(
          "read_binder",
          [](const Parcel& p) {
            // The check comes before the conversion, so None means a null reference that was read,
            // not a read that failed.
            sp<IBinder> binder = p.readStrongBinder();
            checkRead(p, "a binder");
            return fromBinder(binder);
          },
          "The reference whose record starts here: a Binder, or None for null.")
      .def("read_bytes", &readBytes)
      .def(
          "enforce_interface",
          [](const Parcel& p, py::handle descriptor) {
            // No checkRead follows: the outcome is the returned value, which the caller has to
            // look at.
            return p.enforceInterface(toString16(descriptor));
          },
          py::arg("descriptor"), "Reads an interface token; whether it is `descriptor`.")
      // The whole of it.
      .def_property_readonly("data",
                             [](const Parcel& p) {
                               // The whole data from its first byte, wherever the read position
                               // is, as a copy.
                               return py::bytes(reinterpret_cast<const char*>(p.data()),
                                                p.dataSize());
                             })
      .def("__bytes__",
           [](const Parcel& p) {
             return py::bytes(reinterpret_cast<const char*>(p.data()), p.dataSize());
           })
      .def("__len__", &Parcel::dataSize)
      .def_property("position", &Parcel::dataPosition,
                    [](const Parcel& p, size_t position) { p.setDataPosition(position); })
      .def_property_readonly("available", &Parcel::dataAvailable)
      .def_property_readonly("status", &Parcel::errorCheck,
                             "OK, or BAD_VALUE once a read did not fit.")
      .def("clear", &Parcel::clear)
      .def(
          "__str__",
          [](const Parcel& p) {
            StringOutput out;
            p.print(out);
            return out.text();
          },
          "Parcel(N bytes) and its bytes as `plovex call` prints a reply.")
      .def("__repr__", [](const Parcel& p) {
        return "<plovex.Parcel " + std::to_string(p.dataSize()) + " bytes>";
      });
}

}  // namespace plovex::python
