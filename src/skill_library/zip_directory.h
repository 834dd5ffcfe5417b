// Our own reading of a ZIP archive's central directory, for the one thing libzip cannot give:
// each entry's name exactly as its bytes stand in the directory. libzip replaces a name by the
// one in an Info-ZIP Unicode-path extra field (even when asked for raw names) and turns NUL bytes
// into blanks, so a name that is checked through libzip is not always the name that was sent.
//
// The reader finds the end-of-central-directory record (and its ZIP64 form), then walks the
// 46-byte file headers. It judges nothing but the structure: the caller compares what it found
// with libzip's listing and refuses the archive when the two disagree.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brim {

struct ZipDirectoryEntry {
  std::string raw_name;
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t external_attributes = 0;
};

// The entries in directory order; nullopt when the end record or any header cannot be read
// within the archive's bytes, or the count differs from the end record's.
std::optional<std::vector<ZipDirectoryEntry>> read_zip_directory(std::string_view archive);

}  // namespace brim
