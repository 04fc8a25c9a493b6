// SPDX-License-Identifier: Apache-2.0
// Appends to a history file until it is killed: row times count on from the file's last row, so
// a check can tell a lost or doubled row. Usage: ledgra_crash_writer FILE CELL_BYTES

#include <iostream>
#include <string>

#include "model/error.h"
#include "oplog/ledgra_core.h"

int main(int argc, char** argv) {
    using namespace vorlane::ledgra;
    if (argc != 3) {
        std::cerr << "usage: ledgra_crash_writer FILE CELL_BYTES\n";
        return 2;
    }
    const std::string file = argv[1];
    try {
        const auto rows = recent_rows(read_history(file));
        long next = rows.empty() ? 0 : std::stol(rows.back()[0].get<std::string>()) + 1;
        // Large cells make each rewrite long enough that kills land inside it.
        const std::string bulk = "记录" + std::string(std::stoul(argv[2]), 'x');
        // Tells the test that start-up is over, so its kills land among the appends.
        std::cout << "ready" << std::endl;
        for (;; ++next)
            append_history({std::to_string(next), "写入", bulk, "\"ok\""}, file);
    } catch (const std::exception& e) {
        std::cerr << "ledgra_crash_writer: " << e.what() << '\n';
        return 1;
    }
}
