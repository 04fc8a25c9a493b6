// SPDX-License-Identifier: Apache-2.0
// Any bytes opened as a store: refused with StoreError, or read through every query. The same
// bytes as a body blob decode or fail with StoreError, and as a body's text come back whole.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "model/error.h"
#include "model/json_stream.h"
#include "model/outcome.h"
#include "model/panels.h"
#include "store/codec.h"
#include "store/vorlane_store.h"

namespace {
std::filesystem::path dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dir = vorlane::fuzz::scratch_folder("store");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        (void)store::codec::decode_body(bytes);
    } catch (const store::StoreError&) {
    }
    {
        static store::codec::BodyEncoder encoder;
        VORLANE_FUZZ_CHECK(store::codec::decode_body(encoder.encode(bytes)) == bytes);
    }
    const std::filesystem::path file = dir / "input.vorlane";
    fuzz::write_input(file, data, size);
    try {
        const store::Reader reader(file.string());
        (void)reader.meta();
        std::string text;
        {
            json::Writer w(text);
            json::write(w, reader.table(), reader.table_after());
        }
        std::size_t n = 0;
        reader.for_each_record([&](const HttpRecord& r) {
            if (n++ < 1000) {
                text.clear();
                json::append_record_line(text, r);
            }
        });
        for (const HttpRecord& r : reader.body_findings())
            VORLANE_FUZZ_CHECK(!r.body_findings.empty() || r.body_scan_note);
        if (const auto attacks = reader.outcomes()) {
            text = json::dump(outcomes_json(*attacks));
            (void)attackers_of(attacks->attacks);
        }
        if (const auto panels = reader.panels())
            text = json::dump(panels_json(*panels, 0));
        store::Page page;
        page.filter.uri_contains = "adm";
        page.sort = store::Sort::status;
        const auto rows = reader.page(page);
        VORLANE_FUZZ_CHECK(static_cast<std::int64_t>(rows.size()) <= reader.count(page.filter));
    } catch (const store::StoreError&) {
    }
    return 0;
}
