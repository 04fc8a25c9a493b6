#include "collab/corvane.h"

namespace vorlane::corvane {

void initialise() {}

std::string Offline_IP_query(const OptText& ip) {
    if (!ip) return "Unknown";
    return *ip;
}

}  // namespace vorlane::corvane
