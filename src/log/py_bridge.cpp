// SPDX-License-Identifier: MIT
// Forwarding log records to Python's logging, with each target's logger and level cached.
#include "log/py_bridge.hpp"

#include <Python.h>

#include <string>
#include <unordered_map>

#include "binding/guard.hpp"
#include "error.hpp"
#include "log/log.hpp"

namespace tovrin::py {

namespace {

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Error:
            return 40;
        case log::Level::Warn:
            return 30;
        case log::Level::Info:
            return 20;
        case log::Level::Debug:
            return 10;
        default:
            return 5;
    }
}

// The source path from "src/" on, as the project names its files.
std::string_view short_file(std::string_view file) {
    size_t at = file.rfind("/src/");
    return at == std::string_view::npos ? file : file.substr(at + 1);
}

class PythonBridge final : public log::Sink {
public:
    explicit PythonBridge(PyObject* logging) : logging_(logging) {}

    void log(const log::Record& record) override {
        // Records come only from calls made by Python, on the calling thread, with the lock held.
        std::string target(record.target);
        auto it = cache_.find(target);
        if (it != cache_.end()) {
            if (record.level > it->second.level) return;
            forward(it->second.logger, record);
            return;
        }
        std::string name;
        for (size_t i = 0; i < target.size(); ++i) {
            if (target.compare(i, 2, "::") == 0) {
                name += '.';
                ++i;
            } else {
                name += target[i];
            }
        }
        PyObject* logger = PyObject_CallMethod(logging_, "getLogger", "s", name.c_str());
        if (logger == nullptr) {
            report_error();
            return;
        }
        log::Level level = most_verbose_enabled(logger);
        if (PyErr_Occurred()) {
            report_error();
            Py_DECREF(logger);
            return;
        }
        if (record.level <= level && !forward(logger, record)) {
            Py_DECREF(logger);  // not cached: the next record asks Python again
            return;
        }
        cache_.emplace(std::move(target), Entry{logger, level});
    }

private:
    struct Entry {
        PyObject* logger;  // kept for the life of the process
        log::Level level;
    };

    // The most verbose level, up to debug, that `logger` has enabled now; Off when none is.
    static log::Level most_verbose_enabled(PyObject* logger) {
        for (log::Level l :
             {log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error}) {
            PyObject* r = PyObject_CallMethod(logger, "isEnabledFor", "i", python_level(l));
            if (r == nullptr) return log::Level::Off;
            int yes = PyObject_IsTrue(r);
            Py_DECREF(r);
            if (yes < 0) return log::Level::Off;
            if (yes) return l;
        }
        return log::Level::Off;
    }

    // Hands the record to `logger` when it is enabled for the record's level. Returns false when
    // Python raised; the exception is reported by report_error.
    static bool forward(PyObject* logger, const log::Record& record) {
        int level = python_level(record.level);
        PyObject* enabled = PyObject_CallMethod(logger, "isEnabledFor", "i", level);
        if (enabled == nullptr) return report_error();
        int yes = PyObject_IsTrue(enabled);
        Py_DECREF(enabled);
        if (yes < 0) return report_error();
        if (!yes) return true;
        PyObject* name = PyObject_GetAttrString(logger, "name");
        if (name == nullptr) return report_error();
        std::string_view file = short_file(record.file);
        PyObject* rec = PyObject_CallMethod(
            logger, "makeRecord", "Ois#Is#()O", name, level, file.data(),
            static_cast<Py_ssize_t>(file.size()), record.line, record.message.data(),
            static_cast<Py_ssize_t>(record.message.size()), Py_None);
        Py_DECREF(name);
        if (rec == nullptr) return report_error();
        PyObject* r = PyObject_CallMethod(logger, "handle", "O", rec);
        Py_DECREF(rec);
        if (r == nullptr) return report_error();
        Py_DECREF(r);
        return true;
    }

    // A handler's ordinary error is printed and the search goes on; anything else, such as a
    // KeyboardInterrupt that arrived while Python ran logging's code, is the caller's to see.
    static bool report_error() {
        if (PyErr_ExceptionMatches(PyExc_Exception))
            PyErr_PrintEx(0);
        else
            keep_error_for_caller();
        return false;
    }

    PyObject* logging_;
    std::unordered_map<std::string, Entry> cache_;
};

}  // namespace

void install_log_bridge() {
    PyObject* logging = PyImport_ImportModule("logging");
    if (logging == nullptr) {
        PyErr_Clear();
        throw Panic("the logging bridge needs Python's logging package, which failed to import");
    }
    // The bridge lives until the process ends, like the facade that points to it.
    auto* bridge = new PythonBridge(logging);
    if (!log::set_sink(bridge)) {
        delete bridge;
        Py_DECREF(logging);
        throw Panic("a logger is already installed for this process");
    }
    log::set_max_level(log::Level::Debug);
}

}  // namespace tovrin::py
