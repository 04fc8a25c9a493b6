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

}  // namespace

void set_diagnostic_sink(DiagnosticSink new_sink) {
    sink() = std::move(new_sink);
}

void print_diagnostic(std::string_view line) {
    if (const DiagnosticSink& s = sink()) {
        s(line);
        return;
    }
    std::cout << line << std::endl;
}

}  // namespace vorlane::tarvik
