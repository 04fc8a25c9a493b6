// SPDX-License-Identifier: Apache-2.0
#pragma once
// Start-up steps of the desktop program that need no window.

#include <optional>
#include <ostream>
#include <string>

class QApplication;

namespace vorlane::app {

// The marker of a worker child: the first argument is "--vorlane-worker=JOB".
inline constexpr const char* worker_marker = "--vorlane-worker=";

std::optional<std::string> worker_job(int argc, char** argv);

// Runs a worker job; returns the exit status. An unknown job is an error (status 2).
int run_worker(const std::string& job, int argc, char** argv);

// The carving signature table of the working directory, which replaces the built-in one.
inline constexpr const char* signatures_file = "signatures.tsv";
// signatures_file when the working directory has one, else "" (the built-in table).
std::string carving_signatures_path();

// Creates the module state of every analysis library and installs the window's carving
// signatures. On failure writes the error to `err` and returns false.
bool initialise_libraries(std::ostream& err);

// The system's look: the "Fusion" style and "Segoe UI" at 10 points as the default font
// (Qt falls back per glyph where the family lacks one, e.g. for Chinese).
void apply_look(QApplication& app);

}  // namespace vorlane::app
