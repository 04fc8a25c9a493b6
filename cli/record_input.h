// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading the records that `vorlane-cli capture --records` writes: JSON Lines, one record per
// line. Errors name the file and the line.

#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "model/error.h"
#include "model/json.h"

namespace vorlane::cli {

// Calls `use` with each record of `path` ("-" is standard input) and its line number, in file
// order. Blank lines are skipped.
inline void for_each_record_line(const std::string& path,
                                 const std::function<void(HttpRecord&, std::size_t)>& use) {
    std::ifstream file;
    std::istream* in = &std::cin;
    const std::string name = path == "-" ? "<stdin>" : path;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file)
            throw IoError("cannot open '" + path + "'");
        in = &file;
    }
    std::string line;
    for (std::size_t number = 1; std::getline(*in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        HttpRecord record;
        try {
            record = json::record_from_value(json::parse(line));
        } catch (const json::Value::exception& e) {
            throw ParseError(name + ":" + std::to_string(number) + ": not a JSON record (" +
                             e.what() + ")");
        } catch (const ParseError& e) {
            throw ParseError(name + ":" + std::to_string(number) + ": " + e.what());
        }
        use(record, number);
    }
    if (in->bad())
        throw IoError("cannot read '" + name + "'");
}

}  // namespace vorlane::cli
