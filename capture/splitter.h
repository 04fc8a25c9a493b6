// SPDX-License-Identifier: Apache-2.0
#pragma once
// The capture splitter: cuts a capture into pieces by TCP connection, so that one dissector per
// piece can run in parallel, and says how to put their output back together: the original frame
// number of every packet of a piece, and for every piece the TCP stream number one dissector run
// over the whole capture gives to each of the piece's own stream numbers.
//
// Placement. A packet goes to the piece of its TCP connection: a hash of the unordered pair of
// (address, port) endpoints, so both directions and every reuse of the same ports land together.
// The splitter reads link layers (Ethernet with 802.1Q/802.1ad tags, LLC/SNAP, MPLS and PPPoE;
// Linux cooked SLL and SLL2; raw IP; BSD loopback; NFLOG), IPv4 and IPv6 with their extension
// headers, and the tunnels the dissector opens by default (IP in IP, GRE with ERSPAN, VXLAN,
// Geneve, GTP-U and Teredo over UDP and UDP-Lite, on the port the dissector picks: the lower one
// when it has a dissector, else the higher; and the packet an ICMP or ICMPv6 error quotes). A
// packet is placed by the first TCP header found in it; one without goes to piece 0. It parses
// no application data.
//
// IP fragments. Every fragment of a datagram (IPv4: addresses, protocol, identification and VLAN,
// combined as the dissector combines them; IPv6: addresses and identification) goes to the piece
// the TCP header in the datagram's first bytes picks. When those bytes are not in the packet
// that starts the datagram (a later fragment came first, or a first fragment too short to show
// the headers), the splitter reads ahead (at most 1024 packets or 16 MiB, held in memory) for
// the datagram's other fragments; when they are not there, the datagram goes to piece 0. A
// datagram completed later anyway is dissected in piece 0 too: its frame is a stray.
//
// Stream numbers. The dissector numbers TCP conversations (tcp.stream) in order of first
// appearance, display filters aside. A conversation is the unordered endpoint pair; a new one
// begins on the same pair when a SYN without ACK carries a sequence number other than the base
// sequence number of its direction (a FIN or RST before it changes nothing: the same ISN again
// is the same stream). The base is set by the first analysed segment of a direction (its
// sequence number for a SYN, else that minus one) or, when still unset, by the first analysed
// segment of the other direction with ACK (its acknowledgement number minus one); a SYN with ACK
// off the base moves the base to its own sequence number, analysed or not. A segment is analysed
// unless it is inside an ICMP error, is an unreassembled first fragment, or its TCP header is
// longer than what the IP length leaves. A TCP header of fewer than 16 captured bytes starts or
// joins no conversation. A fragmented segment counts where its reassembly completes: the frame
// that brings the last missing byte, with the bytes of the lowest-offset fragment where
// fragments overlap. The splitter applies this rule to the whole capture (the global numbers)
// and to each piece on its own (what the dissector prints on that piece), records both, and
// refuses the split when a piece's stream would have to map to two global ones. It refuses, too,
// a capture with a packet it may not read as the dissector does (IPv6 options whose own
// dissectors may give up on them).
//
// Memory held: one entry per TCP conversation (about 120 bytes), one per fragmented datagram
// still incomplete (about 650 bytes, at most 65536, the oldest forgotten first), the read-ahead
// above, the stream map of each piece (4 bytes per stream), and at most 64 MiB of piece bytes
// buffered plus 64 MiB being written. Frame numbers go to files as they are written. A split
// reads the capture once and writes each packet once; background threads (at most 8) do the
// writing.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vorlane::tarvik {

struct SplitOptions {
    unsigned pieces = 8;  // 1..1024
    // A capture smaller than this is not split: starting several dissectors costs more than
    // it gains.
    std::uint64_t min_bytes = 32ull << 20;
    bool force = false;  // an explicit request: split whatever the size
};

// Why a capture was not split; the caller then runs one dissector on it.
enum class SplitRefusal {
    none,
    too_small,         // below SplitOptions::min_bytes
    unreadable,        // libpcap does not read the file (compressed, not a capture)
    link_type,         // a link type the splitter does not read: nothing could be placed
    mixed_link_types,  // pcapng interfaces of different link types
    secrets,           // a pcapng Decryption Secrets Block, which pieces would lose
    foreign_block,     // a pcapng block the dissector counts as a frame but libpcap skips
    read_error,        // libpcap stopped before the end, or more frames than 2^32 - 1
    unmappable,        // a piece's stream numbers would not map back to one global number
    uncertain_packet,  // a packet the splitter may not read as the dissector does
};

struct SplitPiece {
    std::filesystem::path capture;  // the piece as a pcap file
    // The original frame number (1-based, in input order) of each packet of the piece, in the
    // piece's order: 4 bytes each, little-endian, nothing else. Read with FrameNumberReader.
    std::filesystem::path frames;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;  // captured bytes of its packets
    // streams[local] is the global tcp.stream of the piece's own tcp.stream `local`.
    std::vector<std::uint32_t> streams;
};

struct SplitResult {
    SplitRefusal refusal = SplitRefusal::none;
    std::string reason;                 // the refusal as text, naming the capture
    std::vector<SplitPiece> pieces;     // empty when refused
    std::uint64_t frames = 0;           // frames read
    std::uint32_t tcp_streams = 0;      // global TCP streams
    std::uint64_t unplaced_frames = 0;  // frames in piece 0 for want of a TCP header
    // Frames holding a TCP header whose conversation lives in another piece (a second TCP layer
    // in one frame, a datagram whose first fragment never came): their streams are still mapped,
    // but the conversation is not whole in one piece.
    std::uint64_t stray_frames = 0;
    // Set when the file ends in the middle of a packet: the frames before it were split, as the
    // dissector reads them too.
    std::string truncated;

    bool split() const { return refusal == SplitRefusal::none; }
};

// Splits `capture` (pcap or pcapng, read with libpcap) into options.pieces files in `folder`
// (created when missing): piece-K.pcap and piece-K.frames for K = 0..pieces-1; files of those
// names are replaced. A refusal leaves no piece files behind. Throws IoError naming the file for
// a capture that cannot be opened, a folder or piece that cannot be written; Error for an
// option out of range.
[[gnu::visibility("default")]] SplitResult split_capture(const std::filesystem::path& capture,
                                                         const std::filesystem::path& folder,
                                                         const SplitOptions& options = {});

// Reads a piece's frame-number file, streaming. Throws IoError naming the file when it cannot be
// opened or its length is not a multiple of 4.
class [[gnu::visibility("default")]] FrameNumberReader {
public:
    explicit FrameNumberReader(const std::filesystem::path& path);
    std::optional<std::uint32_t> next();

private:
    std::filesystem::path path_;
    std::ifstream in_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
};

}  // namespace vorlane::tarvik
