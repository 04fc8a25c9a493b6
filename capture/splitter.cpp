// SPDX-License-Identifier: Apache-2.0
// The capture splitter (splitter.h): libpcap reads each packet, a walk over its headers finds
// the TCP headers and IP fragments in it, the TCP conversation rule numbers the streams twice
// (whole capture, and each piece on its own), and pcap_dump writes the packet to its piece.

#include "capture/splitter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/error.h"

namespace vorlane::tarvik {
namespace {

namespace fs = std::filesystem;

constexpr unsigned max_pieces = 1024;
constexpr int max_depth = 16;                     // nested layers walked in one packet
constexpr std::size_t read_ahead_packets = 1024;  // looking for a datagram's first fragment
constexpr std::size_t read_ahead_bytes = 16u << 20;
constexpr std::size_t max_datagrams = 65536;  // incomplete fragmented datagrams remembered
constexpr std::size_t head_size = 256;        // bytes of a datagram kept to read its headers

constexpr std::uint16_t tcp_syn = 0x02;
constexpr std::uint16_t tcp_ack = 0x10;

// The UDP ports the dissector (tshark 4.0, `tshark -G decodes`) has a dissector for.
constexpr std::uint16_t udp_claimed_ports[] = {
    0,     7,     13,    19,    37,    49,    53,    67,    68,    69,    88,    111,   123,
    137,   138,   161,   162,   173,   177,   213,   269,   319,   320,   389,   427,   434,
    464,   473,   496,   500,   502,   513,   514,   520,   521,   524,   525,   539,   546,
    547,   573,   623,   631,   646,   654,   664,   698,   699,   701,   750,   853,   854,
    910,   921,   925,   1001,  1044,  1052,  1069,  1089,  1090,  1091,  1101,  1113,  1153,
    1194,  1293,  1547,  1628,  1629,  1645,  1646,  1700,  1701,  1718,  1719,  1745,  1755,
    1812,  1813,  1900,  1985,  2029,  2048,  2055,  2067,  2099,  2123,  2152,  2157,  2190,
    2221,  2222,  2231,  2246,  2268,  2269,  2313,  2345,  2424,  2427,  2428,  2727,  2887,
    2944,  2945,  2948,  2949,  2960,  3000,  3121,  3130,  3205,  3222,  3250,  3333,  3343,
    3357,  3386,  3389,  3452,  3455,  3478,  3483,  3503,  3540,  3544,  3567,  3622,  3671,
    3784,  3785,  3792,  3799,  3804,  3819,  3863,  3956,  4000,  4011,  4058,  4305,  4306,
    4307,  4341,  4342,  4500,  4533,  4534,  4551,  4555,  4556,  4569,  4665,  4672,  4713,
    4729,  4739,  4754,  4784,  4789,  4790,  4791,  4991,  5000,  5001,  5031,  5050,  5060,
    5072,  5094,  5246,  5247,  5264,  5265,  5350,  5351,  5353,  5355,  5404,  5405,  5436,
    5555,  5567,  5678,  5683,  5684,  5868,  6060,  6073,  6081,  6084,  6087,  6118,  6160,
    6343,  6543,  6635,  6666,  6696,  6784,  6970,  7000,  7001,  7002,  7003,  7004,  7005,
    7006,  7007,  7008,  7009,  7010,  7021,  7074,  7075,  7255,  7275,  7784,  8000,  8116,
    8161,  8200,  8211,  8600,  8611,  8612,  8613,  8614,  8755,  8767,  8805,  8848,  9003,
    9200,  9201,  9202,  9203,  9214,  9600,  9875,  9877,  9899,  9901,  9955,  9956,  9996,
    9999,  10253, 10500, 11211, 11273, 11898, 12000, 12001, 12002, 12003, 12004, 12220, 12222,
    12223, 13400, 13819, 13907, 13910, 17220, 17500, 17754, 17755, 17756, 18246, 19132, 19788,
    19948, 19999, 20000, 20561, 22222, 23272, 24576, 24577, 25826, 26000, 27036, 27500, 27910,
    27950, 27951, 27952, 27953, 27960, 27961, 27962, 27963, 30030, 32000, 32512, 34962, 34980,
    37008, 41170, 44818, 45564, 47000, 47808, 49999, 54328, 56000, 56001, 56500, 56501, 57000,
    57001, 57032, 57033, 57500, 57501, 57532, 57533, 59000, 59001, 59032, 59033, 59500, 59501,
    59532, 59533, 60001};

bool udp_port_claimed(std::uint16_t port) {
    return std::binary_search(std::begin(udp_claimed_ports), std::end(udp_claimed_ports), port);
}

// The UDP ports of the tunnels the walk opens: VXLAN, Geneve, Teredo, GTP-U.
bool udp_tunnel(std::uint16_t port) {
    return port == 4789 || port == 6081 || port == 3544 || port == 2152;
}

// Link types as pcap_datalink() gives them.
constexpr int dlt_null = 0, dlt_en10mb = 1, dlt_raw = 12, dlt_raw_bsd = 14, linktype_raw = 101,
              dlt_loop = 108, dlt_linux_sll = 113, dlt_nflog = 239, dlt_ipv4 = 228, dlt_ipv6 = 229,
              dlt_linux_sll2 = 276;

inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint16_t native16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

inline std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Two endpoints or a datagram: two addresses in 16-byte slots and 64 bits of the rest.
struct Key {
    std::uint64_t w[5] = {0, 0, 0, 0, 0};
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        std::uint64_t h = 0x9e3779b97f4a7c15ull;
        for (const std::uint64_t w : k.w)
            h = mix(h ^ w);
        return static_cast<std::size_t>(h);
    }
};

inline void put_address(std::uint64_t* slot, const std::uint8_t* a, std::size_t len) {
    std::uint8_t bytes[16] = {};
    std::memcpy(bytes, a, len);
    std::memcpy(slot, bytes, 16);
}

enum class Options { readable, unreadable, unsure };

// How the dissector reads the options of a hop-by-hop or destination options header of `len`
// bytes with `avail` bytes captured from its start. An option may run past the header, not past
// the packet. Options other than padding, router alert, jumbo payload and tunnel limit, at their
// proper lengths, have dissectors of their own that may give up on what they find: unsure.
Options read_options(const std::uint8_t* h, std::size_t len, std::size_t avail) {
    std::size_t off = 2;
    bool plain = true;
    while (off < len) {
        if (h[off] == 0) {  // Pad1
            ++off;
            continue;
        }
        if (off + 2 > avail || off + 2 + h[off + 1] > avail)
            return Options::unreadable;
        const std::uint8_t type = h[off], n = h[off + 1];
        plain = plain && (type == 1 || (type == 5 && n == 2) || (type == 0xC2 && n == 4) ||
                          (type == 4 && n == 1));
        off += 2u + n;
    }
    return plain ? Options::readable : Options::unsure;
}

// The conversation of a TCP header, with the endpoints in the dissector's order: the first is
// the greater (address bytes, then port), and a segment from it runs in direction 0.
Key conversation_key(std::uint8_t family, const std::uint8_t* src, const std::uint8_t* dst,
                     std::uint16_t sport, std::uint16_t dport, std::uint8_t& direction) {
    const std::size_t len = family == 4 ? 4 : 16;
    const int c = std::memcmp(src, dst, len);
    const bool from_greater = c > 0 || (c == 0 && sport > dport);
    direction = from_greater ? 0 : 1;
    Key k;
    put_address(k.w, from_greater ? src : dst, len);
    put_address(k.w + 2, from_greater ? dst : src, len);
    const std::uint16_t pa = from_greater ? sport : dport, pb = from_greater ? dport : sport;
    k.w[4] = std::uint64_t{pa} | std::uint64_t{pb} << 16 | std::uint64_t{family} << 32;
    return k;
}

Key datagram_key(std::uint8_t family, const std::uint8_t* src, const std::uint8_t* dst,
                 std::uint32_t id) {
    const std::size_t len = family == 4 ? 4 : 16;
    Key k;
    put_address(k.w, src, len);
    put_address(k.w + 2, dst, len);
    k.w[4] = std::uint64_t{id} | std::uint64_t{family} << 32;
    return k;
}

// The dissector's state of one conversation as one run sees it.
struct Flows {
    static constexpr std::uint8_t present = 4;  // bits 0 and 1: base of direction 0, 1 set
    std::uint32_t stream = 0;
    std::uint32_t base[2] = {0, 0};
    std::uint8_t bits = 0;
};

struct Segment {
    Key key;
    std::uint8_t direction = 0;
    std::uint32_t seq = 0, ack = 0;
    std::uint16_t flags = 0;
    bool analysed = false;
};

// A SYN without ACK whose sequence number is not its direction's base begins a new
// conversation on the same endpoints.
bool begins_stream(const Flows& f, const Segment& s) {
    if (!(f.bits & Flows::present))
        return true;
    return (s.flags & (tcp_syn | tcp_ack)) == tcp_syn && (f.bits & (1u << s.direction)) &&
           s.seq != f.base[s.direction];
}

// What a segment of the conversation teaches about its base sequence numbers.
void observe(Flows& f, const Segment& s) {
    const unsigned fwd = s.direction, rev = fwd ^ 1u;
    // A SYN with ACK off its direction's base moves the base, analysed or not.
    if ((s.flags & (tcp_syn | tcp_ack)) == (tcp_syn | tcp_ack) && (f.bits & (1u << fwd)) &&
        s.seq != f.base[fwd])
        f.base[fwd] = s.seq;
    if (!s.analysed)
        return;
    if (!(f.bits & (1u << fwd))) {
        f.base[fwd] = (s.flags & tcp_syn) ? s.seq : s.seq - 1;
        f.bits |= static_cast<std::uint8_t>(1u << fwd);
    }
    if (!(f.bits & (1u << rev)) && (s.flags & tcp_ack)) {
        f.base[rev] = s.ack - 1;
        f.bits |= static_cast<std::uint8_t>(1u << rev);
    }
}

struct Conversation {
    Flows global;  // the whole capture
    Flows home;    // the piece the endpoints hash to
    std::uint16_t piece = 0;
};

struct Datagram {
    std::uint16_t piece = 0;
    bool by_tcp = false;                // placed by the TCP header of its first fragment
    std::uint32_t length = UINT32_MAX;  // known once the last fragment came
    std::uint64_t serial = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> have;  // sorted, merged byte ranges
    std::array<std::uint8_t, head_size> head{};
    // Where overlapping fragments disagree, the dissector keeps the bytes of the fragment with
    // the lowest offset, the earlier one of equal offsets: per head byte, the offset (in units
    // of 8, as fragments are) of the fragment it came from.
    std::array<std::uint8_t, head_size> from;

    Datagram() { from.fill(0xFF); }

    void add(std::uint32_t offset, std::uint32_t len, const std::uint8_t* data) {
        const std::uint32_t end = offset + len;
        const auto unit = static_cast<std::uint8_t>(offset / 8);
        for (std::size_t x = offset; x < end && x < head_size; ++x)
            if (from[x] == 0xFF || from[x] > unit) {
                head[x] = data[x - offset];
                from[x] = unit;
            }
        auto it = std::lower_bound(have.begin(), have.end(), std::make_pair(offset, offset));
        if (it != have.begin() && std::prev(it)->second >= offset)
            --it;
        std::uint32_t lo = offset, hi = end;
        auto last = it;
        while (last != have.end() && last->first <= hi) {
            lo = std::min(lo, last->first);
            hi = std::max(hi, last->second);
            ++last;
        }
        it = have.erase(it, last);
        have.insert(it, {lo, hi});
    }
    bool complete() const {
        return length != UINT32_MAX && !have.empty() && have.front().first == 0 &&
               have.front().second >= length;
    }
};

// Thrown when the walk meets a fragment in a packet whose bytes are still libpcap's: reading
// ahead would overwrite them. The caller copies the packet and walks it again; nothing changed
// before the first fragment.
struct NeedOwnedBytes {};

struct Frame {
    pcap_pkthdr hdr{};
    const std::uint8_t* data = nullptr;
    std::uint64_t number = 0;
    bool owned = false;
};

// libpcap's packets, with a read-ahead queue for the rare datagram whose first fragment comes
// late.
class Source {
public:
    explicit Source(pcap_t* p) : p_(p) {}

    bool next(Frame& f) {
        if (!ahead_.empty()) {
            current_ = std::move(ahead_.front());
            ahead_.pop_front();
            ahead_bytes_ -= current_.data.size();
            f = {current_.hdr, current_.data.data(), current_.number, true};
            return true;
        }
        if (ended_)
            return false;
        pcap_pkthdr* hdr = nullptr;
        const u_char* data = nullptr;
        const int rc = pcap_next_ex(p_, &hdr, &data);
        if (rc != 1) {
            end(rc);
            return false;
        }
        f = {*hdr, data, ++read_, false};
        return true;
    }

    void own(Frame& f) {
        if (f.owned)
            return;
        current_.hdr = f.hdr;
        current_.data.assign(f.data, f.data + f.hdr.caplen);
        current_.number = f.number;
        f.data = current_.data.data();
        f.owned = true;
    }

    // Calls visit(frame) on the packets after the current one, reading more as needed, until it
    // returns true (then true) or the read-ahead limits are reached (false).
    template <class Visit>
    bool scan_ahead(Visit&& visit) {
        for (std::size_t i = 0;; ++i) {
            if (i == ahead_.size()) {
                if (ended_ || ahead_.size() >= read_ahead_packets ||
                    ahead_bytes_ >= read_ahead_bytes)
                    return false;
                pcap_pkthdr* hdr = nullptr;
                const u_char* data = nullptr;
                const int rc = pcap_next_ex(p_, &hdr, &data);
                if (rc != 1) {
                    end(rc);
                    return false;
                }
                Held h;
                h.hdr = *hdr;
                h.data.assign(data, data + hdr->caplen);
                h.number = ++read_;
                ahead_bytes_ += h.data.size();
                ahead_.push_back(std::move(h));
            }
            const Held& h = ahead_[i];
            Frame f{h.hdr, h.data.data(), h.number, true};
            if (visit(f))
                return true;
        }
    }

    const std::string& error() const { return error_; }

private:
    struct Held {
        pcap_pkthdr hdr{};
        std::vector<std::uint8_t> data;
        std::uint64_t number = 0;
    };
    void end(int rc) {
        ended_ = true;
        if (rc == PCAP_ERROR)
            error_ = pcap_geterr(p_);
    }

    pcap_t* p_;
    std::deque<Held> ahead_;
    std::size_t ahead_bytes_ = 0;
    Held current_;
    std::uint64_t read_ = 0;
    bool ended_ = false;
    std::string error_;
};

// What the walk of one packet found, and the state it changes.
class Splitter {
public:
    Splitter(unsigned pieces, int dlt, Source& source)
        : pieces_(pieces), dlt_(dlt), source_(source), maps_(pieces) {}

    std::uint16_t home(const Key& k) const {
        return static_cast<std::uint16_t>(KeyHash{}(k) % pieces_);
    }

    // Walks one packet; returns its piece and numbers its TCP headers. Throws NeedOwnedBytes
    // (before changing anything) for a packet with fragments whose bytes it does not own.
    std::uint16_t place(const Frame& f);

    // Sets the packet's piece unless an outer layer already did; `by_tcp` when a TCP header
    // chose it.
    void constrain(std::uint16_t piece, bool by_tcp) {
        if (!placed_) {
            placed_ = true;
            piece_ = piece;
            by_tcp_ = by_tcp;
        }
    }
    void add_segment(const Segment& s) { segments_.push_back(s); }

    // Adds a fragment to the dissector's reassembly and places the packet with its datagram
    // (place_new decides for a new one). True when the datagram is complete: then `head` holds
    // its first bytes and `length` its length.
    bool fragment(const Key& key, std::uint32_t offset, std::uint32_t len, bool more,
                  const std::uint8_t* data, const std::function<std::optional<Key>()>& place_new,
                  std::array<std::uint8_t, head_size>& head, std::uint32_t& length);

    int dlt() const { return dlt_; }
    Source& source() { return source_; }

    std::uint32_t tcp_streams() const { return next_stream_; }
    std::uint64_t unplaced() const { return unplaced_; }
    std::uint64_t stray() const { return stray_; }
    const std::string& unmappable() const { return unmappable_; }
    // A packet whose TCP headers the splitter may not see as the dissector does.
    void unsure(const char* what) {
        if (unsure_.empty())
            unsure_ = what;
    }
    const std::string& unsure() const { return unsure_; }
    std::vector<std::vector<std::uint32_t>>& maps() { return maps_; }

private:
    // Numbers a TCP header of a packet in `piece`; true when its conversation lives elsewhere.
    bool number(const Segment& s, std::uint16_t piece, std::uint64_t frame);

    unsigned pieces_;
    int dlt_;
    Source& source_;
    std::unordered_map<Key, Conversation, KeyHash> conversations_;
    std::unordered_map<Key, Flows, KeyHash> elsewhere_;  // conversations outside their home
    std::unordered_map<Key, Datagram, KeyHash> datagrams_;
    std::deque<std::pair<Key, std::uint64_t>> datagram_order_;
    std::uint64_t datagram_serial_ = 0;
    std::vector<std::vector<std::uint32_t>> maps_;
    std::uint32_t next_stream_ = 0;
    std::uint64_t unplaced_ = 0, stray_ = 0;
    std::string unmappable_, unsure_;
    // per packet
    bool placed_ = false, by_tcp_ = false;
    std::uint16_t piece_ = 0;
    std::vector<Segment> segments_;
};

struct Ctx {
    std::uint8_t family = 0;
    const std::uint8_t* src = nullptr;
    const std::uint8_t* dst = nullptr;
    std::uint32_t vlan = 0;
    bool fragmented = false;  // an unreassembled first fragment
    bool in_error = false;    // inside the packet an ICMP error quotes
    bool owned = false;       // the bytes stay valid while reading ahead
    int depth = 0;
};

// One walk over a packet's headers. `apply` numbers TCP headers and feeds the reassembly;
// `first_tcp` only finds the first TCP header's endpoints; `find_fragment` adds the fragments of
// one datagram to a probe.
class Walker {
public:
    enum class Mode { apply, first_tcp, find_fragment };

    Walker(Splitter& s, Mode mode, Key target = {}, Datagram* probe = nullptr)
        : s_(s), mode_(mode), target_(target), probe_(probe) {}

    bool found() const { return found_; }
    const std::optional<Key>& first() const { return first_; }

    void link(int dlt, const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);
    void proto(std::uint8_t proto, const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);
    // `claimed`: the length the IPv6 header gives, which a fragment's length comes from.
    void ipv6_chain(std::uint8_t next, const std::uint8_t* p, std::size_t off, std::size_t cap,
                    std::size_t rep, Ctx c, std::size_t claimed = SIZE_MAX);

private:
    void ethernet(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);
    void ethertype(std::uint16_t type, const std::uint8_t* p, std::size_t cap, std::size_t rep,
                   Ctx c);
    void ip_by_version(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);
    void ipv4(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);
    void ipv6(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);
    void fragment(bool v6, const Key& key, std::uint32_t offset, std::uint32_t len, bool more,
                  const std::uint8_t* data, std::uint8_t next, Ctx c);
    void tcp(const std::uint8_t* p, std::size_t cap, std::size_t rep, const Ctx& c);
    void udp(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c, bool lite);
    void tunnel(std::uint16_t port, const std::uint8_t* d, std::size_t dc, std::size_t dr, Ctx c);
    void gre(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);
    void mpls(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);
    void teredo(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);
    void gtpu(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c);

    Splitter& s_;
    Mode mode_;
    Key target_;
    Datagram* probe_;
    bool done_ = false, found_ = false;
    std::optional<Key> first_;
};

void Walker::link(int dlt, const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c) {
    rep = std::max(rep, cap);
    switch (dlt) {
        case dlt_en10mb:
            ethernet(p, cap, rep, c);
            return;
        case dlt_linux_sll:
            if (cap < 16)
                return;
            // netlink and radiotap carry no IP the walk could read
            if (be16(p + 2) == 824 || be16(p + 2) == 803)
                return;
            ethertype(be16(p + 14), p + 16, cap - 16, rep - 16, c);
            return;
        case dlt_linux_sll2:
            if (cap < 20)
                return;
            if (be16(p + 8) == 824 || be16(p + 8) == 803)
                return;
            ethertype(be16(p), p + 20, cap - 20, rep - 20, c);
            return;
        case dlt_null:
        case dlt_loop: {
            if (cap < 4)
                return;
            std::uint32_t family = dlt == dlt_loop ? be32(p) : le32(p);
            if (family & 0xFFFF0000u)  // written by a host of the other byte order
                family = __builtin_bswap32(family);
            if (family == 2)
                ipv4(p + 4, cap - 4, rep - 4, c);
            else if (family == 24 || family == 28 || family == 30)
                ipv6(p + 4, cap - 4, rep - 4, c);
            return;
        }
        case dlt_raw:
        case dlt_raw_bsd:
        case linktype_raw:
            ip_by_version(p, cap, rep, c);
            return;
        case dlt_ipv4:
            ipv4(p, cap, rep, c);
            return;
        case dlt_ipv6:
            ipv6(p, cap, rep, c);
            return;
        case dlt_nflog: {
            // Header (family, version, resource id), then type-length-values in the reading host's
            // byte order (libpcap swaps them); type 9 holds the packet.
            if (cap < 4)
                return;
            const std::uint8_t family = p[0];
            std::size_t off = 4;
            while (off + 4 <= cap) {
                const std::uint16_t len = native16(p + off);
                const std::uint16_t type = native16(p + off + 2) & 0x7FFF;
                if (len < 4 || off + len > rep)
                    return;
                if (type == 9) {
                    const std::size_t pcap_ = std::min<std::size_t>(cap - off - 4, len - 4u);
                    if (family == 2)
                        ipv4(p + off + 4, pcap_, len - 4u, c);
                    else if (family == 10)
                        ipv6(p + off + 4, pcap_, len - 4u, c);
                    return;
                }
                off += (len + 3u) & ~3u;
            }
            return;
        }
        default:
            return;
    }
}

void Walker::ethernet(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c) {
    if (cap < 14)
        return;
    ethertype(be16(p + 12), p + 14, cap - 14, rep - 14, c);
}

void Walker::ethertype(std::uint16_t type, const std::uint8_t* p, std::size_t cap, std::size_t rep,
                       Ctx c) {
    if (++c.depth > max_depth)
        return;
    for (;;) {
        switch (type) {
            case 0x8100:
            case 0x88a8:
            case 0x9100:
                if (cap < 4)
                    return;
                c.vlan = be16(p) & 0x0FFFu;
                type = be16(p + 2);
                p += 4, cap -= 4, rep -= 4;
                continue;
            case 0x0800:
                ipv4(p, cap, rep, c);
                return;
            case 0x86DD:
                ipv6(p, cap, rep, c);
                return;
            case 0x8847:
            case 0x8848:
                mpls(p, cap, rep, c);
                return;
            case 0x8864:  // PPPoE session: version and type, code, session, length, PPP protocol
                if (cap < 8 || p[0] != 0x11 || p[1] != 0)
                    return;
                if (be16(p + 6) == 0x0021)
                    ipv4(p + 8, cap - 8, rep - 8, c);
                else if (be16(p + 6) == 0x0057)
                    ipv6(p + 8, cap - 8, rep - 8, c);
                return;
            default:
                // An 802.3 length: only LLC with a SNAP header names a protocol.
                if (type <= 1500 && cap >= 8 && p[0] == 0xAA && p[1] == 0xAA && p[2] == 0x03 &&
                    p[3] == 0 && p[4] == 0 && p[5] == 0) {
                    type = be16(p + 6);
                    p += 8, cap -= 8, rep -= 8;
                    if (type > 1500)
                        continue;
                }
                return;
        }
    }
}

void Walker::mpls(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c) {
    for (;;) {
        if (cap < 4)
            return;
        const bool bottom = p[2] & 1;
        p += 4, cap -= 4, rep -= 4;
        if (bottom)
            break;
    }
    ip_by_version(p, cap, rep, c);
}

void Walker::ip_by_version(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c) {
    if (cap < 1)
        return;
    if (p[0] >> 4 == 4)
        ipv4(p, cap, rep, c);
    else if (p[0] >> 4 == 6)
        ipv6(p, cap, rep, c);
}

void Walker::ipv4(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c) {
    if (++c.depth > max_depth || done_ || cap < 20 || p[0] >> 4 != 4)
        return;
    const std::size_t hlen = (p[0] & 0x0Fu) * 4u;
    std::size_t total = be16(p + 2);
    if (total == 0)  // segmentation offload: the frame holds the length
        total = rep;
    if (hlen < 20 || total < hlen || cap < hlen)
        return;
    const std::size_t rep_ip = std::min(rep, total), cap_ip = std::min(cap, rep_ip);
    if (cap_ip < hlen)
        return;
    c.family = 4;
    c.src = p + 12;
    c.dst = p + 16;
    const std::uint8_t protocol = p[9];
    const std::uint16_t frag = be16(p + 6);
    const std::uint32_t offset = (frag & 0x1FFFu) * 8u;
    const bool more = frag & 0x2000u;
    const std::uint8_t* payload = p + hlen;
    const std::size_t pcap_ = cap_ip - hlen, prep = rep_ip - hlen;
    if (more || offset) {
        // The dissector reassembles a fragment whose bytes are all captured; the key mixes the
        // protocol, identification, addresses and VLAN.
        if (total > hlen && pcap_ >= total - hlen) {
            const std::uint32_t id =
                std::uint32_t{protocol} ^ be16(p + 4) ^ be32(p + 12) ^ be32(p + 16) ^ c.vlan;
            fragment(false, datagram_key(4, p + 12, p + 16, id), offset,
                     static_cast<std::uint32_t>(total - hlen), more, payload, protocol, c);
        } else if (offset == 0) {
            c.fragmented = true;
            proto(protocol, payload, pcap_, prep, c);
        }
        return;
    }
    c.fragmented = false;
    proto(protocol, payload, pcap_, prep, c);
}

void Walker::ipv6(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c) {
    if (++c.depth > max_depth || done_ || cap < 40 || p[0] >> 4 != 6)
        return;
    // A payload length of 0 leaves the dissector nothing, jumbograms aside.
    const std::size_t total = 40u + be16(p + 4);
    const std::size_t rep_ip = std::min(rep, total), cap_ip = std::min(cap, rep_ip);
    c.family = 6;
    c.src = p + 8;
    c.dst = p + 24;
    c.fragmented = false;
    ipv6_chain(p[6], p, 40, cap_ip, rep_ip, c, total);
}

// Extension headers from `off` on, up to the upper-layer protocol.
void Walker::ipv6_chain(std::uint8_t next, const std::uint8_t* p, std::size_t off, std::size_t cap,
                        std::size_t rep, Ctx c, std::size_t claimed) {
    for (int n = 0; n < max_depth && !done_; ++n) {
        switch (next) {
            case 0:      // hop-by-hop options
            case 43:     // routing
            case 60:     // destination options
            case 140: {  // shim6 (mobility and host identity headers end the walk)
                // The dissector gives up on a header it cannot read whole, or whose options
                // run past it.
                if (cap < off + 2)
                    return;
                const std::size_t len = (p[off + 1] + 1u) * 8u;
                if (cap < off + len)
                    return;
                if (next == 0 || next == 60) {
                    const Options o = read_options(p + off, len, cap - off);
                    if (o == Options::unreadable)
                        return;
                    if (o == Options::unsure && mode_ == Mode::apply)
                        s_.unsure("IPv6 options the splitter cannot read as the dissector does");
                }
                next = p[off];
                off += len;
                break;
            }
            case 51: {  // authentication header
                if (cap < off + 2)
                    return;
                const std::size_t len = (p[off + 1] + 2u) * 4u;
                next = p[off];
                off += len;
                break;
            }
            case 44: {  // fragment
                if (cap < off + 8)
                    return;
                const std::uint8_t inner = p[off];
                const std::uint16_t fo = be16(p + off + 2);
                const std::uint32_t offset = fo & 0xFFF8u;
                const bool more = fo & 1u;
                const std::uint32_t ident = be32(p + off + 4);
                off += 8;
                if (off > rep)
                    return;
                if (offset == 0 && !more) {  // an atomic fragment is no fragment
                    next = inner;
                    break;
                }
                // Reassembled only when every byte the header claims was captured.
                const std::size_t whole = claimed == SIZE_MAX ? rep : claimed;
                if (whole > off && cap >= whole) {
                    fragment(true, datagram_key(6, c.src, c.dst, ident), offset,
                             static_cast<std::uint32_t>(whole - off), more, p + off, inner, c);
                }
                return;  // unlike IPv4, an unreassembled first fragment is only data
            }
            default:
                if (off > cap)
                    return;
                proto(next, p + off, cap - off, rep - off, c);
                return;
        }
        if (off > rep)
            return;
    }
}

void Walker::fragment(bool v6, const Key& key, std::uint32_t offset, std::uint32_t len, bool more,
                      const std::uint8_t* data, std::uint8_t next, Ctx c) {
    // The first TCP header in the first bytes of a datagram.
    auto first_tcp_of = [&](const std::uint8_t* d, std::size_t n) {
        Walker w(s_, Mode::first_tcp);
        Ctx fc = c;
        fc.fragmented = true;
        if (v6)
            w.ipv6_chain(next, d, 0, n, n, fc);
        else
            w.proto(next, d, n, n, fc);
        return w.first();
    };
    switch (mode_) {
        case Mode::first_tcp:
            if (offset == 0) {
                c.fragmented = true;
                if (v6)
                    ipv6_chain(next, data, 0, len, len, c);
                else
                    proto(next, data, len, len, c);
            }
            return;
        case Mode::find_fragment:
            if (key == target_) {
                probe_->add(offset, len, data);
                if (!more && probe_->length == UINT32_MAX)
                    probe_->length = offset + len;
                found_ = done_ = true;
            }
            return;
        case Mode::apply:
            if (!c.owned)
                throw NeedOwnedBytes{};
            break;
    }
    // A new datagram goes where the TCP header in its first bytes says. When they are not all
    // here (a later fragment came first, or a first fragment too short to show the headers),
    // the datagram's fragments ahead fill them in.
    auto place_new = [&]() {
        Datagram probe;
        probe.add(offset, len, data);
        if (!more)
            probe.length = offset + len;
        std::optional<Key> tcp;
        auto decided = [&]() {
            const std::size_t have =
                !probe.have.empty() && probe.have.front().first == 0
                    ? std::min<std::size_t>(probe.have.front().second, head_size)
                    : 0;
            if (have > 0 && (tcp = first_tcp_of(probe.head.data(), have)))
                return true;
            return have >= std::min<std::size_t>(probe.length, head_size);
        };
        if (decided())
            return tcp;
        s_.source().scan_ahead([&](const Frame& f) {
            Walker w(s_, Mode::find_fragment, key, &probe);
            Ctx fc;
            fc.owned = true;
            w.link(s_.dlt(), f.data, f.hdr.caplen, f.hdr.len, fc);
            return w.found() && decided();
        });
        return tcp;
    };
    std::array<std::uint8_t, head_size> head;
    std::uint32_t length = 0;
    if (!s_.fragment(key, offset, len, more, data, place_new, head, length))
        return;
    // The datagram is complete: its payload is dissected from here.
    c.fragmented = false;
    const std::size_t hcap = std::min<std::size_t>(length, head_size);
    if (v6)
        ipv6_chain(next, head.data(), 0, hcap, length, c);
    else
        proto(next, head.data(), hcap, length, c);
}

void Walker::proto(std::uint8_t protocol, const std::uint8_t* p, std::size_t cap, std::size_t rep,
                   Ctx c) {
    if (done_ || ++c.depth > max_depth)
        return;
    switch (protocol) {
        case 6:
            tcp(p, cap, rep, c);
            return;
        case 17:
            udp(p, cap, rep, c, false);
            return;
        case 136:
            udp(p, cap, rep, c, true);
            return;
        case 47:
            gre(p, cap, rep, c);
            return;
        case 4:
            ipv4(p, cap, rep, c);
            return;
        case 41:
            ipv6(p, cap, rep, c);
            return;
        case 51:  // authentication header
            if (cap >= 2 && cap >= (p[1] + 2u) * 4u) {
                const std::size_t len = (p[1] + 2u) * 4u;
                proto(p[0], p + len, cap - len, rep - len, c);
            }
            return;
        case 1:  // ICMP errors quote the packet they answer
            if (cap >= 8 && (p[0] == 3 || p[0] == 4 || p[0] == 5 || p[0] == 11 || p[0] == 12)) {
                c.in_error = true;
                ipv4(p + 8, cap - 8, rep - 8, c);
            }
            return;
        case 58:
            if (cap >= 8 && p[0] >= 1 && p[0] <= 4) {
                c.in_error = true;
                ipv6(p + 8, cap - 8, rep - 8, c);
            }
            return;
        default:
            return;
    }
}

void Walker::tcp(const std::uint8_t* p, std::size_t cap, std::size_t rep, const Ctx& c) {
    switch (mode_) {
        case Mode::find_fragment:
            return;
        case Mode::first_tcp:
            if (cap >= 4) {
                std::uint8_t dir = 0;
                first_ = conversation_key(c.family, c.src, c.dst, be16(p), be16(p + 2), dir);
                done_ = true;
            }
            return;
        case Mode::apply:
            break;
    }
    // The dissector reads the header up to the window before it looks up the conversation.
    if (cap < 16)
        return;
    Segment s;
    s.key = conversation_key(c.family, c.src, c.dst, be16(p), be16(p + 2), s.direction);
    s.seq = be32(p + 4);
    s.ack = be32(p + 8);
    s.flags = be16(p + 12) & 0x0FFFu;
    s.analysed = !c.fragmented && !c.in_error && rep >= (p[12] >> 4) * 4u;
    s_.constrain(s_.home(s.key), true);
    s_.add_segment(s);
}

void Walker::udp(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c, bool lite) {
    if (cap < 8)
        return;
    const std::uint16_t sport = be16(p), dport = be16(p + 2), ulen = be16(p + 4);
    if (!lite && ulen != 0 && ulen < 8)
        return;
    // UDP-Lite's length field is its checksum coverage: the datagram is what IP leaves.
    const std::size_t urep = (lite || ulen == 0 || ulen > rep) ? rep : ulen;
    const std::size_t ucap = std::min(cap, urep);
    const std::uint8_t* d = p + 8;
    const std::size_t dc = ucap - 8, dr = urep - 8;
    // The dissector tries the lower port first, the higher one when nothing claims the lower.
    const std::uint16_t low = std::min(sport, dport), high = std::max(sport, dport);
    const bool low_claimed = low != 0 && udp_port_claimed(low);
    if (!low_claimed) {
        tunnel(high, d, dc, dr, c);
        return;
    }
    const auto holds_tcp = [&](std::uint16_t port) {
        Walker w(s_, Mode::first_tcp);
        w.tunnel(port, d, dc, dr, c);
        return w.first().has_value();
    };
    if (mode_ != Mode::apply || (udp_tunnel(low) && holds_tcp(low))) {
        tunnel(low, d, dc, dr, c);
        return;
    }
    // Whether the lower port's dissector leaves the packet to the tunnel on the higher one is
    // its own affair: that matters when the tunnel holds TCP.
    if (udp_tunnel(high) && holds_tcp(high))
        s_.unsure("a UDP tunnel on its higher port behind a lower port the dissector reads");
}

void Walker::tunnel(std::uint16_t port, const std::uint8_t* d, std::size_t dc, std::size_t dr,
                    Ctx c) {
    switch (port) {
        case 4789:  // VXLAN
            if (dc >= 8)
                ethernet(d + 8, dc - 8, dr - 8, c);
            return;
        case 6081: {  // Geneve
            if (dc < 8 || d[0] >> 6 != 0)
                return;
            const std::size_t h = 8u + (d[0] & 0x3Fu) * 4u;
            if (dc < h)
                return;
            if (be16(d + 2) == 0x6558)
                ethernet(d + h, dc - h, dr - h, c);
            else
                ethertype(be16(d + 2), d + h, dc - h, dr - h, c);
            return;
        }
        case 3544:
            teredo(d, dc, dr, c);
            return;
        case 2152:
            gtpu(d, dc, dr, c);
            return;
        default:
            return;
    }
}

void Walker::teredo(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c) {
    std::size_t off = 0;
    if (cap >= off + 4 && be16(p + off) == 0x0001)  // authentication
        off += 4u + p[off + 2] + p[off + 3] + 9u;
    if (cap >= off + 2 && be16(p + off) == 0x0000)  // origin indication
        off += 8;
    if (off < cap)
        ipv6(p + off, cap - off, rep - off, c);
}

void Walker::gtpu(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c) {
    // Version 1, protocol type GTP, message T-PDU.
    if (cap < 8 || p[0] >> 5 != 1 || !(p[0] & 0x10) || p[1] != 0xFF)
        return;
    std::size_t off = 8;
    if (p[0] & 0x07) {
        off = 12;
        if (cap < off)
            return;
        std::uint8_t next = (p[0] & 0x04) ? p[11] : 0;
        while (next != 0) {
            if (cap < off + 1 || p[off] == 0)
                return;
            const std::size_t len = p[off] * 4u;
            if (cap < off + len)
                return;
            next = p[off + len - 1];
            off += len;
        }
    }
    if (off < cap)
        ip_by_version(p + off, cap - off, rep - off, c);
}

void Walker::gre(const std::uint8_t* p, std::size_t cap, std::size_t rep, Ctx c) {
    if (cap < 4)
        return;
    const std::uint16_t flags = be16(p), type = be16(p + 2);
    std::size_t off = 4;
    if (flags & (0x8000u | 0x4000u))  // checksum and offset
        off += 4;
    if (flags & 0x2000u)  // key
        off += 4;
    if (flags & 0x1000u)  // sequence number
        off += 4;
    if (flags & 0x4000u) {  // source route entries, up to an empty one
        for (;;) {
            if (cap < off + 4)
                return;
            const bool last = be16(p + off) == 0 && p[off + 3] == 0;
            off += 4u + p[off + 3];
            if (last)
                break;
        }
    }
    if (cap < off)
        return;
    p += off, cap -= off, rep -= off;
    switch (type) {
        case 0x6558:  // transparent Ethernet bridging
            ethernet(p, cap, rep, c);
            return;
        case 0x88BE:  // ERSPAN: type II has an 8-byte header and a sequence number, type I neither
            if (flags & 0x1000u) {
                if (cap >= 8)
                    ethernet(p + 8, cap - 8, rep - 8, c);
            } else {
                ethernet(p, cap, rep, c);
            }
            return;
        case 0x22EB:  // ERSPAN type III, with an optional platform subheader
            if (cap >= 12) {
                const std::size_t h = (p[11] & 1u) ? 20 : 12;
                if (cap >= h)
                    ethernet(p + h, cap - h, rep - h, c);
            }
            return;
        default:
            ethertype(type, p, cap, rep, c);
            return;
    }
}

bool Splitter::fragment(const Key& key, std::uint32_t offset, std::uint32_t len, bool more,
                        const std::uint8_t* data,
                        const std::function<std::optional<Key>()>& place_new,
                        std::array<std::uint8_t, head_size>& head, std::uint32_t& length) {
    auto it = datagrams_.find(key);
    if (it == datagrams_.end()) {
        const std::optional<Key> tcp = place_new();
        it = datagrams_.emplace(key, Datagram{}).first;
        it->second.piece = tcp ? home(*tcp) : 0;
        it->second.by_tcp = tcp.has_value();
        it->second.serial = ++datagram_serial_;
        datagram_order_.emplace_back(key, it->second.serial);
        while (datagrams_.size() > max_datagrams && !datagram_order_.empty()) {
            const auto [old, serial] = datagram_order_.front();
            datagram_order_.pop_front();
            const auto o = datagrams_.find(old);
            if (o != datagrams_.end() && o->second.serial == serial && o != it)
                datagrams_.erase(o);
        }
    }
    Datagram& d = it->second;
    constrain(d.piece, d.by_tcp);
    if (!more && d.length == UINT32_MAX)
        d.length = offset + len;
    d.add(offset, len, data);
    if (!d.complete())
        return false;
    head = d.head;
    length = d.length;
    datagrams_.erase(it);
    return true;
}

std::uint16_t Splitter::place(const Frame& f) {
    placed_ = by_tcp_ = false;
    piece_ = 0;
    segments_.clear();
    Walker w(*this, Walker::Mode::apply);
    Ctx c;
    c.owned = f.owned;
    w.link(dlt_, f.data, f.hdr.caplen, f.hdr.len, c);
    if (!by_tcp_)
        ++unplaced_;
    bool stray = false;
    for (const Segment& s : segments_)
        stray = number(s, piece_, f.number) || stray;
    if (stray)
        ++stray_;
    return piece_;
}

bool Splitter::number(const Segment& s, std::uint16_t piece, std::uint64_t frame) {
    auto [it, inserted] = conversations_.try_emplace(s.key);
    Conversation& conv = it->second;
    if (inserted)
        conv.piece = home(s.key);
    if (begins_stream(conv.global, s)) {
        conv.global = Flows{};
        conv.global.stream = next_stream_++;
        conv.global.bits = Flows::present;
    }
    observe(conv.global, s);

    Flows* local = &conv.home;
    if (piece != conv.piece) {
        Key k = s.key;
        k.w[4] |= std::uint64_t{piece} << 48;
        local = &elsewhere_[k];
    }
    std::vector<std::uint32_t>& map = maps_[piece];
    if (begins_stream(*local, s)) {
        *local = Flows{};
        local->stream = static_cast<std::uint32_t>(map.size());
        local->bits = Flows::present;
        map.push_back(conv.global.stream);
    } else if (map[local->stream] != conv.global.stream && unmappable_.empty()) {
        unmappable_ = "frame " + std::to_string(frame) + " is TCP stream " +
                      std::to_string(conv.global.stream) + " in the whole capture but stream " +
                      std::to_string(map[local->stream]) + "'s continuation in piece " +
                      std::to_string(piece);
    }
    observe(*local, s);
    return piece != conv.piece;
}

// Follows the pcapng block structure of the bytes libpcap reads, for what libpcap drops: TLS
// secrets, interfaces of other link types, and blocks the dissector counts as frames.
class BlockTracker {
public:
    void feed(const std::uint8_t* p, std::size_t n) {
        while (n > 0 && state_ != State::off) {
            if (state_ == State::skip) {
                const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
                skip_ -= k, p += k, n -= k;
                if (skip_ == 0)
                    state_ = State::header;
                continue;
            }
            const std::size_t k = std::min(n, sizeof header_ - have_);
            std::memcpy(header_ + have_, p, k);
            have_ += k, p += k, n -= k;
            if (have_ == sizeof header_)
                block();
        }
    }

    bool secrets = false;
    std::optional<std::uint16_t> first_link, other_link;
    std::optional<std::uint32_t> frame_block;  // a block type the dissector turns into frames

private:
    enum class State { header, skip, off };
    std::uint32_t u32(const std::uint8_t* p) const { return swapped_ ? be32(p) : le32(p); }
    void block() {
        have_ = 0;
        const std::uint32_t raw_type = le32(header_);
        if (first_) {
            first_ = false;
            if (raw_type != 0x0A0D0D0A) {  // pcap, or something libpcap will refuse
                state_ = State::off;
                return;
            }
        }
        if (raw_type == 0x0A0D0D0A) {
            const std::uint32_t magic = le32(header_ + 8);
            if (magic == 0x1A2B3C4D)
                swapped_ = false;
            else if (magic == 0x4D3C2B1A)
                swapped_ = true;
            else {
                state_ = State::off;
                return;
            }
        }
        const std::uint32_t type = u32(header_), length = u32(header_ + 4);
        if (length < 12 || length % 4 != 0) {  // libpcap stops there too
            state_ = State::off;
            return;
        }
        if (type == 1) {
            const std::uint16_t link =
                swapped_ ? be16(header_ + 8) : static_cast<std::uint16_t>(le32(header_ + 8));
            if (!first_link)
                first_link = link;
            else if (link != *first_link && !other_link)
                other_link = link;
        } else if (type == 0x0000000A) {
            secrets = true;
        } else if ((type == 0x00000009 || type == 0x00000BAD || type == 0x40000BAD ||
                    (type >= 0x200 && type <= 0x2FF)) &&
                   !frame_block) {
            // systemd journal exports, custom blocks and event blocks are frames there
            frame_block = type;
        }
        skip_ = length - sizeof header_;
        state_ = skip_ ? State::skip : State::header;
    }

    State state_ = State::header;
    bool first_ = true, swapped_ = false;
    std::uint8_t header_[12] = {};
    std::size_t have_ = 0;
    std::uint64_t skip_ = 0;
};

std::string quoted(const fs::path& p) {
    std::string out(1, '\'');
    out += p.string();
    out += '\'';
    return out;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The capture as libpcap reads it, with every byte also passed through the block tracker.
class Input {
public:
    Input(const fs::path& path, int fd) : path_(path) {
        io_.fd = fd;
        io_.tracker = &tracker_;
#ifdef __GLIBC__
        const cookie_io_functions_t functions{&Input::read, nullptr, nullptr, &Input::close};
        file_ = fopencookie(&io_, "r", functions);
        if (!file_) {
            ::close(fd);
            throw IoError("capture " + quoted(path) + ": cannot read: " + std::strerror(errno));
        }
#else
        // Without stream cookies the tracker reads the file once on its own first.
        std::vector<std::uint8_t> buffer(1u << 20);
        for (;;) {
            const ssize_t r = ::read(fd, buffer.data(), buffer.size());
            if (r <= 0)
                break;
            tracker_.feed(buffer.data(), static_cast<std::size_t>(r));
        }
        ::lseek(fd, 0, SEEK_SET);
        file_ = fdopen(fd, "r");
        if (!file_) {
            ::close(fd);
            throw IoError("capture " + quoted(path) + ": cannot read: " + std::strerror(errno));
        }
#endif
        // glibc gives a stream the buffer size asked only with the buffer itself
        std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_ = pcap_fopen_offline_with_tstamp_precision(file_, PCAP_TSTAMP_PRECISION_NANO, errbuf);
        if (!pcap_) {
            std::fclose(file_);
            file_ = nullptr;
            open_error_ = errbuf[0] ? errbuf : "not a capture libpcap reads";
        }
    }
    ~Input() {
        if (pcap_)
            pcap_close(pcap_);  // closes the file
        else if (file_)
            std::fclose(file_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    pcap_t* pcap() const {
        return pcap_;
    }
    const std::string& open_error() const {
        return open_error_;
    }
    const BlockTracker& tracker() const {
        return tracker_;
    }

private:
    struct Io {
        int fd = -1;
        BlockTracker* tracker = nullptr;
    };
#ifdef __GLIBC__
    static ssize_t read(void* cookie, char* buf, std::size_t size) {
        auto* io = static_cast<Io*>(cookie);
        ssize_t r;
        do
            r = ::read(io->fd, buf, size);
        while (r < 0 && errno == EINTR);
        if (r > 0)
            io->tracker->feed(reinterpret_cast<const std::uint8_t*>(buf),
                              static_cast<std::size_t>(r));
        return r;
    }
    static int close(void* cookie) {
        return ::close(static_cast<Io*>(cookie)->fd);
    }
#endif

    fs::path path_;
    Io io_;
    BlockTracker tracker_;
    std::vector<char> buffer_ = std::vector<char>(1u << 20);
    FILE* file_ = nullptr;
    pcap_t* pcap_ = nullptr;
    std::string open_error_;
};

// Writes files on background threads, so that the kernel's cost of writing (most of a split's
// time) spreads over cores: each file on one thread, in the order its bytes came; at most
// `budget` bytes copied and not yet written, the caller waiting past that.
class Writers {
public:
    Writers(unsigned threads, std::size_t budget) : budget_(budget) {
        for (unsigned i = 0; i < threads; ++i) {
            lanes_.push_back(std::make_unique<Lane>());
            Lane* lane = lanes_.back().get();  // lanes_ may move while the thread starts
            lane->thread = std::thread([this, lane] { run(*lane); });
        }
    }
    ~Writers() {
        stop();
        for (const auto& f : files_)
            if (f->fd >= 0)
                ::close(f->fd);
    }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    // Creates (or truncates) `path`; returns its number. Throws IoError.
    std::size_t open(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            throw IoError("piece " + quoted(path) + ": cannot write: " + std::strerror(errno));
        files_.push_back(std::make_unique<File>());
        files_.back()->fd = fd;
        files_.back()->path = path;
        return files_.size() - 1;
    }

    // Queues a copy of the bytes; false when an earlier write to the file failed.
    bool write(std::size_t file, const void* data, std::size_t n) {
        File& f = *files_[file];
        if (f.error.load())
            return false;
        std::vector<std::uint8_t> buffer;
        {
            std::unique_lock lock(budget_mutex_);
            budget_cv_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + n <= budget_; });
            in_flight_ += n;
            if (!pool_.empty()) {
                buffer = std::move(pool_.back());
                pool_.pop_back();
            }
        }
        const auto* p = static_cast<const std::uint8_t*>(data);
        buffer.assign(p, p + n);
        Lane& lane = *lanes_[file % lanes_.size()];
        {
            std::lock_guard lock(lane.mutex);
            lane.jobs.push_back({file, std::move(buffer)});
        }
        lane.cv.notify_one();
        return true;
    }

    // Waits for every queued byte, then closes the files. Throws IoError for the first file
    // that could not be written.
    void finish() {
        stop();
        for (const auto& f : files_) {
            const int fd = f->fd;
            f->fd = -1;
            if (::close(fd) != 0 && !f->error.load())
                f->error = errno;
            if (f->error.load())
                throw IoError("piece " + quoted(f->path) +
                              ": cannot write: " + std::strerror(f->error.load()));
        }
    }

private:
    struct File {
        int fd = -1;
        fs::path path;
        std::atomic<int> error{0};  // the first write's errno
    };
    struct Job {
        std::size_t file;
        std::vector<std::uint8_t> data;
    };
    struct Lane {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Job> jobs;
        bool stopping = false;
        std::thread thread;
    };

    void run(Lane& lane) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(lane.mutex);
                lane.cv.wait(lock, [&] { return lane.stopping || !lane.jobs.empty(); });
                if (lane.jobs.empty())
                    return;
                job = std::move(lane.jobs.front());
                lane.jobs.pop_front();
            }
            File& f = *files_[job.file];
            const std::uint8_t* p = job.data.data();
            std::size_t left = job.data.size();
            while (left > 0 && !f.error.load()) {
                const ssize_t w = ::write(f.fd, p, left);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    f.error = w < 0 ? errno : EIO;
                    break;
                }
                p += w;
                left -= static_cast<std::size_t>(w);
            }
            {
                std::lock_guard lock(budget_mutex_);
                in_flight_ -= job.data.size();
                job.data.clear();
                pool_.push_back(std::move(job.data));
            }
            budget_cv_.notify_one();
        }
    }
    void stop() {
        for (const auto& lane : lanes_) {
            {
                std::lock_guard lock(lane->mutex);
                lane->stopping = true;
            }
            lane->cv.notify_one();
        }
        for (const auto& lane : lanes_)
            if (lane->thread.joinable())
                lane->thread.join();
    }

    std::size_t budget_;
    std::vector<std::unique_ptr<File>> files_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::mutex budget_mutex_;
    std::condition_variable budget_cv_;
    std::size_t in_flight_ = 0;
    std::vector<std::vector<std::uint8_t>> pool_;
};

// The pieces being written; removed again unless the split is kept. pcap_dump writes each piece
// into a stream whose buffer, when full, goes to the writers.
class Pieces {
public:
    Pieces(const fs::path& folder, unsigned n, pcap_t* p)
        : writers_(std::min(n, 8u), 64u << 20),
          // the streams' buffers together hold at most 64 MiB
          chunk_(std::clamp<std::size_t>((64u << 20) / n, 64u << 10, 1u << 20)) {
        out_.resize(n);
        try {
            open(folder, p);
        } catch (...) {
            close_all();
            remove_all();
            throw;
        }
    }
    ~Pieces() {
        close_all();
        if (!kept_)
            remove_all();
    }
    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    void write(std::uint16_t k, const Frame& f) {
        Out& o = out_[k];
        pcap_dump(reinterpret_cast<u_char*>(o.dumper), &f.hdr, f.data);
        const auto n = static_cast<std::uint32_t>(f.number);
        const std::uint8_t le[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 24)};
        o.numbers.insert(o.numbers.end(), le, le + 4);
        if (o.numbers.size() >= chunk_)
            flush_numbers(o);
        ++o.packets;
        o.bytes += f.hdr.caplen;
    }

    // Writes out what is buffered and closes every file; throws IoError on a failed write.
    void finish() {
        for (Out& o : out_) {
            flush_numbers(o);
            const bool ok =
                pcap_dump_flush(o.dumper) == 0 && !std::ferror(pcap_dump_file(o.dumper));
            pcap_dump_close(o.dumper);  // closes the stream
            o.dumper = nullptr;
            o.stream = nullptr;
            if (!ok)
                fail(o.capture, "the stream failed");
        }
        writers_.finish();
    }

    void keep(SplitResult& r) {
        kept_ = true;
        for (const Out& o : out_) {
            SplitPiece piece;
            piece.capture = o.capture;
            piece.frames = o.frames;
            piece.packets = o.packets;
            piece.bytes = o.bytes;
            r.pieces.push_back(std::move(piece));
        }
    }

private:
    struct Out {
        fs::path capture, frames;
        std::size_t capture_file = 0, frames_file = 0;
        struct Cookie {
            Writers* writers;
            std::size_t file;
        } cookie{};
        FILE* stream = nullptr;
        std::vector<char> buffer;  // the stream's, kept until it is closed
        pcap_dumper_t* dumper = nullptr;
        std::vector<std::uint8_t> numbers;
        std::uint64_t packets = 0, bytes = 0;
    };
    [[noreturn]] static void fail(const fs::path& p, const std::string& why) {
        throw IoError("piece " + quoted(p) + ": cannot write: " + why);
    }
    void flush_numbers(Out& o) {
        if (!o.numbers.empty() &&
            !writers_.write(o.frames_file, o.numbers.data(), o.numbers.size()))
            fail(o.frames, "an earlier write failed");
        o.numbers.clear();
    }
#ifdef __GLIBC__
    static ssize_t stream_write(void* cookie, const char* buf, std::size_t size) {
        auto* c = static_cast<Out::Cookie*>(cookie);
        if (!c->writers->write(c->file, buf, size)) {
            errno = EIO;
            return -1;
        }
        return static_cast<ssize_t>(size);
    }
    static int stream_close(void*) {
        return 0;
    }
#endif
    void open(const fs::path& folder, pcap_t* p) {
        for (unsigned k = 0; k < out_.size(); ++k) {
            Out& o = out_[k];
            o.capture = folder / ("piece-" + std::to_string(k) + ".pcap");
            o.frames = folder / ("piece-" + std::to_string(k) + ".frames");
            o.capture_file = writers_.open(o.capture);
            o.frames_file = writers_.open(o.frames);
            o.numbers.reserve(chunk_);
#ifdef __GLIBC__
            o.cookie = {&writers_, o.capture_file};
            const cookie_io_functions_t functions{nullptr, &Pieces::stream_write, nullptr,
                                                  &Pieces::stream_close};
            o.stream = fopencookie(&o.cookie, "w", functions);
#else
            o.stream = std::fopen(o.capture.c_str(), "wb");  // written on this thread
#endif
            if (!o.stream)
                fail(o.capture, std::strerror(errno));
            o.buffer.resize(chunk_);
            std::setvbuf(o.stream, o.buffer.data(), _IOFBF, o.buffer.size());
            o.dumper = pcap_dump_fopen(p, o.stream);
            if (!o.dumper) {
                std::fclose(o.stream);
                o.stream = nullptr;
                fail(o.capture, pcap_geterr(p));
            }
        }
    }
    void remove_all() {
        std::error_code ec;
        for (const Out& o : out_) {
            if (o.capture.empty())
                continue;
            fs::remove(o.capture, ec);
            fs::remove(o.frames, ec);
        }
    }
    void close_all() {
        for (Out& o : out_) {
            if (o.dumper)
                pcap_dump_close(o.dumper);
            else if (o.stream)
                std::fclose(o.stream);
            o.dumper = nullptr;
            o.stream = nullptr;
        }
    }

    Writers writers_;
    std::size_t chunk_;
    std::vector<Out> out_;
    bool kept_ = false;
};

bool readable_link_type(int dlt) {
    switch (dlt) {
        case dlt_null:
        case dlt_en10mb:
        case dlt_raw:
        case dlt_raw_bsd:
        case linktype_raw:
        case dlt_loop:
        case dlt_linux_sll:
        case dlt_linux_sll2:
        case dlt_nflog:
        case dlt_ipv4:
        case dlt_ipv6:
            return true;
        default:
            return false;
    }
}

std::string link_name(int dlt) {
    const char* name = pcap_datalink_val_to_name(dlt);
    return (name ? std::string(name) : std::string("unknown")) + " (" + std::to_string(dlt) + ")";
}

// The block tracker's findings as a refusal, if any.
std::optional<std::pair<SplitRefusal, std::string>> block_refusal(const BlockTracker& t) {
    if (t.secrets)
        return std::make_pair(SplitRefusal::secrets,
                              "it holds TLS secrets (a Decryption Secrets Block) the pieces would "
                              "lose");
    if (t.other_link)
        return std::make_pair(SplitRefusal::mixed_link_types,
                              "its interfaces have different link types (" +
                                  std::to_string(*t.first_link) + " and " +
                                  std::to_string(*t.other_link) + ")");
    if (t.frame_block)
        return std::make_pair(SplitRefusal::foreign_block,
                              "it holds a pcapng block of type " + hex(*t.frame_block) +
                                  ", which the dissector counts as a frame and libpcap skips");
    return std::nullopt;
}

}  // namespace

SplitResult split_capture(const fs::path& capture, const fs::path& folder,
                          const SplitOptions& options) {
    if (options.pieces < 1 || options.pieces > max_pieces)
        throw Error("split_capture: pieces must be 1 to " + std::to_string(max_pieces) + ", not " +
                    std::to_string(options.pieces));
    SplitResult r;
    auto refuse = [&](SplitRefusal kind, const std::string& why) {
        r.refusal = kind;
        r.reason = "capture " + quoted(capture) + " is not split: " + why;
        r.pieces.clear();
        return r;
    };

    const int fd = ::open(capture.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw IoError("capture " + quoted(capture) + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const std::string why = S_ISDIR(st.st_mode) ? "is a directory" : std::strerror(errno);
        ::close(fd);
        throw IoError("capture " + quoted(capture) + ": cannot open: " + why);
    }
    if (S_ISREG(st.st_mode) && !options.force &&
        static_cast<std::uint64_t>(st.st_size) < options.min_bytes) {
        ::close(fd);
        return refuse(SplitRefusal::too_small, std::to_string(st.st_size) + " bytes, below the " +
                                                   std::to_string(options.min_bytes) +
                                                   " worth splitting");
    }

    Input input(capture, fd);
    if (!input.pcap())
        return refuse(SplitRefusal::unreadable, "libpcap cannot read it: " + input.open_error());
    const int dlt = pcap_datalink(input.pcap());
    if (!readable_link_type(dlt))
        return refuse(SplitRefusal::link_type,
                      "the splitter does not read link type " + link_name(dlt));

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw IoError("folder " + quoted(folder) + ": cannot create: " + ec.message());
    Pieces pieces(folder, options.pieces, input.pcap());
    Source source(input.pcap());
    Splitter splitter(options.pieces, dlt, source);

    Frame f;
    while (source.next(f)) {
        if (auto b = block_refusal(input.tracker()))
            return refuse(b->first, b->second);
        if (f.number > UINT32_MAX)
            return refuse(SplitRefusal::read_error, "more frames than 4294967295");
        std::uint16_t piece;
        try {
            piece = splitter.place(f);
        } catch (const NeedOwnedBytes&) {
            source.own(f);
            piece = splitter.place(f);
        }
        if (!splitter.unmappable().empty())
            return refuse(SplitRefusal::unmappable, splitter.unmappable());
        if (!splitter.unsure().empty())
            return refuse(SplitRefusal::uncertain_packet,
                          "frame " + std::to_string(f.number) + " holds " + splitter.unsure());
        pieces.write(piece, f);
        ++r.frames;
    }
    if (auto b = block_refusal(input.tracker()))
        return refuse(b->first, b->second);
    if (!source.error().empty()) {
        if (source.error().find("truncated") == std::string::npos)
            return refuse(
                SplitRefusal::read_error,
                "libpcap stopped after frame " + std::to_string(r.frames) + ": " + source.error());
        r.truncated = source.error();
    }
    pieces.finish();
    pieces.keep(r);
    for (std::size_t k = 0; k < r.pieces.size(); ++k)
        r.pieces[k].streams = std::move(splitter.maps()[k]);
    r.tcp_streams = splitter.tcp_streams();
    r.unplaced_frames = splitter.unplaced();
    r.stray_frames = splitter.stray();
    return r;
}

FrameNumberReader::FrameNumberReader(const fs::path& path)
    : path_(path), in_(path, std::ios::binary), buffer_(64u << 10) {
    if (!in_)
        throw IoError("frame numbers " + quoted(path) + ": cannot open");
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size % 4 != 0)
        throw IoError("frame numbers " + quoted(path) + ": length is not a multiple of 4");
}

std::optional<std::uint32_t> FrameNumberReader::next() {
    if (end_ - pos_ < 4) {
        const std::size_t rest = end_ - pos_;
        std::memmove(buffer_.data(), buffer_.data() + pos_, rest);
        in_.read(buffer_.data() + rest, static_cast<std::streamsize>(buffer_.size() - rest));
        if (in_.bad())
            throw IoError("frame numbers " + quoted(path_) + ": cannot read");
        pos_ = 0;
        end_ = rest + static_cast<std::size_t>(in_.gcount());
        if (end_ < 4)
            return std::nullopt;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(buffer_.data() + pos_);
    pos_ += 4;
    return le32(p);
}

}  // namespace vorlane::tarvik
