#pragma once
// corvane: offline IP geolocation. Turns an address into a label that carries the address and
// its location, without network access.

#include <string>

#include "model/stats.h"

namespace vorlane::corvane {

// Opens the process-wide database (VORLANE_GEOIP_DB, else the default database) once.
// Throws ConfigError when it cannot be used. Calling it again does nothing.
[[gnu::visibility("default")]] void initialise();

// The label of an address: the same address always gives the same text.
[[gnu::visibility("default")]] std::string Offline_IP_query(const OptText& ip);

}  // namespace vorlane::corvane
