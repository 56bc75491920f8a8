/*
 * tervin._speedups: the event fast path of the Python package.
 *
 * `encode(value)` writes a value made only of the exact built-in types
 * (dict with str keys, list, tuple, str, int, float, bool, None) as the
 * compact UTF-8 JSON text that the package's pure-Python serializer makes
 * of it, and `spool(address, value)` hands that text straight to the
 * library's tervin_event at `address`, without the interpreter lock.
 *
 * Everything else is declined, not converted: both return None, and the
 * package takes its pure-Python path for the whole value. That covers
 * every conversion (enums, dates, subclasses, `default=`) and every fault
 * (NaN, integers the library would round, nesting past 127 levels, and so
 * self-containing containers, strings with lone surrogates), so the two
 * paths cannot differ in what they convert or how they fail; a
 * differential test holds the accepted values to the same bytes.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

enum { MAX_DEPTH = 127, INLINE_CAPACITY = 1024 };

/* The text being written: an inline buffer first, the heap past it. */
typedef struct {
    char *data;
    size_t length;
    size_t capacity;
    int out_of_memory;
    char inline_bytes[INLINE_CAPACITY];
} Text;

typedef enum { WRITTEN, DECLINED, FAILED } Outcome;

static void text_init(Text *text) {
    text->data = text->inline_bytes;
    text->length = 0;
    text->capacity = INLINE_CAPACITY;
    text->out_of_memory = 0;
}

static void text_release(Text *text) {
    if (text->data != text->inline_bytes) PyMem_Free(text->data);
}

static int text_reserve(Text *text, size_t more) {
    if (text->capacity - text->length >= more) return 1;
    size_t capacity = text->capacity * 2;
    while (capacity - text->length < more) capacity *= 2;
    char *grown;
    if (text->data == text->inline_bytes) {
        grown = PyMem_Malloc(capacity);
        if (grown != NULL) memcpy(grown, text->data, text->length);
    } else {
        grown = PyMem_Realloc(text->data, capacity);
    }
    if (grown == NULL) {
        text->out_of_memory = 1;
        return 0;
    }
    text->data = grown;
    text->capacity = capacity;
    return 1;
}

static int text_append(Text *text, const char *bytes, size_t count) {
    if (!text_reserve(text, count)) return 0;
    memcpy(text->data + text->length, bytes, count);
    text->length += count;
    return 1;
}

static int text_byte(Text *text, char byte) {
    if (!text_reserve(text, 1)) return 0;
    text->data[text->length++] = byte;
    return 1;
}

static size_t escape_length(unsigned char c) {
    switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return 6;
    }
}

/* Escapes exactly what the json module escapes with ensure_ascii=False:
 * the quote, the backslash and the control characters; every other byte of
 * the UTF-8 text is copied as it is. */
static int write_string(Text *text, PyObject *string) {
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(string, &size);
    if (utf8 == NULL) return -1; /* lone surrogates: declined by the caller */
    size_t needed = (size_t)size + 2;
    for (Py_ssize_t i = 0; i < size; i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c < 0x20 || c == '"' || c == '\\') needed += escape_length(c) - 1;
    }
    if (!text_reserve(text, needed)) return 0;
    static const char hex[] = "0123456789abcdef";
    char *out = text->data + text->length;
    *out++ = '"';
    for (Py_ssize_t i = 0; i < size; i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = (char)c;
            continue;
        }
        *out++ = '\\';
        switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        default:
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
        }
    }
    *out++ = '"';
    text->length = (size_t)(out - text->data);
    return 1;
}

/* The integers the library keeps exactly, -2**63 .. 2**64-1; any other is
 * declined, for the pure-Python path to refuse with its path. */
static Outcome write_integer(Text *text, PyObject *number) {
    char digits[24];
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    int count;
    if (overflow == 0) {
        if (value == -1 && PyErr_Occurred()) return FAILED;
        count = snprintf(digits, sizeof digits, "%lld", value);
    } else if (overflow > 0) {
        unsigned long long big = PyLong_AsUnsignedLongLong(number);
        if (big == (unsigned long long)-1 && PyErr_Occurred()) {
            PyErr_Clear();
            return DECLINED;
        }
        count = snprintf(digits, sizeof digits, "%llu", big);
    } else {
        return DECLINED;
    }
    return text_append(text, digits, (size_t)count) ? WRITTEN : FAILED;
}

/* float.__repr__, as the json module writes a float; NaN and infinities
 * are declined. */
static Outcome write_float(Text *text, PyObject *number) {
    double value = PyFloat_AS_DOUBLE(number);
    if (!isfinite(value)) return DECLINED;
    char *repr = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, NULL);
    if (repr == NULL) return FAILED;
    int appended = text_append(text, repr, strlen(repr));
    PyMem_Free(repr);
    return appended ? WRITTEN : FAILED;
}

static Outcome write_value(Text *text, PyObject *value, int depth);

static Outcome write_items(Text *text, PyObject *const *items, Py_ssize_t count, int depth) {
    if (!text_byte(text, '[')) return FAILED;
    for (Py_ssize_t i = 0; i < count; i++) {
        if (i > 0 && !text_byte(text, ',')) return FAILED;
        Outcome outcome = write_value(text, items[i], depth);
        if (outcome != WRITTEN) return outcome;
    }
    return text_byte(text, ']') ? WRITTEN : FAILED;
}

static Outcome write_dict(Text *text, PyObject *dict, int depth) {
    if (!text_byte(text, '{')) return FAILED;
    Py_ssize_t position = 0;
    PyObject *key;
    PyObject *item;
    int first = 1;
    while (PyDict_Next(dict, &position, &key, &item)) {
        if (!PyUnicode_CheckExact(key)) return DECLINED;
        if (!first && !text_byte(text, ',')) return FAILED;
        first = 0;
        int written = write_string(text, key);
        if (written < 0) {
            PyErr_Clear();
            return DECLINED;
        }
        if (written == 0 || !text_byte(text, ':')) return FAILED;
        Outcome outcome = write_value(text, item, depth);
        if (outcome != WRITTEN) return outcome;
    }
    return text_byte(text, '}') ? WRITTEN : FAILED;
}

static Outcome write_value(Text *text, PyObject *value, int depth) {
    if (PyUnicode_CheckExact(value)) {
        int written = write_string(text, value);
        if (written < 0) {
            PyErr_Clear();
            return DECLINED;
        }
        return written ? WRITTEN : FAILED;
    }
    if (PyDict_CheckExact(value) || PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        /* Past the library's limit, and so also a container in itself. */
        if (depth == MAX_DEPTH) return DECLINED;
        if (PyDict_CheckExact(value)) return write_dict(text, value, depth + 1);
        if (PyList_CheckExact(value)) {
            /* A list may change size while read only through code that
             * this walk never runs, so its item array stays valid. */
            return write_items(text, PySequence_Fast_ITEMS(value), PyList_GET_SIZE(value), depth + 1);
        }
        return write_items(text, PySequence_Fast_ITEMS(value), PyTuple_GET_SIZE(value), depth + 1);
    }
    if (PyLong_CheckExact(value)) return write_integer(text, value);
    if (PyFloat_CheckExact(value)) return write_float(text, value);
    if (value == Py_True) return text_append(text, "true", 4) ? WRITTEN : FAILED;
    if (value == Py_False) return text_append(text, "false", 5) ? WRITTEN : FAILED;
    if (value == Py_None) return text_append(text, "null", 4) ? WRITTEN : FAILED;
    return DECLINED;
}

/* WRITTEN with the text in `text`, DECLINED (None for the caller), or
 * FAILED with a Python exception set. */
static Outcome encode_into(Text *text, PyObject *value) {
    text_init(text);
    Outcome outcome = write_value(text, value, 0);
    if (outcome == FAILED && text->out_of_memory) PyErr_NoMemory();
    return outcome;
}

static PyObject *speedups_encode(PyObject *module, PyObject *value) {
    (void)module;
    Text text;
    Outcome outcome = encode_into(&text, value);
    PyObject *result = NULL;
    if (outcome == WRITTEN) {
        result = PyBytes_FromStringAndSize(text.data, (Py_ssize_t)text.length);
    } else if (outcome == DECLINED) {
        result = Py_NewRef(Py_None);
    }
    text_release(&text);
    return result;
}

typedef int32_t (*EventFunction)(const char *event_json, size_t event_len, int32_t *out_status);

/* spool(address, value): the return code of tervin_event at `address` for
 * the encoded value, or None when the value is declined. */
static PyObject *speedups_spool(PyObject *module, PyObject *const *arguments, Py_ssize_t count) {
    (void)module;
    if (count != 2) {
        PyErr_SetString(PyExc_TypeError, "spool(address, value) takes two arguments");
        return NULL;
    }
    EventFunction event = (EventFunction)PyLong_AsVoidPtr(arguments[0]);
    if (event == NULL) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "no tervin_event address");
        return NULL;
    }
    Text text;
    Outcome outcome = encode_into(&text, arguments[1]);
    if (outcome != WRITTEN) {
        text_release(&text);
        return outcome == DECLINED ? Py_NewRef(Py_None) : NULL;
    }
    int32_t status = -1;
    int32_t code;
    /* The library opens, writes and closes a file: other threads run meanwhile. */
    Py_BEGIN_ALLOW_THREADS
    code = event(text.data, text.length, &status);
    Py_END_ALLOW_THREADS
    text_release(&text);
    return PyLong_FromLong(code);
}

static PyMethodDef speedups_methods[] = {
    {"encode", speedups_encode, METH_O,
     "encode(value) -> bytes or None: the event text of a value of exact built-in types."},
    {"spool", (PyCFunction)(void (*)(void))speedups_spool, METH_FASTCALL,
     "spool(address, value) -> int or None: tervin_event at address for encode(value)."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef speedups_module = {
    PyModuleDef_HEAD_INIT, "tervin._speedups",
    "The compiled fast path of tervin.event; declines what it does not convert.", -1,
    speedups_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__speedups(void) {
    return PyModule_Create(&speedups_module);
}
