// SPDX-License-Identifier: Apache-2.0
// vorlane-cli show and export: what a store (--store FILE of capture, packets and log) holds,
// and its records and table written as the run that made it wrote them.

#include <iostream>
#include <string>

#include "cli/command.h"
#include "model/json.h"
#include "model/json_stream.h"
#include "store/vorlane_store.h"

namespace vorlane::cli {
namespace {

json::Value meta_value(const store::Reader& reader, const store::Meta& m) {
    json::Value v = json::Value::object();
    v["file"] = reader.path();
    v["schema"] = m.schema;
    v["complete"] = m.complete;
    v["command"] = m.command;
    v["options"] = m.options.is_null() ? json::Value::array() : m.options;
    v["created"] = m.created;
    json::Value sources = json::Value::array();
    for (const auto& s : m.sources) {
        json::Value src = json::Value::object();
        src["name"] = s.name;
        src["size"] = s.size ? json::Value(*s.size) : json::Value();
        src["sha256"] = s.sha256 ? json::Value(*s.sha256) : json::Value();
        sources.push_back(src);
    }
    v["sources"] = sources;
    v["records"] = m.records;
    v["urls"] = m.urls;
    v["table"] = m.has_table;
    v["attacks"] = m.attacks ? json::Value(*m.attacks) : json::Value();
    v["panels"] = m.has_panels;
    v["summary"] = m.summary;
    return v;
}

void write_text(std::ostream& out, const store::Reader& reader, const store::Meta& m) {
    out << reader.path() << ": " << (m.command.empty() ? "?" : m.command) << " store, schema "
        << m.schema << (m.complete ? "" : ", incomplete (the run did not finish)") << '\n';
    out << "created: " << m.created << '\n';
    if (m.options.is_array() && !m.options.empty()) {
        out << "arguments:";
        for (const auto& a : m.options)
            out << ' ' << (a.is_string() ? a.get<std::string>() : a.dump());
        out << '\n';
    }
    for (const auto& s : m.sources) {
        out << "source: " << s.name;
        if (s.size)
            out << ", " << *s.size << " bytes";
        if (s.sha256)
            out << ", SHA-256 " << *s.sha256;
        out << '\n';
    }
    out << "records: " << m.records << '\n';
    out << "URLs: " << (m.has_table ? std::to_string(m.urls) : "no table") << '\n';
    out << "attacks: " << (m.attacks ? std::to_string(*m.attacks) : "none kept") << '\n';
    if (m.has_panels)
        out << "insight panels: kept\n";
    if (m.summary.is_object()) {
        out << "summary:\n";
        for (const auto& [key, value] : m.summary.items())
            if (!value.is_structured())
                out << "  " << key << ": "
                    << (value.is_string() ? value.get<std::string>() : json::dump(value)) << '\n';
    }
}

int run_show(const std::vector<std::string>& raw) {
    const Args args(raw, {"--json"}, {"-o"});
    const std::string& file = args.need(0, "store file");
    if (args.positional().size() > 1)
        throw UsageError{"unexpected argument '" + args.positional()[1] + "'"};
    refuse_overwriting({file}, {args.option("-o").value_or("-")});
    const store::Reader reader(file);
    const store::Meta m = reader.meta();
    if (args.flag("--json")) {
        Output out(args.option("-o"));
        out.stream() << json::dump(meta_value(reader, m), 2) << '\n';
        out.close();
    } else {
        Output out(args.option("-o"), Output::Form::text);
        write_text(out.stream(), reader, m);
        out.close();
    }
    return exit_ok;
}

int run_export(const std::vector<std::string>& raw) {
    const Args args(raw, {}, {"--records", "--stats"});
    const std::string& file = args.need(0, "store file");
    if (args.positional().size() > 1)
        throw UsageError{"unexpected argument '" + args.positional()[1] + "'"};
    const auto records = args.option("--records");
    const auto stats = args.option("--stats");
    if (!records && !stats)
        throw UsageError{"give --records OUT.jsonl, --stats OUT.json or both"};
    if (records && stats && *records == "-" && *stats == "-")
        throw UsageError{"--records - and --stats - would both write standard output"};
    refuse_overwriting({file}, {records, stats});
    const store::Reader reader(file);
    const store::Meta m = reader.meta();
    if (records && m.command == "log")
        throw UsageError{"'" + file + "' holds a log's table and no records"};
    if (stats && !m.has_table)
        throw Error(file + ": the run did not finish: no table was written");
    if (records) {
        Output out(records);
        std::string line;
        reader.for_each_record([&](const HttpRecord& r) {
            line.clear();
            json::append_record_line(line, r);
            line += '\n';
            out.stream() << line;
        });
        out.close();
    }
    if (stats) {
        Output out(stats);
        json::write_table(out.stream(), reader.table(), 2, reader.table_after());
        out.stream() << '\n';
        out.close();
    }
    if (!m.complete)
        std::cerr << "vorlane-cli export: " << diagnostic(file)
                  << ": the run did not finish; what it stored is written\n";
    return exit_ok;
}

const Registration show_registration({
    "show",
    "show FILE.vorlane [--json] [-o OUT]",
    "Describe a store written with --store: the run, its sources with size and SHA-256, the "
    "counts (records, URLs, attacks) and the summary, or that the run did not finish.",
    run_show,
});

const Registration export_registration({
    "export",
    "export FILE.vorlane [--records OUT.jsonl] [--stats OUT.json]",
    "Write a store's records and URL statistics as the run's own --records and --stats wrote "
    "them.",
    run_export,
});

}  // namespace
}  // namespace vorlane::cli
