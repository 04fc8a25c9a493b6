// SPDX-License-Identifier: Apache-2.0
// The capture splitter against the real dissector: the committed captures and small captures
// built here (VLAN tags, IPv6 extension headers, IP fragments, traffic without TCP, port reuse,
// cooked and raw link types, tunnels), each checked frame by frame with tshark; and the
// captures it refuses to split.

#include "capture/splitter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/resource.h>

#include "model/error.h"
#include "tests/capture/split_check.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using vorlane::IoError;
using vorlane::testing::check_split;
using vorlane::testing::fixture;
using vorlane::testing::joined;
using vorlane::testing::TempDir;
namespace tarvik = vorlane::tarvik;

using Bytes = std::vector<std::uint8_t>;

// ---- packet building

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

enum : std::uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

Bytes tcp(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
          std::uint8_t flags, const std::string& data = {}) {
    Bytes b;
    put16(b, sport);
    put16(b, dport);
    put32(b, seq);
    put32(b, ack);
    b.push_back(5 << 4);
    b.push_back(flags);
    put16(b, 65535);
    put32(b, 0);  // checksum (not checked by the dissector) and urgent pointer
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes udp(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
    Bytes b;
    put16(b, sport);
    put16(b, dport);
    put16(b, static_cast<std::uint16_t>(8 + payload.size()));
    put16(b, 0);
    return cat(b, payload);
}

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

Bytes ipv4(const V4& src, const V4& dst, std::uint8_t proto, const Bytes& payload,
           std::uint16_t id = 1, std::uint16_t fragment = 0, std::size_t total = 0) {
    Bytes b = {0x45, 0};
    put16(b, static_cast<std::uint16_t>(total ? total : 20 + payload.size()));
    put16(b, id);
    put16(b, fragment);
    b.push_back(64);
    b.push_back(proto);
    put16(b, 0);
    b.insert(b.end(), src.begin(), src.end());
    b.insert(b.end(), dst.begin(), dst.end());
    return cat(b, payload);
}

// One IPv4 datagram cut into fragments at the given payload offsets (multiples of 8).
std::vector<Bytes> fragments4(const V4& src, const V4& dst, std::uint8_t proto,
                              const Bytes& payload, std::uint16_t id,
                              const std::vector<std::size_t>& cuts) {
    std::vector<Bytes> out;
    std::vector<std::size_t> at = {0};
    for (const std::size_t cut : cuts)
        if (cut < payload.size())
            at.push_back(cut);
    at.push_back(payload.size());
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
        const bool more = i + 2 < at.size();
        const auto flags = static_cast<std::uint16_t>((more ? 0x2000 : 0) | at[i] / 8);
        out.push_back(ipv4(src, dst, proto, slice(payload, at[i], at[i + 1]), id, flags));
    }
    return out;
}

Bytes ipv6(const V6& src, const V6& dst, std::uint8_t next, const Bytes& payload) {
    Bytes b;
    put32(b, 0x60000000);
    put16(b, static_cast<std::uint16_t>(payload.size()));
    b.push_back(next);
    b.push_back(64);
    b.insert(b.end(), src.begin(), src.end());
    b.insert(b.end(), dst.begin(), dst.end());
    return cat(b, payload);
}

// An extension header of eight bytes (hop-by-hop, routing or destination options).
Bytes extension(std::uint8_t next, std::uint8_t type) {
    if (type == 43)  // routing type 0 with no segments left
        return {next, 0, 0, 0, 0, 0, 0, 0};
    return {next, 0, 1, 4, 0, 0, 0, 0};  // a PadN option
}

std::vector<Bytes> fragments6(const V6& src, const V6& dst, std::uint8_t next, const Bytes& payload,
                              std::uint32_t id, std::size_t cut) {
    std::vector<Bytes> out;
    for (int i = 0; i < 2; ++i) {
        Bytes h = {next, 0};
        const std::size_t offset = i == 0 ? 0 : cut;
        put16(h, static_cast<std::uint16_t>(offset | (i == 0 ? 1 : 0)));
        put32(h, id);
        out.push_back(
            ipv6(src, dst, 44,
                 cat(h, i == 0 ? slice(payload, 0, cut) : slice(payload, cut, payload.size()))));
    }
    return out;
}

Bytes ethernet(std::uint16_t type, const Bytes& payload,
               const std::vector<std::uint16_t>& vlans = {}, std::uint16_t outer_tag = 0x8100) {
    Bytes b = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
    for (std::size_t i = 0; i < vlans.size(); ++i) {
        put16(b, i == 0 ? outer_tag : 0x8100);
        put16(b, vlans[i]);
    }
    put16(b, type);
    return cat(b, payload);
}
Bytes eth4(const Bytes& ip, const std::vector<std::uint16_t>& vlans = {},
           std::uint16_t outer = 0x8100) {
    return ethernet(0x0800, ip, vlans, outer);
}
Bytes eth6(const Bytes& ip) {
    return ethernet(0x86DD, ip);
}

struct Packet {
    Bytes data;
    std::size_t caplen = SIZE_MAX;  // cut short while capturing
};

void write_pcap(const fs::path& path, int dlt, const std::vector<Packet>& packets) {
    pcap_t* dead = pcap_open_dead(dlt, 262144);
    pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(d, nullptr) << pcap_geterr(dead);
    std::uint32_t second = 1700000000;
    for (const Packet& p : packets) {
        pcap_pkthdr h{};
        h.ts.tv_sec = second++;
        h.len = static_cast<bpf_u_int32>(p.data.size());
        h.caplen = static_cast<bpf_u_int32>(std::min(p.caplen, p.data.size()));
        pcap_dump(reinterpret_cast<u_char*>(d), &h, p.data.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
}

// A TCP connection between two endpoints: handshake, a request, an answer, and a close.
enum class Close { fin, rst, none };
struct Peers {
    std::function<Bytes(const Bytes& segment, bool from_client)> wrap;  // segment -> frame
    std::uint16_t client_port, server_port;
};
std::vector<Bytes> connection(const Peers& p, std::uint32_t isn_c, std::uint32_t isn_s,
                              Close close = Close::fin) {
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string ok = "HTTP/1.1 204 No Content\r\n\r\n";
    const auto c = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t f,
                       const std::string& d = {}) {
        return p.wrap(tcp(p.client_port, p.server_port, seq, ack, f, d), true);
    };
    const auto s = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t f,
                       const std::string& d = {}) {
        return p.wrap(tcp(p.server_port, p.client_port, seq, ack, f, d), false);
    };
    const auto g = static_cast<std::uint32_t>(get.size()),
               o = static_cast<std::uint32_t>(ok.size());
    std::vector<Bytes> out = {c(isn_c, 0, SYN), s(isn_s, isn_c + 1, SYN | ACK),
                              c(isn_c + 1, isn_s + 1, ACK), c(isn_c + 1, isn_s + 1, PSH | ACK, get),
                              s(isn_s + 1, isn_c + 1 + g, PSH | ACK, ok)};
    if (close == Close::fin) {
        out.push_back(c(isn_c + 1 + g, isn_s + 1 + o, FIN | ACK));
        out.push_back(s(isn_s + 1 + o, isn_c + 2 + g, FIN | ACK));
        out.push_back(c(isn_c + 2 + g, isn_s + 2 + o, ACK));
    } else if (close == Close::rst) {
        out.push_back(c(isn_c + 1 + g, isn_s + 1 + o, RST | ACK));
    }
    return out;
}

const V4 client4 = {10, 0, 0, 1}, server4 = {10, 0, 0, 2}, router4 = {10, 0, 0, 254};
V4 host4(std::uint8_t n) {
    return {192, 168, 1, n};
}
const V6 client6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const V6 server6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

Peers v4_peers(const std::function<Bytes(const Bytes& ip)>& link, V4 c, V4 s, std::uint16_t cport,
               std::uint16_t sport = 80) {
    return {[=](const Bytes& seg, bool from_client) {
                return link(from_client ? ipv4(c, s, 6, seg) : ipv4(s, c, 6, seg));
            },
            cport, sport};
}

// Interleaves connections packet by packet, so that pieces see them at once.
std::vector<Packet> interleave(const std::vector<std::vector<Bytes>>& conns) {
    std::vector<Packet> out;
    for (std::size_t i = 0;; ++i) {
        bool any = false;
        for (const auto& c : conns)
            if (i < c.size()) {
                out.push_back({c[i]});
                any = true;
            }
        if (!any)
            return out;
    }
}
void append(std::vector<Packet>& out, const std::vector<Bytes>& packets) {
    for (const Bytes& b : packets)
        out.push_back({b});
}

// ---- the cases

struct Built {
    std::string name;
    int dlt;
    std::vector<Packet> packets;
    // Frame numbers that must share a piece (a datagram's fragments with their connection).
    std::vector<std::vector<std::uint32_t>> together = {};
    std::uint64_t unplaced = UINT64_MAX;  // frames without TCP, when checked
    std::uint32_t streams = UINT32_MAX;   // global streams, when checked
};

std::vector<Built> built_cases() {
    std::vector<Built> cases;
    const auto plain = [](const Bytes& ip) { return eth4(ip); };

    {  // 802.1Q and QinQ (802.1ad outer tag, and the old 0x9100), the same ports on two VLANs
        std::vector<std::vector<Bytes>> conns;
        for (std::uint16_t i = 0; i < 6; ++i) {
            const std::vector<std::uint16_t> tags =
                i % 3 == 0 ? std::vector<std::uint16_t>{static_cast<std::uint16_t>(10 + i)}
                           : std::vector<std::uint16_t>{static_cast<std::uint16_t>(100 + i), 7};
            const std::uint16_t outer = i % 3 == 2 ? 0x9100 : (i % 3 == 1 ? 0x88a8 : 0x8100);
            conns.push_back(
                connection(v4_peers([=](const Bytes& ip) { return eth4(ip, tags, outer); }, client4,
                                    host4(static_cast<std::uint8_t>(i)),
                                    static_cast<std::uint16_t>(40000 + i)),
                           1000u * i, 5000u * i + 7));
        }
        conns.push_back(connection(
            v4_peers([](const Bytes& ip) { return eth4(ip, {20}); }, client4, server4, 41000), 1, 2,
            Close::none));
        conns.push_back(connection(
            v4_peers([](const Bytes& ip) { return eth4(ip, {21}); }, client4, server4, 41000), 1, 2,
            Close::none));
        cases.push_back({"vlan", DLT_EN10MB, interleave(conns), {}, 0, 7});
    }
    {  // IPv6 with extension headers before TCP, fragmented segments in and out of order
        std::vector<std::vector<Bytes>> conns;
        const std::uint8_t types[] = {0, 60, 43, 6};
        for (std::uint16_t i = 0; i < 4; ++i) {
            const std::uint8_t t = types[i];
            Peers p{[t](const Bytes& seg, bool from_client) {
                        const V6& a = from_client ? client6 : server6;
                        const V6& b = from_client ? server6 : client6;
                        if (t == 6)
                            return eth6(ipv6(a, b, 6, seg));
                        return eth6(ipv6(a, b, t, cat(extension(6, t), seg)));
                    },
                    static_cast<std::uint16_t>(50000 + i), 80};
            conns.push_back(connection(p, 100u + i, 900u + i));
        }
        std::vector<Packet> packets = interleave(conns);
        // A data segment of a fifth connection, cut in two, first in order and then reversed.
        const Bytes seg = tcp(50100, 80, 1000, 50, PSH | ACK, std::string(64, 'x'));
        const auto in_order = fragments6(client6, server6, 6, seg, 77, 48);
        const auto reversed = fragments6(client6, server6, 6, seg, 78, 48);
        const auto n = static_cast<std::uint32_t>(packets.size());
        packets.push_back({eth6(in_order[0])});
        packets.push_back({eth6(in_order[1])});
        packets.push_back({eth6(reversed[1])});
        packets.push_back({eth6(ipv6(server6, client6, 6, tcp(80, 50100, 50, 1064, ACK)))});
        packets.push_back({eth6(reversed[0])});
        cases.push_back({"ipv6", DLT_EN10MB, packets, {{n + 1, n + 2, n + 3, n + 4, n + 5}}, 0, 5});
    }
    {  // IPv4 fragments: in order, last first, a first fragment alone, one cut short, and UDP
        std::vector<Packet> packets;
        append(packets, connection(v4_peers(plain, client4, server4, 42000), 10, 20, Close::none));
        const Bytes seg = tcp(42000, 80, 11, 21, PSH | ACK, std::string(80, 'y'));
        const auto a = fragments4(client4, server4, 6, seg, 501, {40});
        const auto b = fragments4(client4, server4, 6, seg, 502, {24, 64});
        const auto c = fragments4(client4, server4, 6, seg, 503, {40});
        const auto d = fragments4(client4, server4, 6, seg, 504, {40});
        const Bytes dns = udp(5353, 53, Bytes(100, 0));
        const auto e = fragments4(client4, server4, 17, dns, 505, {56});
        append(packets, connection(v4_peers(plain, host4(9), server4, 42001), 30, 40));
        packets.push_back({eth4(a[0])});  // 14
        packets.push_back({eth4(a[1])});
        packets.push_back({eth4(b[2])});  // 16: a later fragment first
        packets.push_back({eth4(b[1])});
        packets.push_back({eth4(b[0])});
        packets.push_back({eth4(c[0])});       // 19: never completed
        Packet cut{eth4(d[0]), 14 + 20 + 20};  // 20: captured short, so dissected as it is
        packets.push_back(cut);
        packets.push_back({eth4(d[1])});
        packets.push_back({eth4(e[1])});  // 22: UDP, last fragment first
        packets.push_back({eth4(e[0])});
        cases.push_back({"ipv4 fragments",
                         DLT_EN10MB,
                         packets,
                         {{1, 14, 15, 16, 17, 18, 19, 20}, {22, 23}},
                         3,
                         2});
    }
    {  // traffic without TCP goes to piece 0
        std::vector<Packet> packets;
        const Bytes arp = {0,  1, 8, 0, 6, 4, 0, 1, 2, 0, 0,  0, 0, 1,
                           10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
        const auto tcp_packets =
            interleave({connection(v4_peers(plain, client4, server4, 43000), 1, 1),
                        connection(v4_peers(plain, client4, host4(3), 43001), 5, 5)});
        for (std::size_t i = 0; i < tcp_packets.size(); ++i) {
            packets.push_back(tcp_packets[i]);
            if (i % 4 == 0) {
                packets.push_back({ethernet(0x0806, arp)});
                packets.push_back({eth4(ipv4(client4, server4, 17, udp(5000, 53, Bytes(30, 1))))});
                packets.push_back({eth4(ipv4(client4, server4, 1, {8, 0, 0, 0, 0, 1, 0, 1}))});
            }
        }
        cases.push_back({"no tcp", DLT_EN10MB, packets, {}, 12, 2});
    }
    {  // port reuse: a new ISN after FIN and after RST starts a stream, the same ISN does not
        const Peers p = v4_peers(plain, client4, server4, 44000);
        std::vector<Packet> packets;
        append(packets, connection(p, 100, 900));
        append(packets, connection(p, 5000, 9000, Close::rst));  // new ISN after FIN
        append(packets, connection(p, 7000, 9500));              // new ISN after RST
        append(packets, connection(p, 7000, 9500));              // the same ISN again
        const Bytes syn = eth4(ipv4(client4, server4, 6, tcp(44001, 80, 3, 0, SYN)));
        packets.push_back({syn});  // retransmitted SYNs
        packets.push_back({syn});
        packets.push_back({eth4(ipv4(server4, client4, 6, tcp(80, 44000, 1, 0, SYN)))});
        append(packets, connection(v4_peers(plain, client4, server4, 44002), 1, 1));
        cases.push_back({"port reuse", DLT_EN10MB, packets, {}, 0, 6});
    }
    {  // Linux cooked captures, raw IP, loopback; several connections each
        const auto sll = [](const Bytes& ip) {
            Bytes h = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
            put16(h, 0x0800);
            return cat(h, ip);
        };
        const auto sll2 = [](const Bytes& ip) {
            Bytes h;
            put16(h, 0x0800);
            put16(h, 0);
            put32(h, 3);
            put16(h, 1);
            h.push_back(0);
            h.push_back(6);
            for (int i = 0; i < 8; ++i)
                h.push_back(0);
            return cat(h, ip);
        };
        const auto null_le = [](const Bytes& ip) { return cat({2, 0, 0, 0}, ip); };
        const auto loop = [](const Bytes& ip) { return cat({0, 0, 0, 2}, ip); };
        const auto raw = [](const Bytes& ip) { return ip; };
        const std::pair<const char*, std::pair<int, std::function<Bytes(const Bytes&)>>> links[] = {
            {"sll", {DLT_LINUX_SLL, sll}}, {"sll2", {DLT_LINUX_SLL2, sll2}},
            {"null", {DLT_NULL, null_le}}, {"loop", {DLT_LOOP, loop}},
            {"raw", {DLT_RAW, raw}},       {"ipv4", {DLT_IPV4, raw}}};
        for (const auto& [name, link] : links) {
            std::vector<std::vector<Bytes>> conns;
            for (std::uint8_t i = 0; i < 5; ++i)
                conns.push_back(connection(
                    v4_peers(link.second, client4, host4(i), static_cast<std::uint16_t>(45000 + i)),
                    i, i));
            cases.push_back({name, link.first, interleave(conns), {}, 0, 5});
        }
    }
    {  // tunnels (VXLAN, GRE, IP in IP, MPLS, PPPoE) and the TCP header an ICMP error quotes
        const auto vxlan = [](const Bytes& ip) {
            return eth4(ipv4(router4, server4, 17,
                             udp(52000, 4789, cat({8, 0, 0, 0, 0, 0, 1, 0}, eth4(ip)))));
        };
        const auto gre = [](const Bytes& ip) {
            return eth4(ipv4(router4, server4, 47, cat({0, 0, 0x08, 0x00}, ip)));
        };
        const auto ipip = [](const Bytes& ip) { return eth4(ipv4(router4, server4, 4, ip)); };
        const auto mpls = [](const Bytes& ip) {
            return ethernet(0x8847, cat({0, 1, 0, 64, 0, 2, 1, 64}, ip));
        };
        const auto pppoe = [](const Bytes& ip) {
            Bytes h = {0x11, 0, 0, 7};
            put16(h, static_cast<std::uint16_t>(ip.size() + 2));
            put16(h, 0x0021);
            return ethernet(0x8864, cat(h, ip));
        };
        std::vector<std::vector<Bytes>> conns;
        conns.push_back(connection(v4_peers(vxlan, client4, host4(1), 46000), 1, 2));
        conns.push_back(connection(v4_peers(gre, client4, host4(2), 46001), 3, 4));
        conns.push_back(connection(v4_peers(ipip, client4, host4(3), 46002), 5, 6));
        conns.push_back(connection(v4_peers(mpls, client4, host4(4), 46003), 7, 8));
        conns.push_back(connection(v4_peers(pppoe, client4, host4(5), 46004), 9, 10));
        conns.push_back(connection(v4_peers(plain, client4, host4(6), 46005), 11, 12));
        std::vector<Packet> packets = interleave(conns);
        // An error quoting a connection's SYN, then one quoting a SYN no connection had yet.
        const Bytes quoted = ipv4(client4, host4(6), 6, tcp(46005, 80, 11, 0, SYN));
        const Bytes fresh = ipv4(client4, host4(7), 6, tcp(46006, 80, 1, 0, SYN));
        packets.push_back({eth4(ipv4(router4, client4, 1, cat({3, 1, 0, 0, 0, 0, 0, 0}, quoted)))});
        packets.push_back({eth4(ipv4(router4, client4, 1, cat({11, 0, 0, 0, 0, 0, 0, 0}, fresh)))});
        append(packets, connection(v4_peers(plain, client4, host4(7), 46006), 1, 2));
        cases.push_back({"tunnels", DLT_EN10MB, packets, {}, 0, 7});
    }
    return cases;
}

class BuiltCapture : public ::testing::TestWithParam<Built> {};

TEST_P(BuiltCapture, PiecesGiveTheDissectorsOwnNumbers) {
    const Built& c = GetParam();
    TempDir dir;
    const fs::path capture = dir.path() / "built.pcap";
    write_pcap(capture, c.dlt, c.packets);
    for (const unsigned n : {1u, 3u}) {
        SCOPED_TRACE("pieces: " + std::to_string(n));
        const auto check = check_split(capture, n, dir.path() / ("pieces-" + std::to_string(n)));
        EXPECT_TRUE(check.problems.empty()) << joined(check.problems);
        if (!check.result.split())
            continue;
        if (c.unplaced != UINT64_MAX) {
            EXPECT_EQ(check.result.unplaced_frames, c.unplaced);
        }
        if (c.streams != UINT32_MAX) {
            EXPECT_EQ(check.result.tcp_streams, c.streams);
        }
        EXPECT_EQ(check.result.stray_frames, 0u);
        for (const auto& group : c.together)
            for (const std::uint32_t frame : group)
                EXPECT_EQ(check.piece_of[frame - 1], check.piece_of[group.front() - 1])
                    << "frame " << frame << " and frame " << group.front();
    }
}

std::string built_name(const ::testing::TestParamInfo<Built>& i) {
    std::string n = i.param.name;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}
INSTANTIATE_TEST_SUITE_P(Splitter, BuiltCapture, ::testing::ValuesIn(built_cases()), built_name);

// Random traffic over few endpoints, so that ports are reused often: odd flag combinations and
// sequence numbers, fragments in and out of order (some lost, some late by several packets),
// tunnels, ICMP errors, packets cut short, bogus header lengths. Seeded, so every run is the
// same; the dissector decides what is right.
std::vector<Packet> random_traffic(std::uint32_t seed, std::size_t count) {
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) {
        return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
    };
    const std::uint8_t flag_set[] = {SYN,       SYN | ACK, ACK, PSH | ACK, FIN | ACK,        RST,
                                     RST | ACK, FIN,       0,   SYN | FIN, SYN | 0x40 | 0x80};
    const std::uint32_t seqs[] = {0, 1, 100, 101, 5000, 5001, 0xFFFFFFFFu};
    const std::uint16_t cports[] = {1000, 1001, 1002}, sports[] = {80, 81};
    const V4 c4[] = {client4, {10, 0, 0, 3}}, s4[] = {server4, host4(1)};
    std::vector<Packet> out;
    std::vector<std::pair<std::size_t, Bytes>> late;  // (when, frame)
    std::uint16_t ip_id = 1;
    for (std::size_t i = 0; out.size() < count; ++i) {
        for (auto it = late.begin(); it != late.end();)
            if (it->first <= i) {
                out.push_back({it->second});
                it = late.erase(it);
            } else {
                ++it;
            }
        const bool v6 = pick(5) == 0;
        const bool from_client = pick(2) == 0;
        const std::uint16_t cp = cports[pick(3)], sp = sports[pick(2)];
        std::string data(pick(3) == 0 ? 0 : (pick(2) ? 10 : 60), 'd');
        Bytes seg = tcp(from_client ? cp : sp, from_client ? sp : cp,
                        pick(4) ? seqs[pick(7)] : static_cast<std::uint32_t>(rng()), seqs[pick(7)],
                        flag_set[pick(11)], data);
        const std::size_t odd = pick(30);
        if (odd == 0)
            seg[12] = 4 << 4;  // header shorter than 20
        else if (odd == 1)
            seg[12] = 15 << 4;  // header longer than the segment
        const std::size_t kind = pick(48);
        if (kind == 0) {  // no TCP at all
            out.push_back({eth4(ipv4(client4, server4, 17, udp(53, 5353, Bytes(12, 0))))});
            continue;
        }
        if (v6) {
            const V6& a = from_client ? client6 : server6;
            const V6& b = from_client ? server6 : client6;
            if (kind >= 40 && kind < 43) {  // an ICMPv6 error quoting the segment
                const Bytes quoted = ipv6(a, b, 6, seg);
                out.push_back({eth6(ipv6(server6, a, 58,
                                         cat({1, 0, 0, 0, 0, 0, 0, 0},
                                             slice(quoted, 0, pick(2) ? quoted.size() : 56))))});
            } else if (kind < 4 && seg.size() > 32) {
                auto f = fragments6(a, b, 6, seg, static_cast<std::uint32_t>(ip_id++), 16);
                if (kind == 1)
                    std::swap(f[0], f[1]);
                out.push_back({eth6(f[0])});
                late.emplace_back(i + 1 + pick(4), eth6(f[1]));
            } else if (kind < 6) {
                out.push_back({eth6(ipv6(a, b, 60, cat(extension(6, 60), seg)))});
            } else {
                out.push_back({eth6(ipv6(a, b, 6, seg))});
            }
            continue;
        }
        const V4& a = from_client ? c4[pick(2)] : s4[pick(2)];
        const V4& b = from_client ? s4[pick(2)] : c4[pick(2)];
        const Bytes ip = ipv4(a, b, 6, seg, ip_id++);
        if (kind < 5 && seg.size() >= 40) {  // fragments: in order, reversed, one lost, late
            auto f = fragments4(
                a, b, 6, seg, static_cast<std::uint16_t>(ip_id++),
                seg.size() > 48 ? std::vector<std::size_t>{16, 40} : std::vector<std::size_t>{16});
            if (kind == 1)
                std::reverse(f.begin(), f.end());
            if (kind == 2)
                f.erase(f.begin() + static_cast<std::ptrdiff_t>(pick(f.size())));
            for (std::size_t k = 0; k < f.size(); ++k) {
                // Late: every fragment after the first (kind 3), or the first itself (kind 4).
                if ((kind == 3 && k > 0) || (kind == 4 && k == 0))
                    late.emplace_back(i + 1 + pick(6), eth4(f[k]));
                else
                    out.push_back({eth4(f[k])});
            }
        } else if (kind >= 40 && kind < 42) {  // GRE with checksum, key and sequence number
            Bytes gre = {0xB0, 0, 0x08, 0x00};
            for (int k = 0; k < 12; ++k)
                gre.push_back(static_cast<std::uint8_t>(k));
            out.push_back({eth4(ipv4(router4, server4, 47, cat(gre, ip)))});
        } else if (kind >= 42 && kind < 44) {  // IPv4 options
            Bytes opt = ip;
            opt[0] = 0x46;
            opt.insert(opt.begin() + 20, {1, 1, 1, 0});
            opt[3] = static_cast<std::uint8_t>(opt[3] + 4);
            out.push_back({eth4(opt)});
        } else if (kind >= 44 && kind < 46) {  // a VXLAN datagram in fragments, maybe reversed
            const Bytes outer = udp(50000, 4789, cat({8, 0, 0, 0, 0, 0, 1, 0}, eth4(ip)));
            auto f =
                fragments4(router4, server4, 17, outer, static_cast<std::uint16_t>(ip_id++),
                           {pick(2) || outer.size() <= 72 ? std::size_t{32} : std::size_t{72}});
            if (kind == 45)
                std::swap(f[0], f[1]);
            out.push_back({eth4(f[0])});
            out.push_back({eth4(f[1])});
        } else if (kind == 46 && seg.size() >= 40) {
            // Fragments of two datagrams whose protocol and identification combine alike.
            const auto id = static_cast<std::uint16_t>(ip_id++);
            auto f = fragments4(a, b, 6, seg, id, {16});
            auto g =
                fragments4(a, b, 7, Bytes(40, 7), static_cast<std::uint16_t>(id ^ 6 ^ 7), {16});
            out.push_back({eth4(f[0])});
            out.push_back({eth4(g[1])});
            out.push_back({eth4(f[1])});
        } else if (kind < 7) {  // an ICMP error quoting the segment, whole or cut
            const Bytes quoted = slice(ip, 0, pick(2) ? ip.size() : 20 + 8 + 8 * pick(3));
            out.push_back({eth4(ipv4(router4, a, 1, cat({3, 1, 0, 0, 0, 0, 0, 0}, quoted)))});
        } else if (kind < 9) {
            out.push_back({eth4(ipv4(router4, server4, 17,
                                     udp(50000, 4789, cat({8, 0, 0, 0, 0, 0, 1, 0}, eth4(ip)))))});
        } else if (kind < 10) {
            out.push_back({eth4(ipv4(router4, server4, 4, ip))});
        } else if (kind < 12) {
            out.push_back({eth4(ip, {static_cast<std::uint16_t>(pick(3))})});
        } else if (kind < 14) {
            out.push_back({eth4(ip), 14 + 20 + std::size_t{10} + pick(12)});  // cut short
        } else {
            out.push_back({eth4(ip)});
        }
    }
    for (const auto& [when, frame] : late)
        out.push_back({frame});
    return out;
}

TEST(Splitter, RandomTrafficKeepsTheNumbering) {
    TempDir dir;
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const fs::path capture = dir.path() / ("random-" + std::to_string(seed) + ".pcap");
        write_pcap(capture, DLT_EN10MB, random_traffic(seed, 4000));
        const auto check = check_split(capture, 5, dir.path() / ("out-" + std::to_string(seed)));
        EXPECT_TRUE(check.problems.empty()) << joined(check.problems);
    }
}

// The same traffic with bytes changed at random and packets cut at random: never a crash, and
// still the dissector's own numbers.
TEST(Splitter, DamagedPacketsKeepTheNumbering) {
    TempDir dir;
    // Seeds whose damage the splitter can read as the dissector does (others are refused as
    // uncertain, which is sound too, but checks nothing).
    for (const std::uint32_t seed : {12u, 13u, 14u, 22u, 24u, 28u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::vector<Packet> packets = random_traffic(seed, 3000);
        for (Packet& p : packets) {
            const auto flips = rng() % 4;
            for (unsigned k = 0; k < flips; ++k)
                p.data[rng() % p.data.size()] = static_cast<std::uint8_t>(rng());
            if (rng() % 8 == 0)
                p.caplen = rng() % (p.data.size() + 1);
        }
        const fs::path capture = dir.path() / ("damaged-" + std::to_string(seed) + ".pcap");
        write_pcap(capture, DLT_EN10MB, packets);
        const auto check = check_split(capture, 4, dir.path() / ("out-" + std::to_string(seed)));
        ASSERT_TRUE(check.result.split()) << check.result.reason;
        // A stream may lie in two pieces only through a stray frame.
        std::vector<std::string> problems;
        for (const std::string& p : check.problems)
            if (check.result.stray_frames == 0 || p.find(" lies in ") == std::string::npos)
                problems.push_back(p);
        EXPECT_TRUE(problems.empty()) << joined(problems);
    }
}

// The UDP port the dissector picks: the lower one when it has a dissector, else the higher.
// A tunnel behind every lower port nothing claims (as the installed tshark says) is opened and
// numbered as tshark numbers it; one behind a claimed lower port is refused as uncertain, since
// that port's dissector decides whether the tunnel is read.
TEST(Splitter, UdpTunnelsFollowTheDissectorsPorts) {
    std::string decodes;
    ASSERT_EQ(vorlane::testing::run_command("tshark -G decodes 2>/dev/null", &decodes), 0);
    std::set<unsigned> claimed;
    std::istringstream in(decodes);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("udp.port\t", 0) == 0)
            claimed.insert(static_cast<unsigned>(std::stoul(line.substr(9))));
    const auto vxlan = [](std::uint16_t port, std::uint16_t inner_port) {
        const Bytes inner = eth4(ipv4(client4, server4, 6, tcp(inner_port, 80, 1, 0, SYN)));
        return eth4(
            ipv4(router4, server4, 17, udp(port, 4789, cat({8, 0, 0, 0, 0, 0, 1, 0}, inner))));
    };
    const auto teredo = [](std::uint16_t port, std::uint16_t inner_port) {
        return eth4(
            ipv4(router4, server4, 17,
                 udp(port, 3544, ipv6(client6, server6, 6, tcp(inner_port, 80, 1, 0, SYN)))));
    };
    TempDir dir;
    for (const auto& [name, tunnel_port, wrap] :
         {std::tuple{"vxlan", 4789u, std::function<Bytes(std::uint16_t, std::uint16_t)>(vxlan)},
          std::tuple{"teredo", 3544u,
                     std::function<Bytes(std::uint16_t, std::uint16_t)>(teredo)}}) {
        SCOPED_TRACE(name);
        std::vector<Packet> free_ports;
        std::size_t refused = 0, claimed_below = 0;
        for (unsigned port = 1; port < tunnel_port; ++port) {
            const auto p = static_cast<std::uint16_t>(port);
            if (!claimed.count(port)) {
                free_ports.push_back({wrap(p, static_cast<std::uint16_t>(20000 + port))});
                continue;
            }
            ++claimed_below;
            const fs::path one = dir.path() / "one.pcap";
            write_pcap(one, DLT_EN10MB, {{wrap(p, 1000)}});
            tarvik::SplitOptions o;
            o.pieces = 2;
            o.force = true;
            const auto r = tarvik::split_capture(one, dir.path() / "one", o);
            if (r.refusal == tarvik::SplitRefusal::uncertain_packet)
                ++refused;
            else
                ADD_FAILURE() << "port " << port << " is claimed, yet: " << r.reason;
        }
        EXPECT_GT(claimed_below, 10u);
        EXPECT_EQ(refused, claimed_below);
        const fs::path capture = dir.path() / (std::string(name) + ".pcap");
        write_pcap(capture, DLT_EN10MB, free_ports);
        const auto check = check_split(capture, 3, dir.path() / name);
        EXPECT_TRUE(check.problems.empty()) << joined(check.problems);
        EXPECT_EQ(check.result.tcp_streams, free_ports.size());
    }
}

// A datagram whose first fragment comes past the read-ahead stays in piece 0, where its last
// fragment went. When the TCP segment it completes only continues its stream, the stream is
// mapped from piece 0 too; when it begins a new stream, which the connection's own piece cannot
// see, the split is refused rather than numbered wrong.
TEST(Splitter, DatagramCompletedPastTheReadAhead) {
    for (const bool syn : {false, true}) {
        SCOPED_TRACE(syn ? "a SYN with a new sequence number" : "data of the stream");
        TempDir dir;
        const Peers p = v4_peers([](const Bytes& ip) { return eth4(ip); }, client4, server4, 48000);
        std::vector<Packet> packets;
        append(packets, connection(p, 1, 2, Close::none));
        const Bytes seg = syn ? tcp(48000, 80, 777, 0, SYN, std::string(40, 's'))
                              : tcp(48000, 80, 2, 3, PSH | ACK, std::string(40, 'd'));
        const auto f = fragments4(client4, server4, 6, seg, 900, {32});
        packets.push_back({eth4(f[1])});
        for (std::uint16_t i = 0; i < 1100; ++i)
            packets.push_back({eth4(ipv4(client4, host4(9), 17, udp(i, 53, Bytes(8, 0))))});
        packets.push_back({eth4(f[0])});
        append(packets, {p.wrap(tcp(80, 48000, 3, 43, ACK), false)});
        const fs::path capture = dir.path() / "late.pcap";
        write_pcap(capture, DLT_EN10MB, packets);
        const auto check = check_split(capture, 4, dir.path() / "out");
        if (syn) {
            EXPECT_EQ(check.result.refusal, tarvik::SplitRefusal::unmappable)
                << check.result.reason;
            continue;
        }
        ASSERT_TRUE(check.result.split()) << check.result.reason;
        EXPECT_EQ(check.result.stray_frames, 1u);
        const std::uint32_t completing = 5 + 1 + 1100 + 1;
        EXPECT_EQ(check.piece_of[completing - 1], 0);
        EXPECT_EQ(check.piece_of[5], 0);
        ASSERT_NE(check.piece_of[0], 0) << "the connection must hash away from piece 0";
        // Every frame maps back; only the stream is no longer whole in one piece.
        EXPECT_EQ(check.problems, std::vector<std::string>{"tcp.stream 0 lies in 2 pieces"});
    }
}

// Without TCP the packets of a piece are unplaced, and piece 0 holds them all.
TEST(Splitter, TrafficWithoutTcpGoesToPieceZero) {
    TempDir dir;
    const fs::path capture = dir.path() / "udp.pcap";
    std::vector<Packet> packets;
    for (std::uint8_t i = 0; i < 20; ++i)
        packets.push_back({eth4(ipv4(client4, host4(i), 17, udp(1000 + i, 53, Bytes(20, i))))});
    write_pcap(capture, DLT_EN10MB, packets);
    tarvik::SplitOptions o;
    o.pieces = 4;
    o.force = true;
    const auto r = tarvik::split_capture(capture, dir.path() / "out", o);
    ASSERT_TRUE(r.split()) << r.reason;
    EXPECT_EQ(r.unplaced_frames, 20u);
    EXPECT_EQ(r.pieces[0].packets, 20u);
    EXPECT_EQ(r.tcp_streams, 0u);
}

// ---- the committed captures

class FixtureCapture : public ::testing::TestWithParam<std::string> {};

std::string fixture_name(const ::testing::TestParamInfo<std::string>& i) {
    return i.param.substr(0, i.param.find('.'));
}

TEST_P(FixtureCapture, PiecesGiveTheDissectorsOwnNumbers) {
    TempDir dir;
    for (const unsigned n : {2u, 8u}) {
        SCOPED_TRACE("pieces: " + std::to_string(n));
        const auto check =
            check_split(fixture(GetParam()), n, dir.path() / ("pieces-" + std::to_string(n)));
        EXPECT_TRUE(check.problems.empty()) << joined(check.problems);
        EXPECT_EQ(check.result.stray_frames, 0u);
        EXPECT_GT(check.result.tcp_streams, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Splitter, FixtureCapture,
                         ::testing::Values("http.pcapng", "http_layers.pcapng", "http_more.pcapng",
                                           "https.pcapng"),
                         fixture_name);

// ---- refusals

std::string pcapng_block(std::uint32_t type, Bytes body) {
    while (body.size() % 4)
        body.push_back(0);
    const auto len = static_cast<std::uint32_t>(12 + body.size());
    std::string out;
    const auto le = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(type);
    le(len);
    out.append(body.begin(), body.end());
    le(len);
    return out;
}
Bytes le_bytes(std::initializer_list<std::uint32_t> words, std::size_t width = 4) {
    Bytes b;
    for (const std::uint32_t w : words)
        for (std::size_t i = 0; i < width; ++i)
            b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return b;
}
std::string section_header() {
    return pcapng_block(0x0A0D0D0A,
                        cat(le_bytes({0x1A2B3C4D}), cat(le_bytes({1, 0}, 2), Bytes(8, 0xFF))));
}
std::string interface(std::uint16_t link) {
    return pcapng_block(1, cat(le_bytes({link, 0}, 2), le_bytes({0})));
}
std::string packet_block(std::uint32_t interface_id, const Bytes& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    return pcapng_block(6, cat(le_bytes({interface_id, 0, 0, n, n}), data));
}

struct Refused {
    std::string name;
    std::function<std::string()> bytes;  // the capture file's contents
    tarvik::SplitRefusal kind;
    std::string says;
};

std::vector<Refused> refused_cases() {
    const Bytes syn = eth4(ipv4(client4, server4, 6, tcp(1, 80, 1, 0, SYN)));
    const Bytes ack = eth4(ipv4(server4, client4, 6, tcp(80, 1, 1, 2, SYN | ACK)));
    return {
        {"secrets",
         [=] {
             return section_header() + interface(1) +
                    pcapng_block(0x0A, cat(le_bytes({0x544c534b, 0}), {})) + packet_block(0, syn);
         },
         tarvik::SplitRefusal::secrets, "Decryption Secrets Block"},
        {"secrets_late",
         [=] {
             return section_header() + interface(1) + packet_block(0, syn) +
                    pcapng_block(0x0A, cat(le_bytes({0x544c534b, 0}), {})) + packet_block(0, ack);
         },
         tarvik::SplitRefusal::secrets, "TLS secrets"},
        {"mixed_link_types",
         [=] {
             return section_header() + interface(1) + packet_block(0, syn) + interface(101) +
                    packet_block(1, slice(ack, 14, ack.size()));
         },
         tarvik::SplitRefusal::mixed_link_types, "different link types (1 and 101)"},
        {"custom_block",
         [=] {
             return section_header() + interface(1) + packet_block(0, syn) +
                    pcapng_block(0xBAD, le_bytes({32473})) + packet_block(0, ack);
         },
         tarvik::SplitRefusal::foreign_block, "0x00000BAD"},
        {"compressed",
         [] {
             std::string out;
             vorlane::testing::run_command(
                 "gzip -c " + vorlane::testing::shell_quoted(fixture("http.pcapng").string()),
                 &out);
             return out;
         },
         tarvik::SplitRefusal::unreadable, "libpcap cannot read it"},
        {"wireless",
         [] {
             TempDir d;
             write_pcap(d.path() / "w.pcap", DLT_IEEE802_11, {{Bytes(30, 0)}});
             return vorlane::testing::read_file(d.path() / "w.pcap");
         },
         tarvik::SplitRefusal::link_type, "IEEE802_11"},
        {"ipv6_options",
         [] {
             // A CALIPSO option, whose own dissector may give up on its contents.
             const Bytes options = {6, 0, 7, 4, 0, 0, 0, 1};
             TempDir d;
             write_pcap(d.path() / "o.pcap", DLT_EN10MB,
                        {{eth6(ipv6(client6, server6, 60, cat(options, tcp(1, 80, 1, 0, SYN))))}});
             return vorlane::testing::read_file(d.path() / "o.pcap");
         },
         tarvik::SplitRefusal::uncertain_packet, "frame 1 holds IPv6 options"},
        {"broken_block",
         [=] {
             return section_header() + interface(1) + packet_block(0, syn) +
                    std::string("\x06\0\0\0\x0d\0\0\0\0\0\0\0\0\0\0\0", 16);
         },
         tarvik::SplitRefusal::read_error, "libpcap stopped after frame 1"},
    };
}

class RefusedCapture : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedCapture, IsReportedAndLeavesNoPieces) {
    const Refused& c = GetParam();
    TempDir dir;
    const fs::path capture = dir.path() / "capture";
    vorlane::testing::write_file(capture, c.bytes());
    tarvik::SplitOptions o;
    o.pieces = 3;
    o.force = true;
    const auto r = tarvik::split_capture(capture, dir.path() / "out", o);
    EXPECT_FALSE(r.split());
    EXPECT_EQ(r.refusal, c.kind) << r.reason;
    EXPECT_NE(r.reason.find(c.says), std::string::npos) << r.reason;
    EXPECT_NE(r.reason.find(capture.string()), std::string::npos) << r.reason;
    EXPECT_TRUE(r.pieces.empty());
    if (fs::exists(dir.path() / "out")) {
        EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
    }
}

std::string refused_name(const ::testing::TestParamInfo<Refused>& i) {
    return i.param.name;
}
INSTANTIATE_TEST_SUITE_P(Splitter, RefusedCapture, ::testing::ValuesIn(refused_cases()),
                         refused_name);

TEST(Splitter, SmallCapturesAreSplitOnlyOnRequest) {
    TempDir dir;
    tarvik::SplitOptions o;
    o.pieces = 2;
    o.min_bytes = 1ull << 30;
    const auto refused = tarvik::split_capture(fixture("http.pcapng"), dir.path(), o);
    EXPECT_EQ(refused.refusal, tarvik::SplitRefusal::too_small);
    EXPECT_NE(refused.reason.find("below the 1073741824"), std::string::npos) << refused.reason;
    EXPECT_TRUE(fs::is_empty(dir.path()));
    o.force = true;
    const auto split = tarvik::split_capture(fixture("http.pcapng"), dir.path(), o);
    ASSERT_TRUE(split.split()) << split.reason;
    EXPECT_EQ(split.pieces.size(), 2u);
    EXPECT_TRUE(fs::exists(dir.path() / "piece-1.pcap"));
}

// A capture cut in the middle of a packet is split up to that packet, as the dissector reads it.
TEST(Splitter, TruncatedCaptureIsSplitUpToTheCut) {
    TempDir dir;
    for (const char* name : {"http.pcapng", "built.pcap"}) {
        SCOPED_TRACE(name);
        fs::path source = fixture(name);
        if (std::string(name) == "built.pcap") {
            source = dir.path() / name;
            std::vector<Packet> packets;
            append(packets, connection(v4_peers([](const Bytes& ip) { return eth4(ip); }, client4,
                                                server4, 47000),
                                       1, 2));
            write_pcap(source, DLT_EN10MB, packets);
        }
        std::string bytes = vorlane::testing::read_file(source);
        bytes.resize(bytes.size() - 30);
        const fs::path cut = dir.path() / (std::string("cut-") + name);
        vorlane::testing::write_file(cut, bytes);
        const auto check = check_split(cut, 3, dir.path() / (std::string("out-") + name));
        EXPECT_TRUE(check.problems.empty()) << joined(check.problems);
        EXPECT_NE(check.result.truncated.find("truncated"), std::string::npos)
            << check.result.truncated;
    }
}

// A full disk, as a file-size limit in a child process: the split fails naming the piece, and
// leaves no piece behind.
TEST(Splitter, AFullDiskIsAnErrorNamingThePiece) {
    TempDir dir;
    const fs::path out = dir.path() / "out";
    const std::string text = vorlane::testing::text_from_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);  // write() fails with EFBIG instead of ending the process
        const rlimit rl{2048, 2048};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return std::string("cannot set the limit");
        return vorlane::testing::outcome([&] {
            tarvik::SplitOptions o;
            o.pieces = 2;
            o.force = true;
            tarvik::split_capture(fixture("http.pcapng"), out, o);
        });
    });
    EXPECT_EQ(text.rfind("IoError: piece '" + out.string(), 0), 0u) << text;
    EXPECT_NE(text.find("File too large"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_empty(out));
}

TEST(Splitter, ErrorsNameTheFile) {
    TempDir dir;
    EXPECT_THROW_MSG(tarvik::split_capture(dir.path() / "missing.pcap", dir.path() / "out"),
                     IoError, "missing.pcap': cannot open");
    vorlane::testing::write_file(dir.path() / "file", "x");
    tarvik::SplitOptions o;
    o.force = true;
    EXPECT_THROW_MSG(tarvik::split_capture(fixture("http.pcapng"), dir.path() / "file", o), IoError,
                     "file'");
    o.pieces = 0;
    EXPECT_THROW_MSG(tarvik::split_capture(fixture("http.pcapng"), dir.path() / "out", o),
                     vorlane::Error, "pieces must be 1 to 1024");
    vorlane::testing::write_file(dir.path() / "odd.frames", "abc");
    EXPECT_THROW_MSG(tarvik::FrameNumberReader(dir.path() / "odd.frames"), IoError,
                     "odd.frames': length is not a multiple of 4");
}

}  // namespace
