#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the small MaxMind DB files the geolocation tests read.

The MaxMind DB format is public (https://maxmind.github.io/MaxMind-DB/); Debian ships no writer,
so this is a minimal one: a binary search tree of 24-bit records, a data section and the
metadata. libmaxminddb reads the files back in the tests, which checks the writer too.
Usage: make_test_mmdb.py OUT_DIR
"""
import ipaddress
import os
import struct
import sys


def control(type_no, size):
    """Control byte(s) of a field: type, then size with its extension bytes."""
    ext = type_no > 7
    head = bytearray()
    if size < 29:
        bits, tail = size, b""
    elif size < 285:
        bits, tail = 29, bytes([size - 29])
    elif size < 65821:
        bits, tail = 30, (size - 285).to_bytes(2, "big")
    else:
        bits, tail = 31, (size - 65821).to_bytes(3, "big")
    head.append(((0 if ext else type_no) << 5) | bits)
    if ext:
        head.append(type_no - 7)
    return bytes(head) + tail


class Uint:
    """An unsigned integer of a given MaxMind DB type (5 uint16, 6 uint32, 9 uint64)."""

    def __init__(self, type_no, value):
        self.type_no, self.value = type_no, value


def encode(value):
    if isinstance(value, Uint):
        v = value.value
        raw = v.to_bytes((v.bit_length() + 7) // 8, "big") if v else b""
        return control(value.type_no, len(raw)) + raw
    if isinstance(value, bool):
        return control(14, 1 if value else 0)
    if isinstance(value, str):
        raw = value.encode("utf-8")
        return control(2, len(raw)) + raw
    if isinstance(value, float):
        return control(3, 8) + struct.pack(">d", value)
    if isinstance(value, int):
        raw = value.to_bytes((value.bit_length() + 7) // 8, "big") if value else b""
        type_no = 5 if value < 1 << 16 else 6 if value < 1 << 32 else 9
        return control(type_no, len(raw)) + raw
    if isinstance(value, dict):
        out = control(7, len(value))
        for k, v in value.items():
            out += encode(k) + encode(v)
        return out
    if isinstance(value, list):
        out = control(11, len(value))
        for v in value:
            out += encode(v)
        return out
    raise TypeError(type(value))


def write_db(path, networks, database_type, ip_version=6, languages=("en",)):
    """networks: list of (CIDR text, record). IPv4 networks of an IPv6 database go to ::/96."""
    depth = 128 if ip_version == 6 else 32
    data = bytearray()
    offsets = {}
    root = [None, None]  # a node: [left, right]; a child is a node, ("data", offset) or None

    def data_offset(record):
        key = repr(record)
        if key not in offsets:
            offsets[key] = len(data)
            data.extend(encode(record))
        return offsets[key]

    for cidr, record in networks:
        net = ipaddress.ip_network(cidr)
        if net.version == 4 and ip_version == 6:
            bits, length = int(net.network_address), net.prefixlen + 96
        else:
            bits, length = int(net.network_address), net.prefixlen
        node = root
        for i in range(length):
            bit = (bits >> (depth - 1 - i)) & 1
            if i == length - 1:
                node[bit] = ("data", data_offset(record))
            else:
                if node[bit] is None:
                    node[bit] = [None, None]
                if isinstance(node[bit], tuple):
                    raise ValueError(f"{cidr} overlaps a shorter network")
                node = node[bit]

    nodes = []
    index = {}

    def number(node):  # breadth-first numbering, root first
        queue = [node]
        while queue:
            n = queue.pop(0)
            index[id(n)] = len(nodes)
            nodes.append(n)
            queue.extend(c for c in n if isinstance(c, list))

    number(root)
    count = len(nodes)

    def record_value(child):
        if child is None:
            return count
        if isinstance(child, tuple):
            return count + 16 + child[1]
        return index[id(child)]

    tree = bytearray()
    for n in nodes:
        for child in n:
            tree.extend(record_value(child).to_bytes(3, "big"))
    metadata = {
        "binary_format_major_version": Uint(5, 2),
        "binary_format_minor_version": Uint(5, 0),
        "build_epoch": Uint(9, 1700000000),
        "database_type": database_type,
        "description": {"en": "Vorlane test database"},
        "ip_version": Uint(5, ip_version),
        "languages": list(languages),
        "node_count": Uint(6, count),
        "record_size": Uint(5, 24),
    }
    with open(path, "wb") as f:
        f.write(tree + bytes(16) + data + b"\xab\xcd\xefMaxMind.com" + encode(metadata))


def country(iso, zh=None, en=None):
    names = {}
    if en:
        names["en"] = en
    if zh:
        names["zh-CN"] = zh
    return {"iso_code": iso, "names": names} if names else {"iso_code": iso}


def main(out):
    os.makedirs(out, exist_ok=True)
    us = {"country": country("US", "美国", "United States")}
    au = {"country": country("AU", "澳大利亚", "Australia")}
    write_db(os.path.join(out, "city.mmdb"), [
        ("1.2.3.0/24", {"country": country("CN", "中国", "China"),
                        "subdivisions": [{"iso_code": "GD",
                                          "names": {"en": "Guangdong", "zh-CN": "广东"}}],
                        "city": {"names": {"en": "Shenzhen", "zh-CN": "深圳"}},
                        "location": {"latitude": 22.5, "longitude": 114.1}}),
        ("1.2.4.0/24", {"country": country("CN", "中国", "China"),
                        "subdivisions": [{"names": {"zh-CN": "北京"}}],
                        "city": {"names": {"zh-CN": "北京"}}}),
        ("8.8.8.0/24", us),
        ("81.2.69.0/24", {"country": country("GB", en="United Kingdom"),
                          "subdivisions": [{"names": {"en": "England"}}],
                          "city": {"names": {"en": "London"}}}),
        ("2001:4860::/32", us),
        # Wrong on purpose, like free databases: these ranges must never be looked up.
        ("192.168.0.0/16", au), ("172.16.0.0/12", au), ("203.0.113.0/24", au),
        ("127.0.0.0/8", au), ("10.0.0.0/8", au), ("fc00::/7", au),
    ], "Vorlane-Test-City", languages=("en", "zh-CN"))
    write_db(os.path.join(out, "country.mmdb"), [
        ("8.8.8.0/24", {"country_code": "US"}),
        ("1.1.1.0/24", {"country_code": "AU"}),
        ("2400:cb00::/32", {"country_code": "JP"}),
        ("192.168.0.0/16", {"country_code": "AU"}),
    ], "country ipvAll")
    write_db(os.path.join(out, "asn.mmdb"), [
        ("8.8.8.0/24", {"autonomous_system_number": 15169,
                        "autonomous_system_organization": "GOOGLE"}),
    ], "GeoLite2-ASN")
    write_db(os.path.join(out, "v4only.mmdb"), [
        ("8.8.8.0/24", {"country_code": "US"}),
    ], "country ipv4", ip_version=4)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
