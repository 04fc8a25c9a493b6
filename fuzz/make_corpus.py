#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora of the fuzz targets from the committed fixtures.

Run from the repository root after building vorlane-cli (build/rel or build/dev):
    python3 fuzz/make_corpus.py build/rel/bin/vorlane-cli
Seeds are small on purpose: libFuzzer mutates small inputs fastest. Crash inputs kept as
regression cases live beside the seeds (names starting with "crash-") and are never rewritten.
"""
import pathlib
import re
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent.parent
fixtures = root / "tests" / "fixtures"
corpus = root / "fuzz" / "corpus"
cli = sys.argv[1] if len(sys.argv) > 1 else str(root / "build" / "rel" / "bin" / "vorlane-cli")


def put(target, name, data):
    d = corpus / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def field_lines():
    runs = [("http", ["http.pcapng"]), ("http_more", ["http_more.pcapng"]),
            ("https", ["https.pcapng", "--keylog", str(fixtures / "https.keys")])]
    for name, args in runs:
        out = subprocess.run([cli, "capture", str(fixtures / args[0]), *args[1:], "--lines"],
                             capture_output=True, check=True).stdout
        lines = out.splitlines(keepends=True)
        for i in range(0, len(lines), 2):  # a request and its response
            put("field_line", f"{name}_{i // 2:02d}", b"\0" + b"".join(lines[i:i + 2]))
        yield from lines


def pdml():
    keep = {"geninfo", "ip", "tcp", "http"}
    for cap in ["http.pcapng", "http_more.pcapng"]:
        out = subprocess.run(["tshark", "-r", "tests/fixtures/" + cap, "-T", "pdml", "-Y", "http"],
                             capture_output=True, check=True, text=True, cwd=root).stdout
        # The run's own time would change the seeds on every run.
        head = re.sub(r' time="[^"]*"', "", out[:out.index("<packet>")])
        packets = re.findall(r"<packet>.*?</packet>\n", out, re.S)
        for i, pkt in enumerate(packets[:6]):
            # Only the layers the record builder reads: each top-level proto block.
            protos = re.findall(r'  <proto name="([^"]+)".*?\n  </proto>\n', pkt, re.S)
            blocks = re.findall(r'(  <proto name="[^"]+".*?\n  </proto>\n)', pkt, re.S)
            kept = "".join(b for n, b in zip(protos, blocks) if n in keep)
            text = head + "<packet>\n" + kept + "</packet>\n</pdml>\n"
            put("pdml", f"{cap.split('.')[0]}_{i:02d}", b"\0" + text.encode())


def stores():
    """Small stores (512-byte pages) of captures and logs (body findings, attacks, panels),
    and a cut one. Run on copies beside the store, so no path of this machine is kept in
    them."""
    import shutil
    import sqlite3
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        for f in [fixtures / "http.pcapng", fixtures / "http_bodies.pcapng",
                  fixtures / "logs" / "apache_common.log", fixtures / "logs" / "outcomes.log",
                  root / "config.yaml"]:
            shutil.copy(f, tmp)
        runs = [("capture", ["capture", "http.pcapng"]),
                ("capture_bodies", ["capture", "http_bodies.pcapng"]),
                ("log", ["log", "apache_common.log", "--config", "config.yaml"]),
                ("log_outcomes", ["log", "outcomes.log", "--config", "config.yaml"])]
        for name, args in runs:
            path = pathlib.Path(tmp) / f"{name}.vorlane"
            subprocess.run([str(pathlib.Path(cli).resolve()), *args, "--store", path.name],
                           check=True, stdout=subprocess.DEVNULL, cwd=tmp)
            db = sqlite3.connect(path)
            db.execute("UPDATE summary SET summary = replace(summary, ?, '')", (tmp + "/",))
            db.commit()
            db.execute("PRAGMA journal_mode=DELETE")
            db.execute("PRAGMA page_size=512")
            db.execute("VACUUM")
            db.execute("PRAGMA journal_mode=WAL")
            db.close()
            data = path.read_bytes()
            put("store", f"{name}.vorlane", data)
            if name == "capture":
                put("store", "capture_cut.vorlane", data[: len(data) // 2])
        # Body blobs as the store keeps them: the form byte, then the bytes or zstd's frame.
        body = b"<html><body>" + b"the quick brown fox " * 8 + b"</body></html>\n"
        plain = pathlib.Path(tmp) / "body"
        plain.write_bytes(body)
        subprocess.run(["zstd", "-q", "-f", "-1", "--no-check", str(plain)], check=True)
        packed = (pathlib.Path(tmp) / "body.zst").read_bytes()
        put("store", "body_hex", b"\x01" + body[:40])
        put("store", "body_text", b"\x00" + b"not hex: 4G")
        put("store", "body_hex_packed", b"\x81" + packed)
        put("store", "body_hex_upper_packed", b"\x82" + packed)


def main():
    stores()
    lines = list(field_lines())
    pdml()
    # Header blocks as the dissector joins them, and as plain text.
    blocks = set()
    for line in lines:
        m = re.search(rb'\|"([A-Za-z-]+: [^"]*\\r\\n)"', line)
        if m:
            blocks.add(m.group(1).replace(b"\\r\\n,", b"\n").replace(b"\\r\\n", b"\n"))
    for i, b in enumerate(sorted(blocks)[:8]):
        put("header_block", f"fixture_{i:02d}", b)
    put("header_block", "repeated", "Host: a\nX: 1\nHost: b\n\n  Cookie : c=d \n")
    put("header_block", "uri", "http://[::1]:8080/a/b;v=1?q=1#f")
    # Request targets for the scanner.
    targets = set()
    for line in lines:
        f = line.split(b"|")
        if len(f) > 2 and f[2].strip(b'"'):
            targets.add(f[2].strip(b'"'))
    targets |= {b"/index.php?id=1%27%20or%201=1--", b"/..%2f..%2fetc/passwd",
                b"/search?q=<script>alert(1)</script>", b"/%u0027%25%32%37", b"/a?x=;cat%20/etc/shadow"}
    for i, t in enumerate(sorted(targets)):
        put("scan_url", f"target_{i:02d}", t)
    # Compatibility forms and deep percent-encoding, which the decoder folds to a fixpoint.
    put("scan_url", "compatibility_forms",
        "/a?q=＜ｓｃｒｉｐｔ＞％３Ｃ＆lt；．．／ﬁ½\ufdfa%25252525253C&f=%EF%BC%9C")
    # Request bodies: the first line is the Content-Type.
    put("scan_url", "body_form",
        "application/x-www-form-urlencoded; charset=GBK\nq=%3Cscript%3E&n=%C6%C0&x")
    put("scan_url", "body_json", 'application/json\n{"a":[{"b":"1\' union select 1--"}],"c":')
    put("scan_url", "body_multipart",
        "multipart/form-data; boundary=b\n--b\r\nContent-Disposition: form-data; name=\"t\"\r\n"
        "\r\n<script>\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
        "Content-Type: image/png\r\n\r\n<script>\r\n--b--\r\n")
    # Times.
    times = ["Dec 24, 2026 00:26:52.460996821 UTC", "24 Dec 2026", "2024-12-15T04:54:59",
             "12/15/2024 04:54", "12:30:05", "Thu, 24 Dec 2026 01:18:38 GMT", "Feb 29, 2024 23:59:59 CET"]
    for i, t in enumerate(times):
        put("frame_time", f"time_{i:02d}", t)
    log_times = ["10/Oct/2000:13:55:36 -0700", "2024-12-15 04:54:59+0800", "2024-12-15T04:54:59Z",
                 "Dec 15 04:54:59", "15/Dec/2024:04:54:59.123"]
    for i, t in enumerate(log_times):
        put("format_time", f"time_{i:02d}", t)
    # Log lines, with the type index the access_line target uses (catalogue order of config.yaml).
    types = ["f5_healthcheck", "apache_access", "nginx_access", "tomcat_access_log", "json_log",
             "haproxy_access", "iis_log"]
    by_log = {"apache_combined": "apache_access", "apache_common": "apache_access",
              "nginx_combined": "nginx_access", "tomcat_access": "tomcat_access_log",
              "f5_healthcheck": "f5_healthcheck", "json": "json_log", "caddy": "json_log",
              "haproxy": "haproxy_access", "haproxy_unix": "haproxy_access",
              "haproxy_custom": "haproxy_access", "iis_w3c": "iis_log", "iis_advanced": "iis_log",
              "w3c_fields_change": "iis_log", "httpsys_httperr": "iis_log",
              "w3c_quoted": "iis_log", "traefik": "json_log", "cloudflare": "json_log",
              "envoy": "json_log", "nginx_json": "json_log", "ecs": "json_log",
              "aws_json": "json_log"}
    for log in sorted((fixtures / "logs").glob("*.log")):
        data = log.read_bytes()
        put("log_file", log.stem, b"\n".join(data.splitlines()[:8]) + b"\n")
        index = types.index(by_log[log.stem])
        put("access_line", log.stem, bytes([index]) + b"\n".join(data.splitlines()[:4]))
        if by_log[log.stem] == "json_log":
            put("json_line", log.stem, data)
    put("json_line", "nested", '{"request":{"uri":"/a","remote_ip":"1.2.3.4"},"status":200}\n[1,2]\n"x"')
    # The splitters against the patterns: the fixtures' lines, and lines each splitter has to
    # follow its pattern closely on (escapes, blanks in the path, cut lines, odd values).
    for log in sorted((fixtures / "logs").glob("*.log")):
        put("fast_line", log.stem, b"\n".join(log.read_bytes().splitlines()[:6]) + b"\n")
    head = '192.0.2.1 - - [01/May/2024:13:45:10 +0800] '
    put("fast_line", "access_awkward", "\n".join([
        head + '"GET /a b  HTTP/1.1  " 200 1 "-" "a \\"b\\" c"',
        head + '"GET /a\\x22b HTTP/1.1" 400 0 12 x "r" "ua" "-" 0.1',
        head + '"" 400 - "-" "-"', head + '"G3T /" 2000 1 "-" "ua',
        '2001:db8::1 - - [01/May/2024:13:45:10] "GET /HTTP/1.1 x HTTP/1.1" - -',
        'www.example.com:8080 192.0.2.44 - - [t] "GET / HTTP/1.1" 200 6']) + "\n")
    hap = "May  1 13:45:10 lb1 haproxy[2101]: 192.0.2.10:51234 [01/May/2024:13:45:10.123] fe be/s "
    put("fast_line", "haproxy_awkward", "\n".join([
        hap + '0/0/1/12/13 -1 +0 - - CR-- 1/1/0/0/0 0/0 {a|b} {} "<BADREQ>"',
        '<134>2024-05-01T13:45:10+08:00 lb haproxy[1]: ::1:443 [t] f b/s 0 200 1 - - ---- 1 0/0 "GET /a b',
        hap + '0 200 1 - - ---- 1 0/0 {a}"GET /"',
        hap + '{a b} "c" TLSv1.3 0/0/1 200 1 - - ---- 1 0/0 "GET /x"',
        hap + 'a b c d 0 200 1 - - ---- 1 0/0 "GET /"',
        '-:22222 [t] fe be/s 0 200 1 - - ---- 1 0/0 {a|b} {} "GET /u"']) + "\n")
    put("fast_line", "iis_awkward", "\n".join([
        "2024-05-01 05:45:10 W3SVC1 WEB01 10.0.0.4 GET /a id=1 80 - 192.0.2.1 HTTP/1.1 ua 301 200 0 0 1",
        "2024-05-01 05:45:10 192.0.2.1 - 10.0.0.4 80 GET /a - 2000 curl/8",
        "#Fields: date time s-ip cs-method"]) + "\n")
    put("fast_line", "json_awkward", "\n".join([
        '{"u\\u0072l":"\\/a\\u00e9\\ud83d\\ude00","url":"/last","status_code":-0,"method":true}',
        '{"a":{"url":"/in","b":[1,2.5,{"c":null}]},"user_agent":null,"status_code":"201"}',
        '{"status_code":200.0,"size":1e999}', '{"user_agent":"\\ud83d"}', '{} ']) + "\n")
    # Lines the JSON splitter must leave to the reader, or may take, for the alternative keys.
    put("fast_line", "json_alternatives", "\n".join([
        '{"url":null,"request_uri":"/alt","status":200}', '{"url":"/a","status":null}',
        '{"url":{"original":"/o"},"method":"GET"}', '{"url":"/a","user_agent":"u","request":1}',
        '{"request":{"uri":"/r"},"url.original":"/f","http":{"request":{"method":"PUT"}}}',
        '{"user_agent":null,"url":"/a"}', '{"msg":"no request here","level":"info"}']) + "\n")
    # History files.
    put("history_file", "rows", '{\n  "recent": [\n    ["2026-12-24 01:00", "打开", "a.pcapng", "成功"]\n  ],\n  "other": 1\n}')
    put("history_file", "empty_object", "{}")
    put("history_file", "not_object", "[1, 2]")
    put("history_file", "bom", "\ufeff{}")
    # Client addresses.
    for i, t in enumerate(["8.8.8.8", "::ffff:1.2.3.4", "fe80::1%eth0", "127.0.0.1", "-", "[::1]",
                           "1.2.3.4, 5.6.7.8", "2001:db8::1", "010.1.1.1", "1.2.3.4:80"]):
        put("ip_label", f"ip_{i:02d}", t)
    # Replayed answers: content type, line feed, body.
    for i, t in enumerate([b"text/html; charset=gbk\n<html>\xd6\xd0\xce\xc4</html>",
                           b"application/json\n{\"a\": \"\xe4\xb8\xad\"}",
                           b"text/plain; charset=x-unknown\nabc", b"\n\xff\xfeh\x00i\x00",
                           b"text/html; charset=\"utf-16\"\n\x00<\x00a", b"image/png\n\x89PNG\r\n"]):
        put("response_text", f"answer_{i:02d}", t)
    # Text helpers.
    for i, t in enumerate([b"%41%zz%e4%b8%ad+x", b"  \xe3\x80\x80text\xc2\xa0 ", b"de ad be ef",
                           b"\xff\xfe%c3", b"0a0B0c"]):
        put("text_decoders", f"text_{i:02d}", t)


main()
