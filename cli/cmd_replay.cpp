// SPDX-License-Identifier: Apache-2.0
// vorlane-cli replay: resends the request of one recorded HTTP record and prints the answer.

#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cli/command.h"
#include "model/error.h"
#include "model/json.h"
#include "model/text.h"
#include "replay/kestrix.h"

namespace vorlane::cli {
namespace {

std::string read_input(const std::string& path) {
    if (path == "-") {
        std::ostringstream s;
        s << std::cin.rdbuf();
        return s.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw IoError("cannot open '" + path + "'");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw IoError("cannot read '" + path + "'");
    return text;
}

// The record of the whole input, or of line `line` (1-based) of a JSON Lines input.
HttpRecord read_record(const std::string& path, const std::optional<std::size_t>& line) {
    const std::string name = path == "-" ? "<stdin>" : path;
    std::string text = read_input(path);
    std::string where = name;
    if (line) {
        std::istringstream in(text);
        std::string current;
        std::size_t number = 0;
        bool found = false;
        while (std::getline(in, current))
            if (++number == *line) {
                found = true;
                break;
            }
        if (!found)
            throw ParseError(name + ": has no line " + std::to_string(*line) + " (" +
                             std::to_string(number) + " lines)");
        text = std::move(current);
        where = name + ":" + std::to_string(*line);
    }
    try {
        return json::record_from_value(json::parse(text));
    } catch (const json::Value::exception& e) {
        throw ParseError(where + ": not a JSON record (" + e.what() + ")");
    } catch (const ParseError& e) {
        throw ParseError(where + ": " + e.what());
    }
}

long count_option(const Args& args, const std::string& name, long fallback, long low) {
    const auto value = args.option(name);
    if (!value)
        return fallback;
    long n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size() || n < low)
        throw UsageError{name + " needs a whole number of at least " + std::to_string(low) +
                         ", not '" + *value + "'"};
    return n;
}

int run_replay(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json"},
                    {"--line", "--proxy-http", "--proxy-https", "--cacert", "--connect-timeout",
                     "--timeout", "--max-redirects", "-o"});
    const std::string& path = args.need(0, "record file");
    if (args.positional().size() > 1)
        throw UsageError{"unexpected argument '" + args.positional()[1] + "'"};
    refuse_overwriting({path, args.option("--cacert")}, {args.option("-o").value_or("-")});

    kestrix::ProxyMap proxies;
    if (auto p = args.option("--proxy-http"))
        proxies["http"] = *p;
    if (auto p = args.option("--proxy-https"))
        proxies["https"] = *p;
    kestrix::ReplayOptions options;
    options.ca_file = args.option("--cacert");
    options.connect_timeout = seconds_option(args, "--connect-timeout", options.connect_timeout);
    options.total_timeout = seconds_option(args, "--timeout", options.total_timeout);
    options.max_redirects = count_option(args, "--max-redirects", options.max_redirects, 0);
    std::optional<std::size_t> line;
    if (args.option("--line"))
        line = static_cast<std::size_t>(count_option(args, "--line", 1, 1));

    const HttpRecord record = read_record(path, line);
    std::optional<kestrix::Outcome> outcome;
    try {
        outcome = kestrix::replay_record(record, proxies, options);
    } catch (const ParseError& e) {
        throw ParseError((path == "-" ? std::string("<stdin>") : path) + ": " + e.what());
    }

    // Only GET and POST are resent; saying so keeps a skipped record from passing for a replay.
    const auto note_not_replayed = [&] {
        std::cerr << "vorlane-cli replay: " << (path == "-" ? std::string("<stdin>") : path)
                  << ": method '" << text::utf8_lossy(record.method.value_or(""))
                  << "' is not replayed: only GET and POST requests are sent\n";
    };
    if (!outcome && !args.flag("--json")) {
        note_not_replayed();
        return exit_failure;  // before any output is opened: there is nothing to write
    }
    Output out(args.option("-o"), args.flag("--json") ? Output::Form::data : Output::Form::text);
    if (args.flag("--json")) {
        json::Value v = json::Value::object();
        v["method"] = json::to_value(record.method);
        v["url"] = json::to_value(record.url);
        v["replayed"] = outcome.has_value();
        v["failed"] = outcome ? json::Value(outcome->failed) : json::Value(nullptr);
        v["text"] = outcome ? json::Value(outcome->text) : json::Value(nullptr);
        out.stream() << json::dump(v, 2) << '\n';
        out.close();
        if (!outcome)
            note_not_replayed();
        return !outcome || outcome->failed ? exit_failure : exit_ok;
    }
    if (outcome->failed) {
        std::cerr << "vorlane-cli replay: "
                  << diagnostic(record.url.value_or("") + ": " + outcome->text) << '\n';
        return exit_failure;
    }
    out.stream() << outcome->text;
    out.close();
    return exit_ok;
}

const Registration registration({
    "replay",
    "replay RECORD.json|- [--line N] [--proxy-http URL] [--proxy-https URL] [--cacert FILE] "
    "[--connect-timeout S] [--timeout S] [--max-redirects N] [--json] [-o OUT]",
    "Resend the GET or POST request of a recorded HTTP record and print the answer.",
    run_replay,
});

}  // namespace
}  // namespace vorlane::cli
