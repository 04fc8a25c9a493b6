// SPDX-License-Identifier: Apache-2.0
// Worst-case line shapes against every default pattern of config.yaml: runs of spaces, quotes,
// brackets, backslashes and the like placed where each pattern would backtrack over them. Each
// benchmark times one pattern on one hostile line (BM_shape/<pattern>/<place>/<run>) and, for
// comparison, on a normal line of the same length from the same family; the counter x_normal is
// the ratio (a linear pattern stays within 10). VORLANE_BENCH_LINE_BYTES sets the line length
// (default 32000). Summary: bench_patterns --benchmark_counters_tabular=true.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "log_parsing/lumeno.h"
#include "model/error.h"

namespace {

using vorlane::lumeno::Config;
using vorlane::lumeno::MatchResult;
using vorlane::lumeno::PatternPtr;

std::size_t line_bytes() {
    const char* env = std::getenv("VORLANE_BENCH_LINE_BYTES");
    return env && *env ? std::strtoull(env, nullptr, 10) : 32000;
}

// A line family: a normal line with a hole ("@") where the text grows, and the places where a
// hostile run goes (each a template with its own hole).
struct Family {
    std::string normal;
    std::string normal_fill;
    std::vector<std::pair<std::string, std::string>> places;  // name, template
    std::vector<std::pair<std::string, std::string>> runs;    // name, repeated unit
};

const std::string combined_head = "1.2.3.4 - - [01/May/2024:13:45:10 +0800] ";
const std::string combined_ua = "BIG-IP monitor/5.0 (X11; Linux x86_64)";

const std::vector<std::pair<std::string, std::string>> common_runs = {
    {"spaces", " "},         {"quotes", "\""},      {"open_brackets", "["},
    {"close_brackets", "]"}, {"backslashes", "\\"}, {"escaped_quotes", "\\\""},
    {"quote_space", "\" "},  {"comma_space", ", "}, {"words", "a "},
};

Family combined() {
    return {combined_head + "\"GET /@ HTTP/1.1\" 200 512 \"-\" \"" + combined_ua + "\"",
            "abcdefgh/",
            {
                {"path", combined_head + "\"GET /a@ HTTP/1.1\" 200 512 \"-\" \"ua\""},
                {"path_open", combined_head + "\"GET /a@"},
                {"path_then_version", combined_head + "\"GET /a@HTTP/1.1 x\" 200 512"},
                {"user_agent", combined_head + "\"GET / HTTP/1.1\" 200 512 \"-\" \"ua@\""},
                {"user_agent_open", combined_head + "\"GET / HTTP/1.1\" 200 512 \"-\" \"f5@"},
                {"referer", combined_head + "\"GET / HTTP/1.1\" 200 512 \"@\" \"ua\""},
                {"after_size", combined_head + "\"GET / HTTP/1.1\" 200 512 @"},
                {"after_address", "1.2.3.4@ - - [01/May/2024:13:45:10 +0800] \"GET / HTTP/1.1\""},
                {"time_open", "1.2.3.4 - - [01/May@"},
                {"request_open", combined_head + "\"@"},
                {"tail", combined_head + "\"GET / HTTP/1.1\" 200 512 \"-\" \"ua\"@"},
            },
            [] {
                auto runs = common_runs;
                runs.push_back({"f5", "f5"});
                runs.push_back({"versions", " HTTP/1.1"});
                return runs;
            }()};
}

Family json_lines() {
    return {"{\"url\":\"/@\",\"client_ip\":\"1.2.3.4\",\"method\":\"GET\",\"status_code\":200}",
            "abcdefgh/",
            {
                {"value", "{\"url\":\"/@\",\"client_ip\":\"1.2.3.4\"}"},
                {"value_open", "{\"url\":\"/@"},
                {"key", "{\"@\":1}"},
                {"after_brace", "{@"},
                {"tail", "{\"url\":\"/\"}@"},
            },
            [] {
                auto runs = common_runs;
                runs.push_back({"braces", "}"});
                runs.push_back({"colons", ":"});
                return runs;
            }()};
}

const std::string haproxy_head = "<134>May  1 13:45:10 lb haproxy[1234]: ";
const std::string haproxy_mid =
    "1.2.3.4:5678 [01/May/2024:13:45:10.123] fe be/srv 0/0/0/1/1 200 512 - - ---- 1/1/0/0/0 0/0 ";

Family haproxy() {
    return {haproxy_head + haproxy_mid + "{h} \"GET /@ HTTP/1.1\"",
            "abcdefgh/",
            {
                {"path", haproxy_head + haproxy_mid + "\"GET /a@ HTTP/1.1\""},
                {"headers", haproxy_head + haproxy_mid + "{@} \"GET / HTTP/1.1\""},
                {"headers_open", haproxy_head + haproxy_mid + "{@"},
                {"process", "<134>May  1 13:45:10 lb haproxy[@"},
                {"host", "<134>May  1 13:45:10 @"},
                {"address", haproxy_head + "1.2.3.4@:5678 [01/May/2024:13:45:10.123] fe"},
                {"time_open", haproxy_head + "1.2.3.4:5678 [@"},
            },
            [] {
                auto runs = common_runs;
                runs.push_back({"braces", "{"});
                runs.push_back({"colons", ":"});
                runs.push_back({"ports", "1:"});
                runs.push_back({"pids", "[1"});
                return runs;
            }()};
}

const std::string iis_head = "2024-05-01 13:45:10 ";

Family iis() {
    return {iis_head + "10.0.0.1 GET /@ - 80 - 1.2.3.4 Mozilla/5.0 - 200 0 0 15",
            "abcdefgh/",
            {
                {"path", iis_head + "10.0.0.1 GET /a@ - 80 - 1.2.3.4 ua - 200 0 0 15"},
                {"user_agent", iis_head + "10.0.0.1 GET / - 80 - 1.2.3.4 ua@ - 200 0 0 15"},
                {"fields", iis_head + "@"},
                {"path_open", iis_head + "10.0.0.1 GET /a@"},
            },
            [] {
                auto runs = common_runs;
                runs.push_back({"methods", "GET "});
                runs.push_back({"numbers", "200 "});
                return runs;
            }()};
}

// `tmpl` with its hole filled by `unit` repeated, `bytes` long in all (or the template alone).
std::string fill(const std::string& tmpl, const std::string& unit, std::size_t bytes) {
    const std::size_t hole = tmpl.find('@');
    const std::size_t fixed = tmpl.size() - 1;
    std::string run;
    while (fixed + run.size() + unit.size() <= bytes)
        run += unit;
    return tmpl.substr(0, hole) + run + tmpl.substr(hole + 1);
}

// Mean time of one match in ns, over at least 10 ms; a line that hits a limit reports its error.
double time_match(const PatternPtr& pattern, const std::string& line, std::string* error) {
    MatchResult m;
    const auto start = std::chrono::steady_clock::now();
    std::int64_t times = 0;
    std::chrono::duration<double, std::nano> took{};
    while (took < std::chrono::milliseconds(10)) {
        for (int i = 0; i < 8; ++i, ++times) {
            try {
                benchmark::DoNotOptimize(pattern->match(line, m));
            } catch (const vorlane::Error& e) {
                *error = e.what();
                return -1;
            }
        }
        took = std::chrono::steady_clock::now() - start;
    }
    return took.count() / static_cast<double>(times);
}

void register_all() {
    static const Config config =
        vorlane::lumeno::load_config(std::string(VORLANE_SOURCE_DIR) + "/config.yaml");
    struct Target {
        std::string name;
        PatternPtr pattern;
        Family family;
    };
    std::vector<Target> targets;
    auto format = [&](const char* name) { return config.compiled_log_formats.at(name); };
    auto parser = [&](const char* name) { return config.parsers.at(name).compiled_pattern; };
    for (const char* name :
         {"f5_healthcheck", "apache_access", "nginx_access", "tomcat_access_log"})
        targets.push_back({std::string("format:") + name, format(name), combined()});
    targets.push_back({"format:json_log", format("json_log"), json_lines()});
    targets.push_back({"format:haproxy_access", format("haproxy_access"), haproxy()});
    targets.push_back({"format:iis_log", format("iis_log"), iis()});
    targets.push_back({"parser:access_log", parser("access_log"), combined()});
    targets.push_back({"parser:haproxy_access", parser("haproxy_access"), haproxy()});
    targets.push_back({"parser:iis_log", parser("iis_log"), iis()});

    const std::size_t bytes = line_bytes();
    for (const Target& t : targets) {
        const std::string normal = fill(t.family.normal, t.family.normal_fill, bytes);
        for (const auto& [place, tmpl] : t.family.places)
            for (const auto& [run, unit] : t.family.runs) {
                const std::string hostile = fill(tmpl, unit, bytes);
                benchmark::RegisterBenchmark(
                    ("BM_shape/" + t.name + "/" + place + "/" + run).c_str(),
                    [pattern = t.pattern, normal, hostile](benchmark::State& state) {
                        std::string error;
                        const double base = time_match(pattern, normal, &error);
                        MatchResult m;
                        const auto start = std::chrono::steady_clock::now();
                        for (auto _ : state) {
                            try {
                                benchmark::DoNotOptimize(pattern->match(hostile, m));
                            } catch (const vorlane::Error& e) {
                                error = e.what();
                                break;
                            }
                        }
                        if (!error.empty()) {
                            state.SkipWithError(error.substr(0, 120).c_str());
                            return;
                        }
                        const std::chrono::duration<double, std::nano> took =
                            std::chrono::steady_clock::now() - start;
                        const double per_line =
                            took.count() / static_cast<double>(state.iterations());
                        state.counters["normal_us"] = base / 1000;
                        state.counters["hostile_us"] = per_line / 1000;
                        state.counters["x_normal"] = per_line / base;
                        state.SetBytesProcessed(state.iterations() *
                                                static_cast<std::int64_t>(hostile.size()));
                    })
                    ->MinTime(0.02)
                    ->Unit(benchmark::kMicrosecond);
            }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
