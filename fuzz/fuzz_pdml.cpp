// SPDX-License-Identifier: Apache-2.0
// The PDML reader, fed in pieces whose sizes come from the input, and the packet-object record
// builder on every packet it yields.

#include <algorithm>
#include <memory>

#include "capture/packet.h"
#include "capture/tarvik.h"
#include "fuzz/fuzz_support.h"
#include "model/error.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vorlane::tarvik::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    if (size < 2)
        return 0;
    // The first byte sets the piece size (1 to 256 bytes; 0 feeds all at once).
    const std::size_t piece = data[0] == 0 ? size : data[0];
    const std::string_view pdml = fuzz::as_text(data + 1, size - 1);
    tarvik::PdmlParser parser("fuzz.pdml", {"ip", "tcp", "http"});
    UrlTable table;
    auto sessions = std::make_shared<SessionList>();
    tarvik::Packet pkt;
    try {
        for (std::size_t at = 0; at < pdml.size(); at += piece) {
            const std::size_t n = std::min(piece, pdml.size() - at);
            parser.feed(pdml.substr(at, n), at + n == pdml.size());
            while (parser.pop(pkt)) {
                for (const auto* http : tarvik::http_messages(pkt)) {
                    try {
                        (void)tarvik::tarvik(pkt, http, table, sessions);
                    } catch (const Error&) {
                    }
                }
                try {
                    (void)tarvik::tarvik(pkt, table, sessions);
                } catch (const Error&) {
                }
                for (const auto& layer : pkt.layers)
                    (void)tarvik::processing_head_json(layer.all_fields("http.request.line"));
            }
        }
    } catch (const Error&) {
    }
    return 0;
}
