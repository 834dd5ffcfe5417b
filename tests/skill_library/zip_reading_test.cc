// Our reading of a ZIP central directory, and the file type an entry's host system and
// attributes give.
#include <gtest/gtest.h>

#include "skill_library/zip_archive.h"
#include "skill_library/zip_directory.h"
#include "support/fake_service_zip.h"

namespace brim {
namespace {

using testing::ZipEntrySpec;

// Builds a spec with only a name and data, leaving every other ZipEntrySpec field at its default;
// rows that need more, such as unicode_path, set it afterwards.
ZipEntrySpec entry(std::string name, std::string data) {
  ZipEntrySpec spec;
  spec.name = std::move(name);
  spec.data = std::move(data);
  return spec;
}

TEST(ZipDirectory, GivesTheNameBytesAsWrittenWhateverLibzipMakesOfThem) {
  // Three names that a decoding reader would alter: a plain one, one with an embedded NUL (the
  // explicit length 6 keeps it in the std::string), and one whose Unicode path field disagrees
  // with its raw bytes.
  ZipEntrySpec plain = entry("SKILL.md", "hello");
  ZipEntrySpec with_nul = entry(std::string("a\0b.md", 6), "x");
  ZipEntrySpec unicode = entry("../evil.md", "y");
  unicode.unicode_path = "fine.md";
  const std::string archive = testing::write_zip({plain, with_nul, unicode});

  auto entries = read_zip_directory(archive);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].raw_name, "SKILL.md");
  // 5 is the byte length of "hello", the entry's stored size.
  EXPECT_EQ((*entries)[0].size, 5u);
  EXPECT_EQ((*entries)[0].crc, testing::zip_crc32("hello"));
  EXPECT_EQ((*entries)[1].raw_name, std::string("a\0b.md", 6));
  EXPECT_EQ((*entries)[2].raw_name, "../evil.md");

  // What libzip shows instead, which is why names are not taken from it.
  auto zip = ZipArchive::open(archive);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->entry(1)->decoded_name, "a b.md");
  EXPECT_EQ(zip->entry(2)->decoded_name, "fine.md");
}

TEST(ZipDirectory, RefusesStructuresThatDoNotFitTheBytes) {
  const std::string archive = testing::write_zip({entry("a.md", "abc")});
  // 22 bytes is the end-of-central-directory record with no comment, so end is where that record
  // starts.
  const std::size_t end = archive.size() - 22;
  auto patched = [&](std::size_t at, std::string_view bytes) {
    std::string copy = archive;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  // Each row breaks one rule. end+8 overwrites the two entry counts with 2 while one header
  // exists, and end+16 points the directory offset past the archive. end-50 lands on the only
  // central header, 46 fixed bytes plus the 4-byte name, and changes its signature.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"empty", ""},
      {"no end record", archive.substr(0, end)},
      {"truncated end record", archive.substr(0, archive.size() - 1)},
      {"count above the headers", patched(end + 8, std::string("\x02\x00\x02\x00", 4))},
      {"directory past the end", patched(end + 16, std::string("\xff\xff\x00\x00", 4))},
      {"bad header signature", patched(end - 50, "PK\x01\x09")},
  };
  for (const auto& [name, bytes] : rows) EXPECT_FALSE(read_zip_directory(bytes)) << name;
  // The unpatched archive still reads, so each refusal comes from its patch.
  EXPECT_TRUE(read_zip_directory(archive));
}

TEST(ZipEntryFileType, FollowsTheHostSystem) {
  struct Row {
    std::uint8_t host;
    std::uint32_t attributes;
    std::uint32_t type;
  };
  // Host 3 takes the type from the upper 16 bits as a Unix mode. Host 0 maps 0x20 to a regular
  // file and a bare 0x10 to a directory, while 0x01 and 0x11 give 0. Host 10 gives 0 even with
  // Unix mode bits present.
  const std::vector<Row> rows = {
      {3, 0, 0},
      {3, 0100644u << 16, 0x8000},
      {3, 0120777u << 16, 0xA000},
      {3, 040755u << 16, 0x4000},
      {3, 0x10, 0},  // Unix: only the upper half counts
      {0, 0x20, 0x8000},
      {0, 0x10, 0x4000},
      {0, 0x01, 0},
      {0, 0x11, 0},
      {0, 0, 0},
      {10, 0100644u << 16, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(zip_entry_file_type(row.host, row.attributes), row.type)
        << int(row.host) << " " << std::hex << row.attributes;
  }
}

}  // namespace
}  // namespace brim
