#pragma once
// Shared set-up of the lumeno tests: the module state with the shipped catalogue, and small
// helpers to write logs and configurations.

#include <filesystem>
#include <string>

#include "log_parsing/lumeno.h"
#include "tests/support/test_support.h"

namespace vorlane::testing {

inline std::string shipped_config() {
    return std::string(VORLANE_SOURCE_DIR) + "/config.yaml";
}

// The module state, loaded from the shipped config.yaml (tests do not run in the source tree).
inline const lumeno::ModuleState& lumeno_state() {
    lumeno::initialise(shipped_config());
    return lumeno::state();
}

inline std::string log_fixture(const std::string& name) {
    return fixture("logs/" + name).string();
}

}  // namespace vorlane::testing
