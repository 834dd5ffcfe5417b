// The one wrapper of libzip: a ZIP archive read from bytes in memory, without decompression or
// decryption of our own asking. Only zip_archive.cc includes libzip's header.
//
// The archive is opened without libzip's consistency check (which would turn a repeated name
// into an unreadable archive); the caller judges names itself. The bytes must outlive the
// archive and every entry opened from it.
//
// One thread at a time per archive (libzip's own rule); separate archives are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct zip;
struct zip_file;

namespace brim {

// What libzip's index says about one entry.
struct ZipEntryInfo {
  // The name as libzip decodes it (only good for telling a directory by its final slash).
  std::string decoded_name;
  std::uint16_t method = 0;
  std::uint16_t encryption = 0;
  // The upper byte of the version-made-by field, and the external attributes.
  std::uint8_t host_system = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
};

// One entry's data as it is read; libzip checks the CRC when the data ends.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills the front of `out`; 0 at the end of the data; nullopt when the data cannot be read
  // (a CRC that does not match included).
  std::optional<std::size_t> read(std::span<char> out);

 private:
  friend class ZipArchive;
  explicit ZipEntryReader(zip_file* file) : file_(file) {}
  zip_file* file_ = nullptr;
};

class ZipArchive {
 public:
  // Nullopt when libzip refuses the bytes as an archive.
  static std::optional<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::uint64_t entry_count() const;
  std::optional<ZipEntryInfo> entry(std::uint64_t index) const;
  // Opens an entry's data as stored, through libzip's decompression and decryption layers: only
  // call this for a stored, unencrypted entry.
  std::optional<ZipEntryReader> open_entry(std::uint64_t index);

 private:
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  zip* archive_ = nullptr;
};

// The type bits of a regular file in a Unix mode.
inline constexpr std::uint32_t kZipTypeRegular = 0x8000;

// The type bits (mask 0xF000) of an entry's Unix mode as the host system and external attributes
// give it: 0 when they say nothing, 0x4000 a folder, 0x8000 a regular file, 0xA000 a link.
std::uint32_t zip_entry_file_type(std::uint8_t host_system, std::uint32_t external_attributes);

}  // namespace brim
