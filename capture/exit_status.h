// SPDX-License-Identifier: Apache-2.0
#pragma once
// Exit statuses of the dissector as messages say them.

#include <string>

namespace vorlane::tarvik {

// "exit status 2"; a status of 128 + N from a child that a signal ended (Process::wait) reads
// "killed by signal 9 (SIGKILL)", since a bare 137 tells a reader nothing.
[[gnu::visibility("default")]] std::string describe_exit_status(int status);

}  // namespace vorlane::tarvik
