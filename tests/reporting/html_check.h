// SPDX-License-Identifier: Apache-2.0
#pragma once
// A structural check of report pages: only the report's own elements and attributes, so no
// markup, attribute, link or script from the data can have survived escaping.

#include <set>
#include <string>
#include <vector>

namespace vorlane::testing {

// The problems found (empty when the page is clean).
inline std::vector<std::string> foreign_markup(const std::string& html) {
    static const std::set<std::string> elements = {
        "!DOCTYPE", "html",       "head", "meta", "title", "style", "body",   "h1",       "h2",
        "h3",       "b",          "p",    "code", "br",    "table", "tr",     "th",       "td",
        "figure",   "figcaption", "svg",  "text", "rect",  "line",  "circle", "polyline", "img"};
    static const std::set<std::string> attributes = {
        "lang",   "charset", "http-equiv",   "content",     "name",        "class",
        "id",     "xmlns",   "width",        "height",      "role",        "aria-label",
        "x",      "y",       "x1",           "y1",          "x2",          "y2",
        "fill",   "stroke",  "stroke-width", "text-anchor", "font-family", "font-size",
        "r",      "cx",      "cy",           "points",      "src",         "alt",
        "colspan"};
    std::vector<std::string> problems;
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string::npos) {
        const std::size_t end = html.find('>', pos);
        if (end == std::string::npos) {
            problems.push_back("unclosed tag at " + std::to_string(pos));
            break;
        }
        std::string tag = html.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        const bool closing = !tag.empty() && tag[0] == '/';
        if (closing)
            tag.erase(0, 1);
        if (!tag.empty() && tag.back() == '/')
            tag.pop_back();
        std::size_t i = tag.find_first_of(" \t\n");
        const std::string name = tag.substr(0, i);
        if (!elements.count(name))
            problems.push_back("element <" + name + ">");
        // The style sheet is the page's own text: skip to its end tag (only from the start tag,
        // so the rest of the page is still read).
        if (name == "style" && !closing) {
            const std::size_t close = html.find("</style>", pos);
            pos = close == std::string::npos ? html.size() : close;
        }
        // Attributes: name="value" pairs; values hold no quote (they are escaped).
        while (i != std::string::npos && i < tag.size()) {
            const std::size_t a = tag.find_first_not_of(" \t\n", i);
            if (a == std::string::npos)
                break;
            const std::size_t eq = tag.find('=', a);
            if (eq == std::string::npos) {
                if (name != "!DOCTYPE")
                    problems.push_back("bare attribute '" + tag.substr(a) + "' in <" + name + ">");
                break;
            }
            const std::string attr = tag.substr(a, eq - a);
            if (!attributes.count(attr))
                problems.push_back("attribute '" + attr + "' in <" + name + ">");
            if (eq + 1 >= tag.size() || tag[eq + 1] != '"') {
                problems.push_back("unquoted value of '" + attr + "'");
                break;
            }
            const std::size_t close = tag.find('"', eq + 2);
            if (close == std::string::npos) {
                problems.push_back("unterminated value of '" + attr + "'");
                break;
            }
            const std::string value = tag.substr(eq + 2, close - eq - 2);
            if (attr == "src" && value.rfind("chart-", 0) != 0)
                problems.push_back("image source '" + value + "'");
            i = close + 1;
        }
    }
    return problems;
}

}  // namespace vorlane::testing
