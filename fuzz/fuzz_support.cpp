// SPDX-License-Identifier: Apache-2.0
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace vorlane::fuzz {

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace vorlane::fuzz
