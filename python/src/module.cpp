// module.cpp -- pyx._pyx, the compiled core of the Python module pyx.
//
// Built on pyx.hpp rather than the C header: its Archive and Reader own their
// handles (a Python exception thrown between open and close leaks nothing),
// its error_code overloads never throw, so every failure is mapped here to
// the Python exception it deserves, and open_source carries a std::function,
// the natural holder of a callback into a Python file object.  The C header
// is called through get() where the layer has no word (pyx_locate on raw
// bytes, the verdict of a read).
//
// Every call that may read the source runs with the GIL released.  A Python
// file object is read under a mutex taken before the GIL, never after, so a
// thread holding the GIL never waits for a thread that wants it.
#include <errno.h>
#include <sys/stat.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>
#include <structmember.h>

#include "pyx.h"
#include "pyx.hpp"

namespace py = pybind11;

namespace {

// ---- Exceptions ---------------------------------------------------------------------

struct Exceptions {
    py::object bad_zip;            // pyx.BadZipFile, a zipfile.BadZipFile
    py::object password_required;  // pyx.PasswordRequired, a RuntimeError
    py::object bad_password;       // pyx.BadPassword, a RuntimeError
    // pyx.BadPasswordOrDamaged: both a BadPassword and a BadZipFile, for
    // ZipCrypto data whose check byte passed and whose CRC-32 failed.
    py::object bad_password_or_damaged;
};
Exceptions *exceptions = nullptr;  // made once at import, never freed (as the module)

// A Python file object as a byte source.  reads serialises the calls into it
// (a seek and a read are one step); pending keeps the exception its last
// failed call raised, for the caller that sees PYX_E_READ_FAILED.
struct FileSource {
    py::object file;
    bool has_readinto = false;
    std::mutex reads;
    py::object pending;  // touched only with the GIL held

    std::int64_t read_at(std::uint64_t offset, void *buffer, std::size_t size) {
        std::lock_guard<std::mutex> lock(reads);
        py::gil_scoped_acquire gil;
        try {
            file.attr("seek")(offset);
            std::size_t got = 0;
            while (got < size) {
                std::size_t step;
                if (has_readinto) {
                    // A memoryview over our buffer, released after the call so the
                    // file object cannot keep writing into it.
                    py::object view = py::reinterpret_steal<py::object>(
                        PyMemoryView_FromMemory(static_cast<char *>(buffer) + got,
                                                static_cast<Py_ssize_t>(size - got), PyBUF_WRITE));
                    if (!view) {
                        throw py::error_already_set();
                    }
                    py::object n;
                    try {
                        n = file.attr("readinto")(view);
                    } catch (py::error_already_set &e) {
                        view.attr("release")();
                        // io.RawIOBase's own readinto, for a class that defines only read.
                        if (!e.matches(PyExc_NotImplementedError)) {
                            throw;
                        }
                        has_readinto = false;
                        continue;
                    }
                    view.attr("release")();
                    if (n.is_none()) {
                        throw py::value_error("the file object has no data ready (non-blocking)");
                    }
                    const long long k = n.cast<long long>();
                    if (k < 0 || static_cast<unsigned long long>(k) > size - got) {
                        throw py::value_error("the file object's readinto returned " +
                                              std::to_string(k));
                    }
                    step = static_cast<std::size_t>(k);
                } else {
                    py::object data = file.attr("read")(size - got);
                    if (data.is_none()) {
                        throw py::value_error("the file object has no data ready (non-blocking)");
                    }
                    if (!PyBytes_Check(data.ptr())) {
                        throw py::type_error("the file object's read must return bytes");
                    }
                    step = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
                    if (step > size - got) {
                        throw py::value_error("the file object's read returned too much");
                    }
                    std::memcpy(static_cast<char *>(buffer) + got, PyBytes_AS_STRING(data.ptr()),
                                step);
                }
                if (step == 0) {
                    break;  // the end of the file
                }
                got += step;
            }
            return static_cast<std::int64_t>(got);
        } catch (py::error_already_set &e) {
            pending = e.value();
        } catch (const std::exception &e) {
            pending = py::reinterpret_steal<py::object>(
                PyObject_CallFunction(PyExc_ValueError, "s", e.what()));
        }
        return -1;
    }
};

// What a ZipFile and everything made from it share: the open archive and what
// keeps its bytes alive.  Destroyed with the GIL held (its last holder is a
// Python object); readers hold it, so it outlives every pyx reader.
struct State {
    pyx::Archive archive;
    Py_buffer view{};
    bool has_view = false;
    std::shared_ptr<FileSource> file;
    py::object source;  // the path (str or bytes), the buffer's object, or the file object
    int kind = 0;       // 0 path, 1 memory, 2 file object

    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State() {
        archive.close();
        if (has_view) {
            PyBuffer_Release(&view);
        }
    }
};
using StatePtr = std::shared_ptr<State>;

// A password copied out of a Python object, for use without the GIL; wiped
// when dropped.  Empty (given() false) means the archive's own password.
class Password {
   public:
    Password() = default;
    explicit Password(py::handle pwd) {
        if (pwd.is_none()) {
            return;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(pwd.ptr(), &view, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
        length_ = static_cast<std::size_t>(view.len);
        bytes_.reset(new char[length_ + 1]);
        std::memcpy(bytes_.get(), view.buf, length_);
        PyBuffer_Release(&view);
    }
    Password(const Password &) = delete;
    Password &operator=(const Password &) = delete;
    ~Password() {
        if (bytes_) {
            explicit_bzero(bytes_.get(), length_);
        }
    }
    bool given() const { return bytes_ != nullptr; }
    const char *data() const { return bytes_.get(); }
    std::size_t size() const { return length_; }

   private:
    std::unique_ptr<char[]> bytes_;
    std::size_t length_ = 0;
};

// Opens a reader of the entry at index with password (the archive's when
// none is given); err receives the errno of a failed read of the source.
int openReader(pyx_archive *archive, std::uint64_t index, const Password &password, pyx_reader **r,
               int &err) {
    if (password.given()) {
        err = 0;
        return pyx_reader_open_password(archive, index, 0, password.data(), password.size(), r);
    }
    pyx_error_detail d{};
    const int rc = pyx_reader_open_detail(archive, index, 0, r, &d);
    err = d.system_error;
    return rc;
}

// What an exception tells of the entry it concerns.
struct EntryContext {
    std::uint32_t method = 0;  // the data's method (for WinZip AES, its field's)
    int encryption = PYX_ENCRYPTION_NONE;
};
EntryContext contextOf(const pyx_entry &e) { return {e.encrypted_method, e.encryption}; }

// Sets the exception of class type with pyx's attributes: code, reason (the
// library's words) and entry (the name, None for the archive).
[[noreturn]] void raiseWith(const py::object &type, const std::string &message, int rc,
                            py::handle entry) {
    py::object error = type(message);
    error.attr("code") = rc;
    error.attr("reason") = pyx_strerror(rc);
    error.attr("entry") = entry ? py::reinterpret_borrow<py::object>(entry) : py::none();
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// An entry's name as Python's repr() writes it, as zipfile's messages do.
std::string quoted(py::handle entry) {
    return entry ? py::repr(entry).cast<std::string>() : std::string("(the archive)");
}

// Raises the Python exception for result code rc.  entry names the entry
// (null for the archive); saved_errno is the source's errno, when known.
[[noreturn]] void raise(int rc, State *state, py::handle entry, int saved_errno = 0,
                        EntryContext context = {}) {
    const char *words = pyx_strerror(rc);
    const std::uint32_t method = context.method;
    auto with_entry = [&](const std::string &text) -> std::string {
        if (!entry) {
            return text;
        }
        return py::str(entry).cast<std::string>() + ": " + text;
    };
    switch (rc) {
        case PYX_E_NOT_FOUND:
            throw py::key_error(with_entry(words));
        case PYX_E_INVALID_ARGUMENT:
            throw py::value_error(with_entry(words));
        case PYX_E_NO_MEMORY:
            throw std::bad_alloc();
        case PYX_E_OPEN_FAILED: {
            errno = saved_errno;
            py::object path = py::module_::import("os").attr("fsdecode")(state->source);
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw py::error_already_set();
        }
        case PYX_E_NOT_REGULAR_FILE: {
            // IsADirectoryError for a directory, as open() gives; else EINVAL.
            struct stat st {};
            int code = EINVAL;
            if (state->kind == 0 && PyBytes_Check(state->source.ptr()) &&
                stat(PyBytes_AS_STRING(state->source.ptr()), &st) == 0 && S_ISDIR(st.st_mode)) {
                code = EISDIR;
            }
            py::object path = py::module_::import("os").attr("fsdecode")(state->source);
            PyErr_SetObject(PyExc_OSError, py::make_tuple(code, words, path).ptr());
            throw py::error_already_set();
        }
        case PYX_E_READ_FAILED: {
            if (state->file && state->file->pending) {
                py::object cause = std::move(state->file->pending);
                state->file->pending = py::object();
                if (PyObject_IsInstance(cause.ptr(), PyExc_OSError) == 1) {
                    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())),
                                    cause.ptr());
                    throw py::error_already_set();
                }
                py::object error = py::reinterpret_steal<py::object>(
                    PyObject_CallFunction(PyExc_OSError, "is", EIO,
                                          with_entry(std::string(words) + ": " +
                                                     (py::str(cause).cast<std::string>().empty()
                                                          ? py::repr(cause).cast<std::string>()
                                                          : py::str(cause).cast<std::string>()))
                                              .c_str()));
                PyException_SetCause(error.ptr(), cause.release().ptr());
                PyErr_SetObject(PyExc_OSError, error.ptr());
                throw py::error_already_set();
            }
            const int code = saved_errno != 0 ? saved_errno : EIO;
            PyErr_SetObject(
                PyExc_OSError,
                py::make_tuple(code, with_entry(std::string(words) + ": " + std::strerror(code)))
                    .ptr());
            throw py::error_already_set();
        }
        case PYX_E_UNSUPPORTED_METHOD: {
            const char *name = pyx_method_name(method);
            std::string what = "That compression method is not supported: ";
            what += name != nullptr ? name : "unnamed";
            what += " (method " + std::to_string(method) + ")";
            PyErr_SetString(PyExc_NotImplementedError, with_entry(what).c_str());
            throw py::error_already_set();
        }
        case PYX_E_ENCRYPTED:
            // zipfile's words, and its RuntimeError.
            raiseWith(exceptions->password_required,
                      "File " + quoted(entry) + " is encrypted, password required for extraction",
                      rc, entry);
        case PYX_E_WRONG_PASSWORD:
            raiseWith(exceptions->bad_password, "Bad password for file " + quoted(entry), rc,
                      entry);
        case PYX_E_WRONG_PASSWORD_OR_DAMAGED:
            raiseWith(exceptions->bad_password_or_damaged, with_entry(words), rc, entry);
        case PYX_E_UNSUPPORTED_ENCRYPTION: {
            std::string what = words;
#ifndef PYX_PYTHON_WITH_AES
            if (context.encryption == PYX_ENCRYPTION_WINZIP_AES) {
                what =
                    "the entry is encrypted with WinZip AES, and this build of pyx does not "
                    "decrypt it (the library was built without OpenSSL)";
            }
#endif
            PyErr_SetString(PyExc_NotImplementedError, with_entry(what).c_str());
            throw py::error_already_set();
        }
        default:
            raiseWith(exceptions->bad_zip, with_entry(words), rc, entry);
    }
}

// True for the codes testzip reports as a damaged entry (zipfile's BadZipFile).
bool isDamage(int rc) {
    return rc != PYX_E_NOT_FOUND && rc != PYX_E_INVALID_ARGUMENT && rc != PYX_E_NO_MEMORY &&
           rc != PYX_E_OPEN_FAILED && rc != PYX_E_NOT_REGULAR_FILE && rc != PYX_E_READ_FAILED &&
           rc != PYX_E_UNSUPPORTED_METHOD && rc != PYX_E_ENCRYPTED && rc != PYX_E_WRONG_PASSWORD &&
           rc != PYX_E_UNSUPPORTED_ENCRYPTION;
}

// The C result code and the errno of a failure pyx.hpp reports.
int resultOf(const std::error_code &ec) { return pyx::Error(ec).value(); }
int errnoOf(const std::error_code &ec) {
    return ec.value() > 0 ? ec.default_error_condition().value() : 0;
}
// The errno of a reader's failed read (0 when none is known).
int errnoOf(const pyx_reader *r) {
    pyx_error_detail d{};
    return r != nullptr && pyx_reader_error(r, &d) == PYX_OK ? d.system_error : 0;
}

// A name's bytes as UTF-8 text; bytes that are not UTF-8 become surrogates
// (os.fsdecode's rule), so every name is a str and encodes back to itself.
py::str decodeName(const char *data, std::size_t length) {
    PyObject *text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(length), "surrogateescape");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

py::str utf8Name(const pyx_archive *archive, const pyx_entry &e) {
    char small[256];
    std::size_t length = 0;
    pyx_get_name_utf8(archive, e.index, small, sizeof small, &length);
    if (length < sizeof small) {
        return decodeName(small, length);
    }
    std::string big(length + 1, '\0');
    pyx_get_name_utf8(archive, e.index, big.data(), big.size(), &length);
    return decodeName(big.data(), length);
}

// ---- Entries ------------------------------------------------------------------------

struct Info {
    StatePtr state;
    pyx_entry e{};
    py::object name;  // filename, made on first use

    py::str filename() {
        if (!name) {
            name = utf8Name(state->archive.get(), e);
        }
        return py::reinterpret_borrow<py::str>(name);
    }
    bool zip64() const {
        // A ZIP64 extra field (id 1) holds sizes or the offset that do not fit 32 bits.
        const unsigned char *p = e.extra;
        std::size_t left = e.extra_length;
        while (left >= 4) {
            const unsigned id = p[0] | p[1] << 8, size = p[2] | p[3] << 8;
            if (id == 1) {
                return true;
            }
            if (size + 4u > left) {
                break;
            }
            p += size + 4u;
            left -= size + 4u;
        }
        return false;
    }
    py::tuple date_time() const {
        const unsigned date = e.dos_time >> 16, time = e.dos_time & 0xffffu;
        return py::make_tuple((date >> 9) + 1980, (date >> 5) & 15, date & 31, time >> 11,
                              (time >> 5) & 63, (time & 31) * 2);
    }
};

py::bytes bytesOf(const unsigned char *p, std::size_t n) {
    return py::bytes(reinterpret_cast<const char *>(p), n);
}

// The archive's State as a Python object: what a ZipFile and its ZipInfos
// hold.  A ZipInfo takes a reference to it (a plain increment under the GIL)
// rather than a copy of the shared_ptr (two atomic operations), for a
// million of them.
struct HolderObject {
    PyObject_HEAD alignas(StatePtr) unsigned char state[sizeof(StatePtr)];
};
PyTypeObject *holderType = nullptr;

const StatePtr &heldState(PyObject *holder) {
    return *reinterpret_cast<StatePtr *>(reinterpret_cast<HolderObject *>(holder)->state);
}

void holderDealloc(PyObject *self) {
    reinterpret_cast<StatePtr *>(reinterpret_cast<HolderObject *>(self)->state)->~StatePtr();
    Py_TYPE(self)->tp_free(self);
}

py::object makeHolder(StatePtr state) {
    PyObject *o = holderType->tp_alloc(holderType, 0);
    if (o == nullptr) {
        throw py::error_already_set();
    }
    new (reinterpret_cast<HolderObject *>(o)->state) StatePtr(std::move(state));
    return py::reinterpret_steal<py::object>(o);
}

// ZipInfo is a plain CPython type rather than a pybind11 class: infolist() of a
// million entries makes a million of them, and a pybind11 instance costs
// several times the allocation (its registry) and each field several times a
// member's read.  The numeric fields are members read straight from the
// pyx_entry; the rest are computed on use.
// An entry's facts as the object keeps them: 48 bytes, not pyx_entry's 176,
// and the object 80 bytes in all, for a million objects are a million
// page-faulted blocks.  What a listing seldom reads (the local header's
// offset, the internal attributes, the versions, the time, names, comments
// and extra fields) is fetched from the archive when asked.
struct Facts {
    std::uint64_t index, uncompressed_size, compressed_size;
    std::uint32_t crc32, external_attributes, dos_time;
    std::uint16_t method, flags, unix_mode;  // 16 bits each in the central header
    // encryption: PYX_ENCRYPTION_* in the low four bits, the AES key length
    // in 64-bit units (2, 3, 4) in the high four.
    std::uint8_t kind, utf8, time_kind, encryption;
};

struct InfoObject {
    PyObject_HEAD Facts e;
    PyObject *name;    // filename, made on first use
    PyObject *holder;  // a HolderObject
};
PyTypeObject *infoType = nullptr;

const StatePtr &stateOf(InfoObject *o) { return heldState(o->holder); }

py::object wrapInfo(PyObject *holder, const pyx_entry &e) {
    PyObject *o = infoType->tp_alloc(infoType, 0);
    if (o == nullptr) {
        throw py::error_already_set();
    }
    auto *info = reinterpret_cast<InfoObject *>(o);
    Facts &f = info->e;
    f.index = e.index;
    f.uncompressed_size = e.uncompressed_size;
    f.compressed_size = e.compressed_size;
    f.crc32 = e.crc32;
    f.external_attributes = e.external_attributes;
    f.dos_time = e.dos_time;
    f.method = static_cast<std::uint16_t>(e.method);
    f.flags = static_cast<std::uint16_t>(e.flags);
    f.unix_mode = static_cast<std::uint16_t>(e.unix_mode);
    f.kind = static_cast<std::uint8_t>(e.kind);
    f.utf8 = static_cast<std::uint8_t>(e.utf8);
    f.time_kind = static_cast<std::uint8_t>(e.time_kind);
    f.encryption = static_cast<std::uint8_t>((e.encryption & 15) | (e.aes_key_bits / 64 & 15) << 4);
    Py_INCREF(holder);
    info->holder = holder;
    return py::reinterpret_steal<py::object>(o);
}

bool isInfo(py::handle h) { return Py_TYPE(h.ptr()) == infoType; }

Info unwrapInfo(py::handle h) {
    auto *o = reinterpret_cast<InfoObject *>(h.ptr());
    Info i;
    i.state = stateOf(o);
    pyx_get_entry(i.state->archive.get(), o->e.index, &i.e);
    if (o->name != nullptr) {
        i.name = py::reinterpret_borrow<py::object>(o->name);
    }
    return i;
}

void infoDealloc(PyObject *self) {
    auto *o = reinterpret_cast<InfoObject *>(self);
    Py_XDECREF(o->name);
    Py_DECREF(o->holder);
    Py_TYPE(self)->tp_free(self);
}

// A getter's body, its C++ exceptions turned into the Python error.
template <typename F>
PyObject *guarded(F &&f) {
    try {
        return f().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

InfoObject *asInfo(PyObject *self) { return reinterpret_cast<InfoObject *>(self); }

pyx_entry fullEntry(PyObject *self) {
    pyx_entry e{};
    pyx_get_entry(stateOf(asInfo(self))->archive.get(), asInfo(self)->e.index, &e);
    return e;
}

PyObject *infoFilename(PyObject *self, void *) {
    return guarded([&] {
        InfoObject *o = asInfo(self);
        if (o->name == nullptr) {
            o->name = utf8Name(stateOf(o)->archive.get(), fullEntry(self)).release().ptr();
        }
        return py::reinterpret_borrow<py::object>(o->name);
    });
}
PyObject *infoDateTime(PyObject *self, void *) {
    return guarded([&] {
        Info i;
        i.e.dos_time = asInfo(self)->e.dos_time;
        return py::object(i.date_time());
    });
}
PyObject *infoMethodName(PyObject *self, void *) {
    return guarded([&] {
        const char *n = pyx_method_name(asInfo(self)->e.method);
        return n ? py::object(py::str(n)) : py::object(py::none());
    });
}
PyObject *infoComment(PyObject *self, void *) {
    return guarded([&] {
        const pyx_entry e = fullEntry(self);
        return py::object(bytesOf(e.comment, e.comment_length));
    });
}
PyObject *infoExtra(PyObject *self, void *) {
    return guarded([&] {
        const pyx_entry e = fullEntry(self);
        return py::object(bytesOf(e.extra, e.extra_length));
    });
}
PyObject *infoUnixMode(PyObject *self, void *) {
    const Facts &e = asInfo(self)->e;
    if (e.unix_mode == 0) {
        Py_RETURN_NONE;
    }
    return PyLong_FromUnsignedLong(e.unix_mode);
}
PyObject *infoBool(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject *infoEncrypted(PyObject *self, void *) {
    return infoBool((asInfo(self)->e.encryption & 15) != PYX_ENCRYPTION_NONE);
}
PyObject *infoEncryption(PyObject *self, void *) {
    switch (asInfo(self)->e.encryption & 15) {
        case PYX_ENCRYPTION_ZIPCRYPTO:
            return PyUnicode_FromString("ZipCrypto");
        case PYX_ENCRYPTION_WINZIP_AES:
            return PyUnicode_FromString("WinZip AES");
        case PYX_ENCRYPTION_STRONG:
            return PyUnicode_FromString("PKWARE strong encryption");
        default:
            Py_RETURN_NONE;
    }
}
PyObject *infoAesKeyBits(PyObject *self, void *) {
    const unsigned units = asInfo(self)->e.encryption >> 4;
    if (units == 0) {
        Py_RETURN_NONE;
    }
    return PyLong_FromUnsignedLong(units * 64);
}
PyObject *infoZip64(PyObject *self, void *) {
    Info i;
    i.e = fullEntry(self);
    return infoBool(i.zip64());
}
PyObject *infoUtf8(PyObject *self, void *) { return infoBool(asInfo(self)->e.utf8 != 0); }
PyObject *infoUtc(PyObject *self, void *) {
    return infoBool(asInfo(self)->e.time_kind == PYX_TIME_UTC);
}
PyObject *infoMtime(PyObject *self, void *) {
    const pyx_entry e = fullEntry(self);
    return Py_BuildValue("(LI)", static_cast<long long>(e.mtime), e.mtime_nanoseconds);
}
PyObject *infoHeaderOffset(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(fullEntry(self).local_header_offset);
}
PyObject *infoInternalAttr(PyObject *self, void *) {
    return PyLong_FromUnsignedLong(fullEntry(self).internal_attributes);
}
PyObject *infoCreateSystem(PyObject *self, void *) {
    return PyLong_FromUnsignedLong((fullEntry(self).version_made_by >> 8) & 0xffu);
}
PyObject *infoCreateVersion(PyObject *self, void *) {
    return PyLong_FromUnsignedLong(fullEntry(self).version_made_by & 0xffu);
}
PyObject *infoExtractVersion(PyObject *self, void *) {
    return PyLong_FromUnsignedLong(fullEntry(self).version_needed & 0xffu);
}
PyObject *infoVolume(PyObject *, void *) { return PyLong_FromLong(0); }
PyObject *infoIsDir(PyObject *self, PyObject *) {
    return infoBool(asInfo(self)->e.kind == PYX_KIND_DIRECTORY);
}
PyObject *infoIsSymlink(PyObject *self, PyObject *) {
    return infoBool(asInfo(self)->e.kind == PYX_KIND_SYMLINK);
}

#define PYX_ENTRY_MEMBER(name, type, field)                                                      \
    {                                                                                            \
        const_cast<char *>(name), type,                                                          \
            static_cast<Py_ssize_t>(offsetof(InfoObject, e) + offsetof(Facts, field)), READONLY, \
            nullptr                                                                              \
    }
PyMemberDef infoMembers[] = {PYX_ENTRY_MEMBER("index", T_ULONGLONG, index),
                             PYX_ENTRY_MEMBER("file_size", T_ULONGLONG, uncompressed_size),
                             PYX_ENTRY_MEMBER("compress_size", T_ULONGLONG, compressed_size),
                             PYX_ENTRY_MEMBER("CRC", T_UINT, crc32),
                             PYX_ENTRY_MEMBER("compress_type", T_USHORT, method),
                             PYX_ENTRY_MEMBER("flag_bits", T_USHORT, flags),
                             PYX_ENTRY_MEMBER("external_attr", T_UINT, external_attributes),
                             PYX_ENTRY_MEMBER("_kind", T_UBYTE, kind),
                             {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef infoGetSets[] = {{"filename", infoFilename, nullptr, nullptr, nullptr},
                             {"orig_filename", infoFilename, nullptr, nullptr, nullptr},
                             {"date_time", infoDateTime, nullptr, nullptr, nullptr},
                             {"method_name", infoMethodName, nullptr, nullptr, nullptr},
                             {"comment", infoComment, nullptr, nullptr, nullptr},
                             {"extra", infoExtra, nullptr, nullptr, nullptr},
                             {"unix_mode", infoUnixMode, nullptr, nullptr, nullptr},
                             {"encrypted", infoEncrypted, nullptr, nullptr, nullptr},
                             {"encryption", infoEncryption, nullptr, nullptr, nullptr},
                             {"aes_key_bits", infoAesKeyBits, nullptr, nullptr, nullptr},
                             {"zip64", infoZip64, nullptr, nullptr, nullptr},
                             {"utf8", infoUtf8, nullptr, nullptr, nullptr},
                             {"time_is_utc", infoUtc, nullptr, nullptr, nullptr},
                             {"_mtime", infoMtime, nullptr, nullptr, nullptr},
                             {"header_offset", infoHeaderOffset, nullptr, nullptr, nullptr},
                             {"internal_attr", infoInternalAttr, nullptr, nullptr, nullptr},
                             {"create_system", infoCreateSystem, nullptr, nullptr, nullptr},
                             {"create_version", infoCreateVersion, nullptr, nullptr, nullptr},
                             {"extract_version", infoExtractVersion, nullptr, nullptr, nullptr},
                             {"volume", infoVolume, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef infoMethods[] = {{"is_dir", infoIsDir, METH_NOARGS, nullptr},
                             {"is_symlink", infoIsSymlink, METH_NOARGS, nullptr},
                             {nullptr, nullptr, 0, nullptr}};

// The module's own types: plain C types made ready once at import (a
// ZipInfo keeps 80 bytes of facts: no dictionary, no pybind11 holder).
PyTypeObject holderTypeObject{};
PyTypeObject infoBaseObject{};

PyTypeObject *readyType(PyTypeObject *type, const char *name, Py_ssize_t size, destructor dealloc) {
    Py_SET_REFCNT(reinterpret_cast<PyObject *>(type), 1);  // never freed
    type->tp_name = name;
    type->tp_basicsize = size;
    type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type->tp_dealloc = dealloc;
    if (PyType_Ready(type) < 0) {
        throw py::error_already_set();
    }
    return type;
}

PyTypeObject *makeHolderType() {
    return readyType(&holderTypeObject, "pyx._State", sizeof(HolderObject), holderDealloc);
}

// ZipInfo itself is a class over the C type, made as `class` makes one and
// with no slots of its own, so it keeps the C layout and the package can add
// Python properties to it (a C type is immutable).
PyTypeObject *makeInfoType() {
    infoBaseObject.tp_members = infoMembers;
    infoBaseObject.tp_getset = infoGetSets;
    infoBaseObject.tp_methods = infoMethods;
    PyTypeObject *base =
        readyType(&infoBaseObject, "pyx._ZipInfoFacts", sizeof(InfoObject), infoDealloc);
    py::dict body;
    body["__module__"] = "pyx";
    body["__slots__"] = py::tuple();
    body["__doc__"] = "One entry of the central directory.";
    py::object type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
            "ZipInfo", py::make_tuple(py::handle(reinterpret_cast<PyObject *>(base))), body);
    return reinterpret_cast<PyTypeObject *>(type.release().ptr());
}

// ---- Reading ------------------------------------------------------------------------

constexpr std::uint64_t kPreallocateLimit = std::uint64_t(1) << 28;  // 256 MiB

// Whether an entry's recorded size is worth allocating before its data shows
// it: below 256 MiB, or within Deflate's largest ratio of its compressed size.
// Above, a hostile size grows the buffer only as the data arrives.
bool plausible(std::uint64_t size, std::uint64_t compressed) {
    return size <= kPreallocateLimit || size / 1100 <= compressed;
}

// The same, with the compressed size itself believed only where its bytes
// can lie: before the archive's directory.
bool plausible(std::uint64_t size, std::uint64_t compressed, const pyx_archive *archive) {
    pyx_archive_info info{};
    return plausible(size, compressed) &&
           (size <= kPreallocateLimit || (pyx_get_archive_info(archive, &info) == PYX_OK &&
                                          compressed <= info.directory_offset));
}

// Reads the reader to its end and its verdict into out (which holds `have`
// bytes of room at data): fills the room first, then grows `spill`.
// Returns 0 or a negative code.  Runs without the GIL.
int readToEnd(pyx_reader *r, char *data, std::size_t room, std::size_t &filled,
              std::string &spill) {
    filled = 0;
    while (filled < room) {
        const std::int64_t got = pyx_read(r, data + filled, room - filled);
        if (got < 0) {
            return static_cast<int>(got);
        }
        if (got == 0) {
            return 0;
        }
        filled += static_cast<std::size_t>(got);
    }
    // The room is full: whatever is left (a size that was not believed, or
    // nothing but the verdict) goes to the spill.
    char chunk[65536];
    for (;;) {
        const std::int64_t got = pyx_read(r, chunk, sizeof chunk);
        if (got <= 0) {
            return static_cast<int>(got);
        }
        try {
            spill.append(chunk, static_cast<std::size_t>(got));
        } catch (const std::bad_alloc &) {
            return PYX_E_NO_MEMORY;
        }
    }
}

// Opens a reader of the entry at index and reads it to its end (readToEnd);
// err receives the errno of a failed read of the source.  Without the GIL.
int readEntry(pyx_archive *archive, std::uint64_t index, const Password &password, char *data,
              std::size_t room, std::size_t &filled, std::string &spill, int &err) {
    pyx_reader *r = nullptr;
    int rc = openReader(archive, index, password, &r, err);
    if (rc == PYX_OK) {
        rc = readToEnd(r, data, room, filled, spill);
        err = errnoOf(r);
    }
    pyx_reader_close(r);
    return rc;
}

// A bytes object of size bytes (uninitialised), or null with a Python error.
py::bytes newBytes(std::size_t size) {
    PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (b == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::bytes>(b);
}

// Room for an entry's recorded size, or none when that much cannot be had:
// sizes are recorded, so a forged one may ask for more than any memory, and
// the data then grows the spill only as it arrives.
py::bytes roomFor(std::size_t size) {
    PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (b == nullptr && size > 0 && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return newBytes(0);
    }
    if (b == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::bytes>(b);
}

// The bytes of room plus the spill as one bytes object, room cut to filled.
py::bytes finish(py::bytes room, std::size_t filled, const std::string &spill) {
    if (spill.empty()) {
        if (filled != static_cast<std::size_t>(PyBytes_GET_SIZE(room.ptr()))) {
            PyObject *p = room.release().ptr();
            if (_PyBytes_Resize(&p, static_cast<Py_ssize_t>(filled)) != 0) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::bytes>(p);
        }
        return room;
    }
    py::bytes all = newBytes(filled + spill.size());
    std::memcpy(PyBytes_AS_STRING(all.ptr()), PyBytes_AS_STRING(room.ptr()), filled);
    std::memcpy(PyBytes_AS_STRING(all.ptr()) + filled, spill.data(), spill.size());
    return all;
}

class Reader {
   public:
    Reader(StatePtr state, const Info &info, py::object name)
        : state_(std::move(state)),
          name_(std::move(name)),
          size_(info.e.uncompressed_size),
          compressed_(info.e.compressed_size),
          context_(contextOf(info.e)) {}

    void open(std::uint64_t index, const Password &password) {
        std::error_code ec;
        {
            py::gil_scoped_release nogil;
            reader_ = password.given() ? state_->archive.open_with_password(
                                             index, {password.data(), password.size()}, 0, ec)
                                       : state_->archive.open(index, ec);
        }
        if (ec) {
            raise(resultOf(ec), state_.get(), name_, errnoOf(ec), context_);
        }
    }

    std::size_t readinto(py::buffer target) {
        Py_buffer view;
        if (PyObject_GetBuffer(target.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
        std::int64_t got;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(mutex_);
            got = reader_ ? pyx_read(reader_.get(), view.buf, static_cast<std::size_t>(view.len))
                          : PYX_E_INVALID_ARGUMENT - 1000;
        }
        PyBuffer_Release(&view);
        check(got);
        return static_cast<std::size_t>(got);
    }

    py::bytes read(long long n) {
        const std::uint64_t at = tellLocked();
        const std::uint64_t left = at < size_ ? size_ - at : 0;
        std::size_t want;
        if (n < 0) {
            want = plausible(left, compressed_) ? static_cast<std::size_t>(left) : 0;
        } else {
            want = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t(n)));
        }
        py::bytes room = newBytes(want);
        std::size_t filled = 0;
        std::string spill;
        int rc = 0;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(mutex_);
            if (!reader_) {
                rc = PYX_E_INVALID_ARGUMENT - 1000;
            } else if (n < 0) {
                rc = readToEnd(reader_.get(), PyBytes_AS_STRING(room.ptr()), want, filled, spill);
            } else if (want == 0 && n > 0) {
                // At the recorded end: one read for the verdict (or bytes past it).
                char one[1];
                const std::int64_t got = pyx_read(reader_.get(), one, 1);
                if (got > 0) {
                    spill.assign(one, 1);
                }
                rc = got < 0 ? static_cast<int>(got) : 0;
            } else {
                while (filled < want) {
                    const std::int64_t got = pyx_read(
                        reader_.get(), PyBytes_AS_STRING(room.ptr()) + filled, want - filled);
                    if (got <= 0) {
                        rc = static_cast<int>(got);
                        break;
                    }
                    filled += static_cast<std::size_t>(got);
                }
            }
        }
        check(rc);
        return finish(std::move(room), filled, spill);
    }

    std::uint64_t seek(std::uint64_t offset) {
        int rc;
        std::uint64_t at = 0;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(mutex_);
            rc = reader_ ? pyx_reader_seek(reader_.get(), offset) : PYX_E_INVALID_ARGUMENT - 1000;
            at = pyx_reader_tell(reader_.get());
        }
        check(rc);
        return at;
    }

    std::uint64_t tell() {
        if (!reader_) {
            check(PYX_E_INVALID_ARGUMENT - 1000);
        }
        return tellLocked();
    }

    void close() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(mutex_);
        // The verdict comes from the reads that reach the end, as zipfile's;
        // closing early is no fault.
        std::error_code ignored;
        reader_.close(ignored);
    }
    bool closed() const { return !reader_; }
    std::uint64_t size() const { return size_; }

   private:
    std::uint64_t tellLocked() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(mutex_);
        return pyx_reader_tell(reader_.get());
    }
    void check(long long rc) {
        if (rc == PYX_E_INVALID_ARGUMENT - 1000) {
            throw py::value_error("I/O operation on closed file.");
        }
        if (rc < 0) {
            raise(static_cast<int>(rc), state_.get(), name_, errnoOf(reader_.get()), context_);
        }
    }

    StatePtr state_;
    py::object name_;
    std::uint64_t size_, compressed_;
    EntryContext context_;
    std::mutex mutex_;
    pyx::Reader reader_;
};

// ---- The archive --------------------------------------------------------------------

class Archive {
   public:
    explicit Archive(py::object file) {
        auto state = std::make_shared<State>();
        std::error_code ec;
        py::module_ os = py::module_::import("os");
        if (py::isinstance<py::str>(file) || py::hasattr(file, "__fspath__")) {
            state->kind = 0;
            state->source = os.attr("fsencode")(os.attr("fspath")(file));
            const std::string path = state->source.cast<std::string>();
            if (path.find('\0') != std::string::npos) {
                throw py::value_error("embedded null byte");
            }
            py::gil_scoped_release nogil;
            state->archive = pyx::Archive::open_path(path, ec);
        } else if (PyObject_CheckBuffer(file.ptr())) {
            state->kind = 1;
            state->source = file;
            if (PyObject_GetBuffer(file.ptr(), &state->view, PyBUF_C_CONTIGUOUS) != 0) {
                throw py::error_already_set();
            }
            state->has_view = true;
            py::gil_scoped_release nogil;
            state->archive = pyx::Archive::open_memory(
                state->view.buf, static_cast<std::size_t>(state->view.len), ec);
        } else if (py::hasattr(file, "read") && py::hasattr(file, "seek")) {
            state->kind = 2;
            state->source = file;
            auto source = std::make_shared<FileSource>();
            source->file = file;
            source->has_readinto =
                PyCallable_Check(py::getattr(file, "readinto", py::none()).ptr()) == 1;
            state->file = source;
            // The size: the end's offset, as zipfile finds it.
            file.attr("seek")(0, 2);
            const std::uint64_t size = file.attr("tell")().cast<std::uint64_t>();
            py::gil_scoped_release nogil;
            state->archive = pyx::Archive::open_source(
                [source](std::uint64_t offset, void *buffer, std::size_t n) {
                    return source->read_at(offset, buffer, n);
                },
                size, ec);
        } else {
            throw py::type_error(
                "pyx.ZipFile needs a path, a bytes-like object or a binary file object with "
                "read and seek, not " +
                std::string(Py_TYPE(file.ptr())->tp_name));
        }
        if (ec) {
            raise(resultOf(ec), state.get(), py::handle(), errnoOf(ec));
        }
        holder_ = makeHolder(std::move(state));
    }

    const StatePtr &state() const { return heldState(holder()); }
    // The holder of the state, for the ZipInfos made from it.
    PyObject *holder() const {
        if (!holder_) {
            throw py::value_error("Attempt to use ZIP archive that was already closed");
        }
        return holder_.ptr();
    }
    py::object wrap(const pyx_entry &e) const { return wrapInfo(holder(), e); }
    void close() { holder_ = py::object(); }
    bool closed() const { return !holder_; }
    std::uint64_t size() const { return state()->archive.size(); }

    py::bytes comment() const {
        const pyx_archive_info i = state()->archive.info();
        return bytesOf(i.comment, i.comment_length);
    }
    bool zip64() const { return state()->archive.zip64(); }
    py::object source() const { return state()->source; }
    int kind() const { return state()->kind; }

    Info info(std::uint64_t index) const {
        Info i;
        i.state = state();
        if (pyx_get_entry(i.state->archive.get(), index, &i.e) != PYX_OK) {
            throw py::index_error("entry index out of range");
        }
        return i;
    }

    py::list infolist() const {
        // The GIL is held throughout: no other thread can close() meanwhile.
        PyObject *h = holder();
        pyx_archive *archive = heldState(h)->archive.get();
        const std::uint64_t n = pyx_entry_count(archive);
        py::list out(static_cast<std::size_t>(n));
        pyx_entry e{};
        for (std::uint64_t k = 0; k < n; ++k) {
            pyx_get_entry(archive, k, &e);
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), wrapInfo(h, e).release().ptr());
        }
        return out;
    }

    py::list namelist() const {
        const StatePtr s = state();  // held: another thread may close()
        const std::uint64_t n = s->archive.size();
        py::list out(static_cast<std::size_t>(n));
        pyx_entry e{};
        for (std::uint64_t k = 0; k < n; ++k) {
            pyx_get_entry(s->archive.get(), k, &e);
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k),
                            utf8Name(s->archive.get(), e).release().ptr());
        }
        return out;
    }

    // The entry of a name (str) or a ZipInfo; KeyError as zipfile's.
    Info lookup(py::handle name_or_info) {
        if (isInfo(name_or_info)) {
            Info given = unwrapInfo(name_or_info);
            if (given.state == state()) {
                return given;
            }
            return lookup(given.filename());
        }
        if (!py::isinstance<py::str>(name_or_info)) {
            throw py::type_error("an entry is named by a str or a ZipInfo");
        }
        py::str name = py::reinterpret_borrow<py::str>(name_or_info);
        const StatePtr s = state();  // held: another thread may close()
        Py_ssize_t length = 0;
        PyObject *encoded = PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogateescape");
        if (encoded == nullptr) {
            throw py::error_already_set();
        }
        py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
        const char *data = PyBytes_AS_STRING(bytes.ptr());
        length = PyBytes_GET_SIZE(bytes.ptr());
        std::uint64_t index = 0;
        if (pyx_locate(s->archive.get(), data, static_cast<std::size_t>(length), 0, &index) ==
            PYX_OK) {
            Info i = info(index);
            // The stored bytes are the name's text only when the library
            // reads them unchanged (flagged UTF-8, or ASCII without a Unicode
            // Path field that differs).
            if (i.e.name_utf8_as_stored) {
                return i;
            }
        }
        // Names read as code page 437 or from a Unicode Path field: by the text.
        if (!by_text_) {
            py::dict table;
            pyx_entry e{};
            for (std::uint64_t k = 0, n = s->archive.size(); k < n; ++k) {
                pyx_get_entry(s->archive.get(), k, &e);
                py::str text = utf8Name(s->archive.get(), e);
                if (!table.contains(text)) {
                    table[text] = k;
                }
            }
            by_text_ = std::move(table);
        }
        py::dict table = py::reinterpret_borrow<py::dict>(by_text_);
        if (table.contains(name)) {
            return info(table[name].cast<std::uint64_t>());
        }
        throw py::key_error("There is no item named " + py::repr(name).cast<std::string>() +
                            " in the archive");
    }

    // pwd: bytes, or None for the archive's password (set_password).
    std::unique_ptr<Reader> open(py::handle name_or_info, py::handle pwd) {
        Info i = lookup(name_or_info);
        const Password password(pwd);
        auto r = std::make_unique<Reader>(state(), i, i.filename());
        r->open(i.e.index, password);
        return r;
    }

    py::bytes read(py::handle name_or_info, py::handle pwd) {
        Info i = lookup(name_or_info);
        const Password password(pwd);
        return readOne(i, password);
    }

    // The password for every encrypted entry (None removes it); the
    // library keeps its own copy, wiped when replaced.
    void set_password(py::handle pwd) {
        const Password password(pwd);
        std::error_code ec;
        state()->archive.set_password(
            password.given() ? std::optional<std::string_view>({password.data(), password.size()})
                             : std::nullopt,
            ec);
        if (ec) {
            raise(resultOf(ec), state().get(), py::handle());
        }
    }

    // Reads the entries on up to `threads` threads of pyx's own; the results in
    // the order asked.
    py::list read_many(py::iterable names, int threads, py::handle pwd) {
        const Password password(pwd);
        std::vector<Info> infos;
        for (py::handle n : names) {
            infos.push_back(lookup(n));
        }
        const std::size_t count = infos.size();
        std::vector<py::bytes> rooms(count);
        std::vector<char *> data(count);
        std::vector<std::size_t> room(count), filled(count);
        std::vector<std::string> spills(count);
        std::vector<int> codes(count), errs(count);
        for (std::size_t k = 0; k < count; ++k) {
            const pyx_entry &e = infos[k].e;
            room[k] = plausible(e.uncompressed_size, e.compressed_size, state()->archive.get())
                          ? static_cast<std::size_t>(e.uncompressed_size)
                          : 0;
            rooms[k] = roomFor(room[k]);
            room[k] = static_cast<std::size_t>(PyBytes_GET_SIZE(rooms[k].ptr()));
            data[k] = PyBytes_AS_STRING(rooms[k].ptr());
        }
        if (threads <= 0) {
            threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        }
        const std::size_t crew = std::min<std::size_t>(static_cast<std::size_t>(threads), count);
        const StatePtr held = state();  // another thread may close() meanwhile
        pyx_archive *archive = held->archive.get();
        // The largest entries first, so that no thread starts a long one
        // when the others are done.
        std::vector<std::size_t> order(count);
        for (std::size_t k = 0; k < count; ++k) {
            order[k] = k;
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return infos[a].e.compressed_size > infos[b].e.compressed_size;
        });
        {
            py::gil_scoped_release nogil;
            std::atomic<std::size_t> next{0};
            auto work = [&] {
                for (std::size_t n; (n = next.fetch_add(1)) < count;) {
                    const std::size_t k = order[n];
                    codes[k] = readEntry(archive, infos[k].e.index, password, data[k], room[k],
                                         filled[k], spills[k], errs[k]);
                }
            };
            std::vector<std::thread> crewThreads;
            for (std::size_t t = 1; t < crew; ++t) {
                try {
                    crewThreads.emplace_back(work);
                } catch (const std::system_error &) {
                    break;  // fewer threads than asked: the others take the work
                }
            }
            work();
            for (std::thread &t : crewThreads) {
                t.join();
            }
        }
        py::list out(count);
        for (std::size_t k = 0; k < count; ++k) {
            if (codes[k] < 0) {
                raise(codes[k], held.get(), infos[k].filename(), errs[k], contextOf(infos[k].e));
            }
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k),
                            finish(std::move(rooms[k]), filled[k], spills[k]).release().ptr());
        }
        return out;
    }

    // The name of the first damaged entry, or None; other failures raise, as
    // zipfile's testzip.
    py::object testzip(py::handle pwd) {
        const Password password(pwd);
        const StatePtr s = state();  // held: another thread may close()
        pyx_archive *archive = s->archive.get();
        const std::uint64_t n = s->archive.size();
        std::uint64_t k = 0;
        int rc = 0, err = 0;
        {
            py::gil_scoped_release nogil;
            std::unique_ptr<char[]> buffer(new char[1 << 18]);
            for (; k < n; ++k) {
                pyx_reader *r = nullptr;
                rc = openReader(archive, k, password, &r, err);
                while (rc == PYX_OK) {
                    const std::int64_t got = pyx_read(r, buffer.get(), 1 << 18);
                    if (got <= 0) {
                        rc = static_cast<int>(got);
                        err = errnoOf(r);
                        break;
                    }
                }
                pyx_reader_close(r);
                if (rc < 0) {
                    break;
                }
            }
        }
        if (k == n) {
            return py::none();
        }
        Info i = info(k);
        if (isDamage(rc)) {
            return i.filename();
        }
        raise(rc, s.get(), i.filename(), err, contextOf(i.e));
    }

   private:
    py::bytes readOne(Info &i, const Password &password) {
        const StatePtr s = state();  // held: another thread may close()
        const std::size_t room =
            plausible(i.e.uncompressed_size, i.e.compressed_size, s->archive.get())
                ? static_cast<std::size_t>(i.e.uncompressed_size)
                : 0;
        py::bytes out = roomFor(room);
        const std::size_t had = static_cast<std::size_t>(PyBytes_GET_SIZE(out.ptr()));
        std::size_t filled = 0;
        std::string spill;
        int rc, err = 0;
        {
            py::gil_scoped_release nogil;
            rc = readEntry(s->archive.get(), i.e.index, password, PyBytes_AS_STRING(out.ptr()), had,
                           filled, spill, err);
        }
        if (rc < 0) {
            raise(rc, s.get(), i.filename(), err, contextOf(i.e));
        }
        return finish(std::move(out), filled, spill);
    }

    py::object holder_;   // a HolderObject; none once closed
    py::object by_text_;  // text name -> index, built on the first name not found by bytes
};

// Walks the entries one at a time: for info in zf.
struct EntryIterator {
    py::object holder;
    std::uint64_t next = 0;

    py::object advance() {
        const StatePtr &state = heldState(holder.ptr());
        if (next >= state->archive.size()) {
            throw py::stop_iteration();
        }
        pyx_entry e{};
        pyx_get_entry(state->archive.get(), next++, &e);
        return wrapInfo(holder.ptr(), e);
    }
};

}  // namespace

PYBIND11_MODULE(_pyx, m) {
    m.doc() = "The compiled core of pyx; use the pyx package.";
    py::module_ zipfile = py::module_::import("zipfile");
    exceptions = new Exceptions();
    exceptions->bad_zip = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "pyx.BadZipFile",
        "A damaged archive or entry.  code is pyx's result code, reason its words, entry the "
        "entry's name (None for the archive).",
        zipfile.attr("BadZipFile").ptr(), nullptr));
    exceptions->password_required = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "pyx.PasswordRequired",
        "The entry is encrypted and no password was given (zipfile's RuntimeError).",
        PyExc_RuntimeError, nullptr));
    exceptions->bad_password = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "pyx.BadPassword",
        "The password is wrong: the entry's check byte (ZipCrypto) or verifier (WinZip AES) "
        "refuses it (zipfile's RuntimeError).",
        PyExc_RuntimeError, nullptr));
    py::tuple both = py::make_tuple(exceptions->bad_password, exceptions->bad_zip);
    exceptions->bad_password_or_damaged =
        py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
            "pyx.BadPasswordOrDamaged",
            "ZipCrypto data whose check byte took the password fails its CRC-32 or its method's "
            "checks: the check byte lets one wrong password in 256 through, so the password is "
            "wrong or the data is damaged.  Both a BadPassword and a BadZipFile.",
            both.ptr(), nullptr));
    for (const py::object *type :
         {&exceptions->bad_zip, &exceptions->password_required, &exceptions->bad_password,
          &exceptions->bad_password_or_damaged}) {
        if (!*type) {
            throw py::error_already_set();
        }
    }
    m.attr("BadZipFile") = exceptions->bad_zip;
    m.attr("PasswordRequired") = exceptions->password_required;
    m.attr("BadPassword") = exceptions->bad_password;
    m.attr("BadPasswordOrDamaged") = exceptions->bad_password_or_damaged;
    m.attr("version") = PYX_VERSION_STRING;
    m.attr("_KIND_SPECIAL") = PYX_KIND_SPECIAL;

    holderType = makeHolderType();
    infoType = makeInfoType();
    m.attr("ZipInfo") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(infoType));

    py::class_<Reader>(m, "_Reader")
        .def("readinto", &Reader::readinto)
        .def("read", &Reader::read, py::arg("n") = -1)
        .def("seek", &Reader::seek)
        .def("tell", &Reader::tell)
        .def("close", &Reader::close)
        .def_property_readonly("closed", &Reader::closed)
        .def_property_readonly("size", &Reader::size);

    py::class_<EntryIterator>(m, "_EntryIterator")
        .def("__iter__", [](EntryIterator &it) -> EntryIterator & { return it; })
        .def("__next__", &EntryIterator::advance);

    py::class_<Archive>(m, "_Archive", py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("file"))
        .def("close", &Archive::close)
        .def_property_readonly("closed", &Archive::closed)
        .def("__len__", &Archive::size)
        .def("__iter__",
             [](const Archive &a) {
                 return EntryIterator{py::reinterpret_borrow<py::object>(a.holder()), 0};
             })
        .def_property_readonly("comment", &Archive::comment)
        .def_property_readonly("zip64", &Archive::zip64)
        .def_property_readonly("_source", &Archive::source)
        .def_property_readonly("_source_kind", &Archive::kind)
        .def("infolist", &Archive::infolist)
        .def("namelist", &Archive::namelist)
        .def(
            "getinfo", [](Archive &a, py::handle name) { return a.wrap(a.lookup(name).e); },
            py::arg("name"))
        .def("_entry", [](const Archive &a, std::uint64_t k) { return a.wrap(a.info(k).e); })
        .def("_open", &Archive::open)
        .def("_read", &Archive::read)
        .def("_read_many", &Archive::read_many)
        .def("_set_password", &Archive::set_password)
        .def("_testzip", &Archive::testzip);
}
