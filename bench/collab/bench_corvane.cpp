// SPDX-License-Identifier: Apache-2.0
// Geolocation throughput: lookups per second on one core, through Offline_IP_query and the
// database initialise() finds (VORLANE_GEOIP_DB, else the default database).
// The mix: public IPv4 (70%), private and loopback IPv4 (10%), public IPv6 (15%), IPv4-mapped
// IPv6 and text that is not an address (5%).

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collab/corvane.h"

namespace {

std::vector<std::string> address_mix(std::size_t n) {
    std::mt19937 rng(7);
    auto octet = [&] { return std::to_string(1 + rng() % 223); };
    auto hex4 = [&] {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(rng() % 0x10000));
        return std::string(buf);
    };
    std::vector<std::string> out;
    while (out.size() < n) {
        const unsigned r = rng() % 100;
        if (r < 70) {
            out.push_back(octet() + "." + octet() + "." + octet() + "." + octet());
        } else if (r < 80) {
            out.push_back(r % 2 ? "192.168." + octet() + "." + octet() : "10.0.0." + octet());
        } else if (r < 95) {
            static const char* prefixes[] = {"2001:4860", "2400:cb00", "2a03:2880",
                                             "240e:3b7",  "2604:a880", "2a01:4f8"};
            out.push_back(std::string(prefixes[rng() % 6]) + ":" + hex4() + "::" + hex4());
        } else if (r < 98) {
            out.push_back("::ffff:" + octet() + "." + octet() + "." + octet() + "." + octet());
        } else {
            out.push_back(r % 2 ? "-" : "unknown-host.example");
        }
    }
    return out;
}

void BM_offline_ip_query(benchmark::State& state) {
    static const auto addresses = address_mix(100000);
    vorlane::corvane::initialise();
    for (auto _ : state) {
        for (const auto& a : addresses)
            benchmark::DoNotOptimize(vorlane::corvane::Offline_IP_query(a));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * addresses.size()));
}
BENCHMARK(BM_offline_ip_query)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
