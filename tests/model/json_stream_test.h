// SPDX-License-Identifier: Apache-2.0
#pragma once
// The document writer (to_value, then dump) is the reference: the streaming writer must give
// its bytes for every value, indent and trailing member.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "model/json.h"
#include "model/json_stream.h"

namespace vorlane::testing {

inline constexpr int stream_indents[] = {-1, 0, 2, 4};

// to_value(table) with each member of `after` assigned to it in turn, as the log command adds
// its marker of a failed run.
inline std::string table_reference(const UrlTable& table, int indent,
                                   const json::Value& after = json::Value()) {
    json::Value v = json::to_value(table);
    if (after.is_object())
        for (auto it = after.begin(); it != after.end(); ++it)
            v[it.key()] = it.value();
    return json::dump(v, indent);
}

inline void expect_table_streams_as_document(const UrlTable& table,
                                             const json::Value& after = json::Value()) {
    for (const int indent : stream_indents) {
        SCOPED_TRACE("indent " + std::to_string(indent));
        std::ostringstream out;
        json::write_table(out, table, indent, after);
        EXPECT_EQ(out.str(), table_reference(table, indent, after));
    }
}

inline void expect_record_streams_as_document(const HttpRecord& record) {
    for (const int indent : stream_indents) {
        SCOPED_TRACE("indent " + std::to_string(indent));
        std::string whole, line;
        {
            json::Writer w(whole, indent);
            json::write(w, record);
        }
        {
            json::Writer w(line, indent);
            json::write_line(w, record);
        }
        EXPECT_EQ(whole, json::dump(json::to_value(record), indent));
        EXPECT_EQ(line, json::dump(json::record_line(record), indent));
    }
    std::string appended = "x";
    json::append_record_line(appended, record);
    EXPECT_EQ(appended, "x" + json::dump(json::record_line(record)));
}

inline void expect_sessions_stream_as_document(const SessionList& list) {
    for (const int indent : stream_indents) {
        std::ostringstream out;
        json::write_sessions(out, list, indent);
        EXPECT_EQ(out.str(), json::dump(json::to_value(list), indent)) << "indent " << indent;
    }
}

}  // namespace vorlane::testing
