// SPDX-License-Identifier: Apache-2.0
#include <chrono>

#include <gtest/gtest.h>

#include "carving/dredgen.h"
#include "model/error.h"
#include "model/text.h"
#include "tests/carving/sample_files.h"
#include "tests/support/test_support.h"

namespace vorlane::dredgen {
namespace {

using testing::be32;
using testing::le16;
using testing::le32;
using testing::make_png;
using testing::make_zip;

const SignatureTable& table() {
    return default_signatures();
}

std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [name, content] : parts)
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return body + "--XyZ--\r\n";
}

TEST(Signatures, RepositoryTableIsTheBuiltInTable) {
    const SignatureTable file = load_signatures(VORLANE_SOURCE_DIR "/carving/signatures.tsv");
    ASSERT_EQ(file.size(), table().size());
    for (std::size_t i = 0; i < file.size(); ++i) {
        EXPECT_EQ(file[i].file_type, table()[i].file_type);
        EXPECT_EQ(file[i].magic, table()[i].magic);
        EXPECT_EQ(file[i].end, table()[i].end);
    }
    EXPECT_EQ(load_signatures("").size(), table().size());
    for (const char* type : {"png", "jpeg", "gif", "zip", "pdf", "elf", "pe", "script"})
        EXPECT_TRUE(std::any_of(file.begin(), file.end(), [&](const Signature& s) {
            return s.file_type == type;
        })) << type;
}

TEST(Signatures, MalformedTablesNameFileAndLine) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"# c\n\npng png 0 89504e47 png\nzip zip 0 50ZZ zip\n", "t.tsv:4: the magic"},
        {"png png 0 89504e47 iend\n", "t.tsv:1: unknown end rule 'iend'"},
        {"png png x 89504e47 png\n", "t.tsv:1: the offset"},
        {"png png 0 89504e47\n", "t.tsv:1: expected type"},
        {"p/../x png 0 89504e47 png\n", "t.tsv:1: the type"},
        {"png p.g 0 89504e47 png\n", "t.tsv:1: the extension"},
        {"# only comments\n", "t.tsv: no signatures"},
    };
    for (const auto& c : cases)
        EXPECT_THROW_MSG(parse_signatures(c.text, "t.tsv"), ConfigError, c.message);
    EXPECT_THROW_MSG(load_signatures("/nonexistent/sig.tsv"), IoError, "/nonexistent/sig.tsv");

    const SignatureTable t = parse_signatures("mp4 mp4 4 66747970 rest  MPEG-4 video\n", "t");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].offset, 4u);
    EXPECT_EQ(t[0].magic, "ftyp");
    EXPECT_EQ(t[0].description, "MPEG-4 video");
}

TEST(Carving, MultipartBodyWithPngAndZip) {
    const std::string png = make_png();
    // The archive holds a PNG of its own: its entries stay inside the archive.
    const std::string zip = make_zip({{"a.txt", "hello"}, {"b.png", png}}, "comment");
    const std::string body = multipart({{"x.png", png}, {"y.zip", zip}});

    const auto files = extract_file(body, table());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file_type, "png");
    EXPECT_EQ(files[0].bytes, png);
    EXPECT_EQ(files[0].offset, body.find(png));
    EXPECT_FALSE(files[0].truncated);
    EXPECT_EQ(files[1].file_type, "zip");
    EXPECT_EQ(files[1].bytes, zip);
    EXPECT_EQ(files[1].length, zip.size());
    EXPECT_FALSE(files[1].truncated);
    EXPECT_EQ(files[1].suggested_name, "carved_2_at" + std::to_string(body.find(zip)) + ".zip");

    HttpRecord record;
    record.http_type = "Request";
    record.stream_id = "7";
    record.file_data = text::hex_encode(body);
    const auto from_record = extract_file(record, table());
    ASSERT_EQ(from_record.size(), 2u);
    EXPECT_EQ(from_record[0].bytes, png);
    EXPECT_EQ(from_record[0].suggested_name.rfind("stream7_request_1_at", 0), 0u);
}

TEST(Carving, RecordsWithoutOrWithBadBodies) {
    HttpRecord record;
    EXPECT_TRUE(extract_file(record, table()).empty());
    record.file_data = "";
    EXPECT_TRUE(extract_file(record, table()).empty());
    record.file_data = "89504e47zz";
    EXPECT_THROW_MSG(extract_file(record, table()), ParseError, "not hexadecimal");
    // A hostile stream id cannot steer the suggested name into another folder.
    record.file_data = text::hex_encode(make_png());
    record.stream_id = "../../etc/x";
    const auto files = extract_file(record, table());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].suggested_name.find('/'), std::string::npos);
    EXPECT_EQ(files[0].suggested_name.find(".."), std::string::npos);
}

TEST(Carving, TruncatedFilesKeepWhatTheBodyHolds) {
    const std::string png = make_png(8, 8);
    const std::string cut = png.substr(0, png.size() - 20);
    auto files = extract_file("junk" + cut, table());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].truncated);
    EXPECT_EQ(files[0].bytes, cut);

    // An archive without its directory ends where the next file starts.
    const std::string zip = make_zip({{"a.txt", "hello"}});
    const std::string open_zip = zip.substr(0, zip.find("PK\x01\x02"));
    const std::string body = open_zip + "\n" + png;
    files = extract_file(body, table());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file_type, "zip");
    EXPECT_TRUE(files[0].truncated);
    EXPECT_EQ(files[0].bytes, open_zip + "\n");
    EXPECT_EQ(files[1].bytes, png);
    EXPECT_FALSE(files[1].truncated);
}

TEST(Carving, HostileSizesStayInsideTheBody) {
    // A PNG chunk that claims 4 GiB.
    const std::string png = make_png();
    std::string big = png.substr(0, 33) + be32(0xFFFFFFF0u) + "IDAT" + "xxxx";
    // An ELF whose section table lies at the end of the address space.
    std::string elf = std::string(
                          "\x7f"
                          "ELF\x02\x01\x01",
                          7) +
                      std::string(57, '\0');
    elf.replace(0x28, 8, std::string(8, '\xFF'));
    elf.replace(0x3A, 2, le16(64));
    elf.replace(0x3C, 2, le16(0xFFFF));
    // A ZIP directory end whose comment runs past the body.
    std::string zip = make_zip({{"a", "b"}}, "c");
    zip.replace(zip.size() - 3, 2, le16(0xFFFF));
    // A bitmap that claims 4 GiB.
    std::string bmp =
        "BM" + le32(0xFFFFFFFFu) + le32(0) + le32(54) + le32(40) + std::string(40, '\0');
    for (const std::string& body : {big, elf, zip, bmp}) {
        const auto files = extract_file(body, table());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files[0].truncated);
        EXPECT_EQ(files[0].offset + files[0].length, body.size());
    }
    // An MZ header that points its PE header past the body is no executable.
    std::string mz = "MZ" + std::string(0x3A, '\0') + le32(0x7FFFFFF0u) + "rest";
    EXPECT_TRUE(extract_file(mz, table()).empty());
}

TEST(Carving, ExecutablesDocumentsAndImagesEndWhereTheirStructureSays) {
    // 64-bit ELF: header, then a section table of two 64-byte entries at 0x80.
    std::string elf = std::string(
                          "\x7f"
                          "ELF\x02\x01\x01",
                          7) +
                      std::string(57, '\0');
    elf.replace(0x28, 8, le32(0x80) + le32(0));
    elf.replace(0x3A, 2, le16(64));
    elf.replace(0x3C, 2, le16(2));
    elf += std::string(0x80 - elf.size() + 128, '\0');
    // PE: one section whose raw data ends at 0x400.
    std::string pe = "MZ" + std::string(0x3A, '\0') + le32(0x40);
    pe += std::string("PE\0\0", 4) + le16(0x14c) + le16(1) + std::string(12, '\0') + le16(0) +
          le16(0);
    pe += std::string(16, 's') + le32(0x200) + le32(0x200) + std::string(16, '\0');
    pe += std::string(0x400 - pe.size(), 'x');
    // GIF: screen, one image of one sub-block, trailer.
    std::string gif = "GIF89a" + le16(1) + le16(1) + std::string("\x00\x00\x00", 3) + "\x2C" +
                      le16(0) + le16(0) + le16(1) + le16(1) +
                      std::string("\x00\x02\x02\x4c\x01\x00\x3b", 7);
    // PDF with an incremental update: the last mark ends it.
    std::string pdf = "%PDF-1.4\n1 0 obj\n%%EOF\n2 0 obj\n%%EOF\n";
    // JPEG with a PNG signature inside a comment, and a stuffed FF in the scan.
    std::string jpeg = std::string("\xFF\xD8\xFF\xFE", 4) + be32(0x000A0000).substr(0, 2) +
                       std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\xFF\xDA\x00\x02", 4) +
                       std::string("\x12\xFF\x00\x34\xFF\xD0\x56", 7) + std::string("\xFF\xD9", 2);
    for (const auto& [type, file] : std::vector<std::pair<std::string, std::string>>{
             {"elf", elf}, {"pe", pe}, {"gif", gif}, {"pdf", pdf}, {"jpeg", jpeg}}) {
        const std::string body = "prefix\n" + file + "trailing bytes";
        const auto files = extract_file(body, table());
        ASSERT_EQ(files.size(), 1u) << type;
        EXPECT_EQ(files[0].file_type, type);
        EXPECT_EQ(files[0].bytes, file) << type;
        EXPECT_FALSE(files[0].truncated) << type;
    }
}

TEST(Carving, MagicInTheWrongPlaceIsNoFile) {
    // Scripts and sources start the body or a line; MZ and BM inside text are not files.
    const std::string text = "say MZ and BM to #!/bin/sh now <?php echo 1; ?>\n";
    EXPECT_TRUE(extract_file(text, table()).empty());
    const std::string upload = multipart({{"x.sh", "#!/bin/sh\nid\n"}});
    const auto files = extract_file(upload, table());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].file_type, "script");
    EXPECT_EQ(files[0].bytes.rfind("#!/bin/sh\nid\n", 0), 0u);
}

TEST(Carving, RepeatedMagicIsBoundedInTimeAndBytes) {
    std::string body;
    for (int i = 0; i < 200000; ++i)
        body += std::string("PK\x03\x04", 4) + "%PDF-" + std::string("\xFF\xD8\xFF\xDA", 4);
    const CarveResult result = carve(body, table());
    std::size_t total = 0;
    for (const auto& f : result.files)
        total += f.bytes.size();
    EXPECT_LE(total, body.size());
    EXPECT_LE(result.files.size(), CarveLimits{}.max_files);

    CarveLimits few;
    few.max_files = 3;
    const CarveResult cut = carve(
        multipart({{"a", make_png()}, {"b", make_png()}, {"c", make_png()}, {"d", make_png()}}),
        table(), "x", few);
    EXPECT_EQ(cut.files.size(), 3u);
    EXPECT_TRUE(cut.stopped_early);
}

TEST(Carving, MutatedFilesKeepTheInvariants) {
    // Damaged copies of every kind of file: whatever the headers claim, carved files stay in
    // the body, in order, without overlap.
    std::string elf = std::string(
                          "\x7f"
                          "ELF\x02\x01\x01",
                          7) +
                      std::string(57, '\0');
    elf.replace(0x28, 8, le32(0x40) + le32(0));
    elf.replace(0x3A, 2, le16(64));
    elf.replace(0x3C, 2, le16(1));
    elf += std::string(64, '\0');
    const std::string seed = multipart({{"a", make_png()},
                                        {"b", make_zip({{"x", "y"}, {"p.png", make_png()}})},
                                        {"c", elf},
                                        {"d", "%PDF-1.4\n%%EOF\n"},
                                        {"e", "#!/bin/sh\necho\n"}});
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    std::size_t carved = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string body = seed;
        const int edits = 1 + static_cast<int>(next() % 8);
        for (int i = 0; i < edits; ++i) {
            const std::size_t at = next() % body.size();
            switch (next() % 3) {
                case 0:
                    body[at] = static_cast<char>(next());
                    break;
                case 1:
                    body.resize(at);
                    break;
                default:
                    body.replace(at, 0, std::string(4, static_cast<char>(0xFF)));
                    break;
            }
            if (body.empty())
                body = "x";
        }
        const CarveResult result = carve(body, table());
        carved += result.files.size();
        std::size_t end = 0;
        for (const CarvedFile& f : result.files) {
            ASSERT_GE(f.offset, end) << "round " << round;
            ASSERT_LE(f.offset + f.length, body.size()) << "round " << round;
            ASSERT_EQ(f.bytes.size(), f.length);
            ASSERT_EQ(f.bytes, body.substr(f.offset, f.length));
            end = f.offset + f.length;
        }
    }
    EXPECT_GT(carved, 3000u);  // most damaged bodies still hold files
}

}  // namespace
}  // namespace vorlane::dredgen
