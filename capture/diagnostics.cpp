// SPDX-License-Identifier: Apache-2.0
// Where the capture library's own printed lines go.

#include <iostream>
#include <utility>

#include "capture/tarvik.h"

namespace vorlane::tarvik {
namespace {

DiagnosticSink& sink() {
    static DiagnosticSink s;
    return s;
}

// The innermost ThreadDiagnosticSink of this thread, if any.
thread_local const DiagnosticSink* thread_sink = nullptr;

}  // namespace

void set_diagnostic_sink(DiagnosticSink new_sink) {
    sink() = std::move(new_sink);
}

ThreadDiagnosticSink::ThreadDiagnosticSink(DiagnosticSink sink)
    : sink_(std::move(sink)), previous_(thread_sink) {
    thread_sink = &sink_;
}

ThreadDiagnosticSink::~ThreadDiagnosticSink() {
    thread_sink = previous_;
}

void print_diagnostic(std::string_view line) {
    if (thread_sink) {
        if (*thread_sink)
            (*thread_sink)(line);
        return;
    }
    if (const DiagnosticSink& s = sink()) {
        s(line);
        return;
    }
    // The one default route of this library's lines.
    std::cout << line << std::endl;
}

}  // namespace vorlane::tarvik
