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

static int text_grow(Text *text, size_t more);

static inline int text_reserve(Text *text, size_t more) {
    return text->capacity - text->length >= more || text_grow(text, more);
}

static int text_grow(Text *text, size_t more) {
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

static inline int text_append(Text *text, const char *bytes, size_t count) {
    if (!text_reserve(text, count)) return 0;
    memcpy(text->data + text->length, bytes, count);
    text->length += count;
    return 1;
}

static inline int text_byte(Text *text, char byte) {
    if (!text_reserve(text, 1)) return 0;
    text->data[text->length++] = byte;
    return 1;
}

/* What the json module writes for the bytes it escapes with
 * ensure_ascii=False: the quote, the backslash and the control
 * characters; 0 for a byte copied as it is. */
static const char SHORT_ESCAPE[32] = {
    ['\b'] = 'b', ['\t'] = 't', ['\n'] = 'n', ['\f'] = 'f', ['\r'] = 'r',
};

/* 1 for the bytes written as an escape. */
static const unsigned char ESCAPED[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    ['"'] = 1, ['\\'] = 1,
};

static inline int needs_escape(unsigned char c) {
    return ESCAPED[c];
}

static int write_escape(Text *text, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    char escape[6] = {'\\', (char)c, 0, 0, 0, 0};
    size_t length = 2;
    if (c < 0x20 && SHORT_ESCAPE[c] != 0) {
        escape[1] = SHORT_ESCAPE[c];
    } else if (c < 0x20) {
        memcpy(escape + 1, "u00", 3);
        escape[4] = hex[c >> 4];
        escape[5] = hex[c & 0xF];
        length = 6;
    }
    return text_append(text, escape, length);
}

/* Copies runs of plain bytes whole; the UTF-8 of a str without lone
 * surrogates is copied as it is. Returns -1 for a str with lone
 * surrogates (declined by the caller), 0 when out of memory. */
static int write_string(Text *text, PyObject *string) {
    Py_ssize_t size;
    const char *utf8;
    if (PyUnicode_IS_COMPACT_ASCII(string)) {
        /* ASCII text is its own UTF-8: no call, no cache. */
        utf8 = (const char *)PyUnicode_DATA(string);
        size = PyUnicode_GET_LENGTH(string);
    } else {
        utf8 = PyUnicode_AsUTF8AndSize(string, &size);
        if (utf8 == NULL) return -1;
    }
    if (!text_reserve(text, (size_t)size + 2)) return 0;
    text->data[text->length++] = '"';
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < size; i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (!needs_escape(c)) continue;
        if (!text_append(text, utf8 + start, (size_t)(i - start)) || !write_escape(text, c)) return 0;
        start = i + 1;
    }
    if (!text_append(text, utf8 + start, (size_t)(size - start)) || !text_byte(text, '"')) return 0;
    return 1;
}

/* Decimal digits of `value`, written backwards from `end`; returns the
 * first. snprintf would cost more than the rest of an integer's way. */
static char *digits_before(char *end, unsigned long long value) {
    do {
        *--end = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

/* The integers the library keeps exactly, -2**63 .. 2**64-1; any other is
 * declined, for the pure-Python path to refuse with its path. */
static Outcome write_integer(Text *text, PyObject *number) {
    char digits[24];
    char *const end = digits + sizeof digits;
    char *first;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
        if (value == -1 && PyErr_Occurred()) return FAILED;
        /* The magnitude as unsigned, so -2**63 needs no special case. */
        unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
        first = digits_before(end, magnitude);
        if (value < 0) *--first = '-';
    } else if (overflow > 0) {
        unsigned long long big = PyLong_AsUnsignedLongLong(number);
        if (big == (unsigned long long)-1 && PyErr_Occurred()) {
            PyErr_Clear();
            return DECLINED;
        }
        first = digits_before(end, big);
    } else {
        return DECLINED;
    }
    return text_append(text, first, (size_t)(end - first)) ? WRITTEN : FAILED;
}

/* float.__repr__ of a value with few decimals, without the general
 * shortest-digits search: `value` is |v| with 1e-4 <= |v| < 1e15, where
 * repr uses plain notation. Tries k = 0, 1, ... fractional digits: m, the
 * integer nearest to value * 10**k (the fused residual proves it nearest,
 * away from a tie), is the answer when m / 10**k reads back as value.
 * Below 2**50 the values that read back as `value` span less than one
 * unit, so m is the only candidate of its k, and the first k that has one
 * gives repr's digits. Writes nothing and returns 0 when no k serves. */
static int write_short_decimal(Text *text, double value, int negative) {
    static const double POWERS[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                    1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
    for (int k = 0; k < (int)(sizeof POWERS / sizeof POWERS[0]); k++) {
        double scaled = value * POWERS[k];
        if (scaled >= 1125899906842624.0) return 0; /* 2**50 */
        double nearest = nearbyint(scaled);
        if (nearest / POWERS[k] != value) continue;
        if (fabs(fma(value, POWERS[k], -nearest)) >= 0.49) return 0;
        char digits[48];
        char *const end = digits + sizeof digits;
        char *first = digits_before(end, (unsigned long long)nearest);
        if (k == 0) {
            if (!text_append(text, "-", (size_t)negative) ||
                !text_append(text, first, (size_t)(end - first)))
                return -1;
            return text_append(text, ".0", 2) ? 1 : -1;
        }
        while (end - first <= k) *--first = '0';
        char *point = end - k;
        if (!text_append(text, "-", (size_t)negative) ||
            !text_append(text, first, (size_t)(point - first)) || !text_byte(text, '.') ||
            !text_append(text, point, (size_t)k))
            return -1;
        return 1;
    }
    return 0;
}

/* float.__repr__, as the json module writes a float; NaN and infinities
 * are declined. */
static Outcome write_float(Text *text, PyObject *number) {
    double value = PyFloat_AS_DOUBLE(number);
    if (!isfinite(value)) return DECLINED;
    double magnitude = fabs(value);
    if (magnitude >= 1e-4 && magnitude < 1e15) {
        int written = write_short_decimal(text, magnitude, signbit(value) != 0);
        if (written != 0) return written > 0 ? WRITTEN : FAILED;
    }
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
