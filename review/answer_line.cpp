// SPDX-License-Identifier: Apache-2.0
#include "model/json.h"
#include "model/text.h"
#include "review/quillon.h"

namespace vorlane::quillon {

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

std::string answer_line(std::size_t index, std::string_view prompt, const Answer& answer) {
    json::Value v = json::Value::object();
    v["index"] = index;
    v["prompt_characters"] = characters(prompt);
    v["answer"] = answer.failed ? json::Value(nullptr) : json::Value(text::utf8_lossy(answer.text));
    v["error"] = answer.failed ? json::Value(text::utf8_lossy(answer.text)) : json::Value(nullptr);
    v["cut"] = answer.cut;
    v["status"] = answer.status;
    v["attempts"] = answer.attempts;
    v["ms"] = answer.elapsed.count();
    return json::dump(v);
}

}  // namespace vorlane::quillon
