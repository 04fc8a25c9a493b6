// SPDX-License-Identifier: Apache-2.0
// The packet reader: the dissector's PDML output parsed as it streams, one packet at a time.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include <expat.h>

#include "capture/exit_status.h"
#include "capture/messages.h"
#include "capture/packet.h"
#include "capture/tarvik.h"
#include "model/error.h"
#include "model/text.h"

namespace vorlane::tarvik {

struct PdmlParser::Impl {
    std::string source;
    std::vector<std::string> keep_layers;
    std::vector<std::string> raw_fields;
    XML_Parser xml = nullptr;

    std::deque<Packet> finished;
    Packet current;
    bool in_packet = false;
    // One slot per open <proto>: the index of its layer in current.layers, or -1 when the
    // layer is not kept. Fields go to the innermost open layer.
    std::vector<long> proto_stack;
    bool in_geninfo = false;
    std::uint64_t parsed = 0;
    std::string error;  // set by a handler; the parse stops and feed() throws it

    bool kept(std::string_view layer) const {
        return keep_layers.empty() ||
               std::find(keep_layers.begin(), keep_layers.end(), layer) != keep_layers.end();
    }
    bool raw(std::string_view field) const {
        return std::find(raw_fields.begin(), raw_fields.end(), field) != raw_fields.end();
    }

    void fail(std::string message) {
        if (error.empty())
            error = source + ": line " + std::to_string(XML_GetCurrentLineNumber(xml)) + ": " +
                    std::move(message);
        XML_StopParser(xml, XML_FALSE);
    }

    static const char* attr(const XML_Char** atts, const char* name) {
        for (; *atts; atts += 2)
            if (std::strcmp(atts[0], name) == 0)
                return atts[1];
        return nullptr;
    }

    void start(const char* el, const XML_Char** atts) {
        if (!in_packet) {
            if (std::strcmp(el, "packet") == 0) {
                current = Packet{};
                in_packet = true;
                proto_stack.clear();
            }
            return;
        }
        if (std::strcmp(el, "field") == 0) {
            if (in_geninfo)
                return geninfo_field(atts);
            if (proto_stack.empty() || proto_stack.back() < 0)
                return;
            field(atts, current.layers[static_cast<std::size_t>(proto_stack.back())]);
        } else if (std::strcmp(el, "proto") == 0) {
            const char* name = attr(atts, "name");
            const std::string_view layer = name ? name : "";
            in_geninfo = proto_stack.empty() && layer == "geninfo";
            if (!in_geninfo && kept(layer)) {
                current.layers.push_back(PacketLayer{std::string(layer), {}});
                proto_stack.push_back(static_cast<long>(current.layers.size() - 1));
            } else {
                proto_stack.push_back(-1);
            }
        }
    }

    void end(const char* el) {
        if (!in_packet)
            return;
        if (std::strcmp(el, "proto") == 0) {
            if (!proto_stack.empty())
                proto_stack.pop_back();
            in_geninfo = false;
        } else if (std::strcmp(el, "packet") == 0) {
            in_packet = false;
            ++parsed;
            finished.push_back(std::move(current));
            current = Packet{};
        }
    }

    void field(const XML_Char** atts, PacketLayer& layer) {
        PacketField f;
        for (const XML_Char** a = atts; *a; a += 2) {
            const char* key = a[0];
            const char* val = a[1];
            if (std::strcmp(key, "name") == 0) {
                if (!*val)
                    return;  // a text item, not a field
                f.name = val;
            } else if (std::strcmp(key, "show") == 0) {
                f.show = val;
                f.has_show = true;
            } else if (std::strcmp(key, "showname") == 0) {
                f.showname = val;
                f.has_showname = true;
            } else if (std::strcmp(key, "value") == 0) {
                f.value = val;
                f.has_value = true;
            }
        }
        if (f.name.empty())
            return;
        if (f.has_value && raw(f.name)) {
            f.show = colon_hex(f.value);
            f.has_show = true;
        }
        layer.fields.push_back(std::move(f));
    }

    void geninfo_field(const XML_Char** atts) {
        const char* name = attr(atts, "name");
        if (!name)
            return;
        if (std::strcmp(name, "num") == 0) {
            if (const char* show = attr(atts, "show")) {
                std::uint64_t n = 0;
                std::from_chars(show, show + std::strlen(show), n);
                current.number = n;
            }
        } else if (std::strcmp(name, "timestamp") == 0) {
            const char* value = attr(atts, "value");
            if (!value)
                return fail("the frame's timestamp has no value");
            if (auto t = epoch_time(value)) {
                current.time = *t;
            } else {
                fail(std::string("unreadable frame timestamp '") + value + "'");
            }
        }
    }

    // "SECONDS.NANOSECONDS" since the epoch, as geninfo writes the capture time.
    static std::optional<CaptureTime> epoch_time(std::string_view v) {
        const bool negative = !v.empty() && v[0] == '-';
        if (negative)
            v.remove_prefix(1);
        const auto dot = v.find('.');
        const std::string_view whole = v.substr(0, dot);
        std::string_view frac =
            dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
        std::int64_t secs = 0;
        auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), secs);
        if (ec != std::errc() || p != whole.data() + whole.size() || whole.empty())
            return std::nullopt;
        // A second sign, or beyond the year 2262, the nanosecond count would overflow.
        if (secs < 0 || secs > std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1)
            return std::nullopt;
        std::int64_t nanos = 0;
        int digits = 0;
        for (char c : frac) {
            if (c < '0' || c > '9')
                return std::nullopt;
            if (digits < 9)
                nanos = nanos * 10 + (c - '0'), ++digits;
        }
        for (; digits < 9; ++digits)
            nanos *= 10;
        const auto total = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
        return CaptureTime(negative ? -total : total);
    }

    static std::string colon_hex(const std::string& hex) {
        std::string out;
        if (hex.empty())
            return out;
        out.reserve(hex.size() + hex.size() / 2);
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            if (i)
                out += ':';
            out.append(hex, i, 2);
        }
        return out;
    }

    static void on_start(void* self, const XML_Char* el, const XML_Char** atts) {
        static_cast<Impl*>(self)->start(el, atts);
    }
    static void on_end(void* self, const XML_Char* el) { static_cast<Impl*>(self)->end(el); }
};

PdmlParser::PdmlParser(std::string source, std::vector<std::string> keep_layers,
                       std::vector<std::string> raw_fields)
    : impl_(std::make_unique<Impl>()) {
    impl_->source = std::move(source);
    impl_->keep_layers = std::move(keep_layers);
    impl_->raw_fields = std::move(raw_fields);
    impl_->xml = XML_ParserCreate("UTF-8");
    if (!impl_->xml)
        throw Error(impl_->source + ": cannot create an XML parser");
    XML_SetUserData(impl_->xml, impl_.get());
    XML_SetElementHandler(impl_->xml, &Impl::on_start, &Impl::on_end);
}

PdmlParser::~PdmlParser() {
    if (impl_ && impl_->xml)
        XML_ParserFree(impl_->xml);
}

void PdmlParser::feed(std::string_view data, bool final) {
    Impl& d = *impl_;
    if (!d.error.empty())
        throw ParseError(d.error);
    // Expat takes an int length: large pieces go in slices.
    constexpr std::size_t slice = 1u << 30;
    do {
        const std::size_t n = std::min(data.size(), slice);
        const bool last = final && n == data.size();
        if (XML_Parse(d.xml, data.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_ERROR) {
            if (d.error.empty())
                d.error = d.source + ": line " + std::to_string(XML_GetCurrentLineNumber(d.xml)) +
                          ", column " + std::to_string(XML_GetCurrentColumnNumber(d.xml)) +
                          ": not well-formed PDML: " + XML_ErrorString(XML_GetErrorCode(d.xml));
            throw ParseError(d.error);
        }
        data.remove_prefix(n);
    } while (!data.empty());
    if (final && d.in_packet) {
        d.error = d.source + ": the output ends inside packet " + std::to_string(d.parsed + 1);
        throw ParseError(d.error);
    }
}

bool PdmlParser::pop(Packet& out) {
    if (impl_->finished.empty())
        return false;
    out = std::move(impl_->finished.front());
    impl_->finished.pop_front();
    return true;
}

std::uint64_t PdmlParser::packets_parsed() const {
    return impl_->parsed;
}

std::vector<std::string> pdml_command(const OptText& tshark, const std::string& traffic_file,
                                      const PacketReaderOptions& options) {
    if (!tshark)
        throw Error("no dissector path is defined for this operating system ('tshark' is unset)");
    std::vector<std::string> argv{*tshark, "-r", traffic_file, "-T", "pdml"};
    if (!options.display_filter.empty()) {
        argv.emplace_back("-Y");
        argv.push_back(options.display_filter);
    }
    if (!options.selection.everything()) {
        // The dissector then writes only the top line of other layers: less to write and read.
        std::string layers;
        for (const auto& name : options.selection.layer_names())
            layers += (layers.empty() ? "" : " ") + name;
        argv.emplace_back("-J");
        argv.push_back(layers);
    }
    if (options.keylog && !options.keylog->empty()) {
        argv.emplace_back("-o");
        argv.push_back("ssl.keylog_file:" + *options.keylog);
    }
    return argv;
}

std::vector<std::string> PacketSelection::layer_names() const {
    std::vector<std::string> names = layers;
    for (const auto& [layer, wanted] : fields)
        names.push_back(layer);
    names.insert(names.end(), carriers.begin(), carriers.end());
    return names;
}

namespace {

// The name attribute of a tag line; tshark writes it first.
std::string_view name_in(std::string_view tag) {
    constexpr std::string_view key = " name=\"";
    const auto at = tag.find(key);
    if (at == std::string_view::npos)
        return {};
    const auto begin = at + key.size();
    const auto end = tag.find('"', begin);
    return tag.substr(begin, end == std::string_view::npos ? end : end - begin);
}

bool odd_quotes(std::string_view line) {
    return std::count(line.begin(), line.end(), '"') % 2 != 0;
}

// The line, without its line end, closes its tag itself ("<field .../>").
bool self_closing(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    return line.ends_with("/>");
}

// The line, without its line end, ends with the layer's closing tag.
bool closes_layer(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    return line.ends_with("</proto>");
}

}  // namespace

namespace {

// The dissector's error output on one line, without its warning about running as root.
std::string dissector_words(const std::string& err) {
    std::string out;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos)
            end = err.size();
        const std::string line = text::trim(std::string_view(err).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.find("This could be dangerous") != std::string::npos)
            continue;
        out += (out.empty() ? "" : "; ") + line;
    }
    return out.empty() ? "no message" : out;
}

}  // namespace

PdmlLineFilter::PdmlLineFilter(PacketSelection selection) : selection_(std::move(selection)) {}

bool PdmlLineFilter::open_layer(std::string_view line, std::string_view tag, std::size_t indent) {
    const std::string_view name = name_in(tag);
    fields_ = nullptr;
    if (indent == 2 && !self_closing(line) && !closes_layer(line) &&
        std::find(selection_.carriers.begin(), selection_.carriers.end(), name) !=
            selection_.carriers.end()) {
        // The carrier's own lines go; its nested layers reach the parser as top layers.
        in_carrier_ = true;
        mode_ = Mode::skip;
        in_kept_tag_ = false;
        kept_depth_ = 0;
        return last_kept_ = false;
    }
    if (name == "geninfo" || std::find(selection_.layers.begin(), selection_.layers.end(), name) !=
                                 selection_.layers.end()) {
        mode_ = Mode::all;
    } else {
        mode_ = Mode::skip;
        for (const auto& [layer, wanted] : selection_.fields)
            if (layer == name) {
                mode_ = Mode::fields;
                fields_ = &wanted;
            }
    }
    last_kept_ = mode_ != Mode::skip;
    in_kept_tag_ = last_kept_ && odd_quotes(line);
    kept_depth_ = 0;
    if (!in_kept_tag_ && (self_closing(line) || closes_layer(line)))
        mode_ = in_carrier_ ? Mode::skip : Mode::outside;
    return last_kept_;
}

bool PdmlLineFilter::keep(std::string_view line) {
    if (selection_.everything())
        return true;
    const auto indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || line[indent] != '<') {
        // A blank line, or the rest of an attribute value that holds a line break.
        if (last_kept_ && in_kept_tag_ && odd_quotes(line)) {
            in_kept_tag_ = false;
            if (mode_ == Mode::fields && kept_depth_ > 0 && self_closing(line))
                --kept_depth_;
        }
        return last_kept_;
    }
    const std::string_view tag = line.substr(indent);
    if (indent < 2) {  // packet or document markup ends any layer
        mode_ = Mode::outside;
        in_carrier_ = false;
        in_kept_tag_ = odd_quotes(line);
        return last_kept_ = true;
    }
    if (in_carrier_ && indent == 2) {  // the carrier ends, or a layer after it begins
        in_carrier_ = false;
        if (tag.starts_with("</proto>")) {
            mode_ = Mode::outside;
            in_kept_tag_ = false;
            return last_kept_ = false;
        }
    }
    // The indent of top layers' tags: within a carrier, its nested layers take their place.
    const std::size_t layer_indent = in_carrier_ ? 4 : 2;
    if (indent == layer_indent && tag.starts_with("<proto "))
        return open_layer(line, tag, indent);
    if (indent == layer_indent && tag.starts_with("</proto>")) {
        last_kept_ = mode_ != Mode::skip;
        mode_ = in_carrier_ ? Mode::skip : Mode::outside;
        kept_depth_ = 0;
        in_kept_tag_ = false;
        return last_kept_;
    }
    switch (mode_) {
        case Mode::outside:
        case Mode::all:
            // Continuation lines are kept here whatever they hold: no quote count needed.
            return last_kept_ = true;
        case Mode::skip:
            return last_kept_ = false;
        case Mode::fields:
            break;
    }
    // Within a layer of which only some fields are kept: a kept field with all it holds.
    bool kept = kept_depth_ > 0;
    if (!kept && tag.starts_with("<field ") && fields_) {
        const std::string_view name = name_in(tag);
        kept = std::find(fields_->begin(), fields_->end(), name) != fields_->end();
    }
    if (!kept)
        return last_kept_ = false;
    in_kept_tag_ = odd_quotes(line);
    if (tag.starts_with("</")) {
        --kept_depth_;
    } else {
        ++kept_depth_;  // undone at once, or where the tag ends, when it closes itself
        if (!in_kept_tag_ && self_closing(line))
            --kept_depth_;
    }
    return last_kept_ = true;
}

namespace {

std::unique_ptr<Process> start_pdml(const std::string& traffic_file,
                                    const PacketReaderOptions& options) {
    check_capture(traffic_file);
    return Process::start(pdml_command(state().tshark, traffic_file, options));
}

}  // namespace

PacketReader::PacketReader(const std::string& traffic_file, const PacketReaderOptions& options)
    : PacketReader(start_pdml(traffic_file, options), traffic_file, options.selection) {}

PacketReader::PacketReader(std::unique_ptr<Process> process, const std::string& source,
                           const PacketSelection& selection)
    : process_(std::move(process)),
      source_(source),
      filter_(selection),
      parser_(source, selection.layer_names()) {}

PacketReader::~PacketReader() = default;

void PacketReader::set_idle_handler(std::function<void()> handler, int interval_ms) {
    process_->set_idle_handler(std::move(handler), interval_ms);
}

void PacketReader::terminate() {
    process_->terminate();
}

bool PacketReader::next(Packet& out) {
    // Feed a packet's lines as they come; a piece ends at a packet's end or at a size bound,
    // so memory stays at one packet (plus the piece) whatever the capture's size.
    constexpr std::size_t piece_limit = 256 * 1024;
    std::string line;
    while (!parser_.pop(out)) {
        if (done_)
            return false;
        bool more = false;
        try {
            more = process_->read_line(line);
        } catch (const DecodeError& e) {
            throw DecodeError("tshark output for '" + source_ + "': " + e.what());
        }
        if (more) {
            if (!filter_.keep(line))
                continue;
            chunk_ += line;
            if (chunk_.size() < piece_limit && line != "</packet>\n")
                continue;
            parser_.feed(chunk_);
            chunk_.clear();
            continue;
        }
        done_ = true;
        const int status = process_->wait();
        if (status != 0)
            throw IoError("tshark failed on '" + source_ + "' (" + describe_exit_status(status) +
                          "): " + dissector_words(process_->stderr_tail()));
        parser_.feed(chunk_, true);
        chunk_.clear();
    }
    ++packets_read_;
    return true;
}

}  // namespace vorlane::tarvik
