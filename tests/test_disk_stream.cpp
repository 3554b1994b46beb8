// The streaming readers (read_file's text and binary streams, the CSV
// reader) where what they decode straddles the 64 KiB chunks they read in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/disk.h"
#include "tests/support/temp_tree.h"

namespace disk = lib::disk;

namespace {

using ChunkEdges = testsupport::TempTree;

constexpr std::size_t kChunk = 65536;

// ASCII filler so that `tail` begins at byte offset `at`.
std::string at_offset(std::size_t at, const std::string& tail) { return std::string(at, 'a') + tail; }

}  // namespace

TEST_F(ChunkEdges, TextDecodesAcrossTheChunkBoundary) {
    struct Case {
        std::size_t at;
        std::string tail, want;
    };
    const Case cases[] = {
        {kChunk - 1, "\xE2\x82\xAC!", "\xE2\x82\xAC!"},  // a three-byte character split 1 + 2
        {kChunk - 2, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a four-byte one split 2 + 2
        {kChunk - 1, "\r\nx", "\nx"},                          // CR LF split: one line feed
        {kChunk - 1, "\rx", "\nx"},                            // a lone CR before the boundary
    };
    for (const Case& c : cases) {
        auto r = disk::read_file(file("t.txt", at_offset(c.at, c.tail)));
        ASSERT_TRUE(r) << c.at << ": " << r.error();
        EXPECT_EQ(r->substr(c.at), c.want) << c.at;
        EXPECT_EQ(r->size(), c.at + c.want.size());
    }
    // A fault after the first chunk names its offset in the file.
    auto bad = disk::read_file(file("bad.txt", at_offset(kChunk + 5, "\xFF")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Unknown error opening or reading " + p("bad.txt") +
                               ": 'utf-8' codec can't decode byte 0xff in position " + std::to_string(kChunk + 5) +
                               ": invalid start byte");
    auto cut = disk::read_file(file("cut.txt", at_offset(2 * kChunk - 1, "\xE2\x82")));
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().find("byte 0xe2 in position " + std::to_string(2 * kChunk - 1) + ": unexpected end of data"),
              std::string::npos);
    // Binary: the bytes unchanged, a limit across the boundary honoured.
    const std::string bytes = at_offset(kChunk - 1, "\r\n\xFF");
    auto bin = disk::read_file(file("b.bin", bytes), {.binary = true});
    ASSERT_TRUE(bin);
    EXPECT_EQ(*bin, bytes);
    auto head = disk::read_file(p("b.bin"), {.binary = true, .max_bytes = kChunk + 1});
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, bytes.substr(0, kChunk + 1));
}

TEST_F(ChunkEdges, CsvRecordsAcrossTheChunkBoundary) {
    // A record whose quoted field holds a CR LF straddling the boundary (the CR
    // the last byte of the first chunk, the LF the first of the second), then
    // a two-byte character wholly inside the second chunk.
    const std::string first = std::string(kChunk - 4, 'x');
    const std::string text = first + ",\"a\r\nb\",\xC3\xA9\n" + "c,d\n";
    auto rows = disk::read_csv(file("t.csv", text));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (std::vector<std::string>{first, "a\r\nb", "\xC3\xA9"}));
    EXPECT_EQ((*rows)[1], (std::vector<std::string>{"c", "d"}));
    // A fault in the second chunk names its offset in the file.
    auto bad = disk::read_csv(file("bad.csv", "a\n" + at_offset(kChunk, "\xFF\n")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Unknown error opening or reading " + p("bad.csv") +
                               ": 'utf-8' codec can't decode byte 0xff in position " + std::to_string(kChunk + 2) +
                               ": invalid start byte");
}
