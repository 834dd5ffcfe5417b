// A small writer of ZIP archives for the fake's Skill bundles, written by hand because the
// bundles tests need are ones libzip will not write: repeated names, names that are not UTF-8
// under the UTF-8 flag, a Unicode-path field that names another file, a CRC that does not match.
//
// Part of brim_fake_service (no GTest), so benchmarks can use it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service_skills.h"

namespace brim::testing {

inline constexpr std::uint16_t kZipUtf8Flag = 0x0800;
inline constexpr std::uint8_t kZipHostMsDos = 0;
inline constexpr std::uint8_t kZipHostUnix = 3;
// A regular file, rw-r--r--, made on Unix.
inline constexpr std::uint32_t kZipRegularFileAttributes = 0100644u << 16;
inline constexpr std::uint32_t kZipSymlinkAttributes = 0120777u << 16;
inline constexpr std::uint32_t kZipDirectoryAttributes = (040755u << 16) | 0x10;

struct ZipEntrySpec {
  // The name's bytes, in both headers.
  std::string name;
  // The entry's uncompressed bytes.
  std::string data;
  // 0 stores the data; 8 deflates it here.
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint8_t host_system = kZipHostUnix;
  std::uint32_t external_attributes = kZipRegularFileAttributes;
  // Recorded in place of the data's CRC-32.
  std::optional<std::uint32_t> crc;
  // An Info-ZIP Unicode-path extra field (0x7075) with this name, tied to `name` by its CRC.
  std::optional<std::string> unicode_path;
};

// The CRC-32 of `bytes` as ZIP records it.
std::uint32_t zip_crc32(std::string_view bytes);

// The archive: local headers with their data, the central directory, the end record.
std::string write_zip(const std::vector<ZipEntrySpec>& entries);

// Stored, regular-file entries of `files`, in the order given.
std::vector<ZipEntrySpec> zip_entries(const std::vector<PackageFileSpec>& files);

// A stored archive of `files`, in the order given.
std::string stored_zip(const std::vector<PackageFileSpec>& files);

// `bytes` compressed with zlib's deflate: window bits -15 give a raw stream (a ZIP entry's data),
// 31 a gzip member. Throws std::runtime_error when zlib fails.
std::string deflate_bytes(std::string_view bytes, int window_bits);

// A gzip member of `count` zero bytes, made a piece at a time so that the zeros never sit in
// memory (1 GiB of them makes about 1 MB). Throws std::runtime_error when zlib fails.
std::string gzip_of_zeros(std::uint64_t count);

}  // namespace brim::testing
