/*
 * Reads a ZIP archive's central directory straight from its bytes. find_directory scans backwards
 * for the end record and, when a field is saturated and a locator precedes it, takes the ZIP64 end
 * record's values instead. read_zip_directory then walks that many file headers from the
 * directory's offset, and apply_zip64_extra replaces saturated sizes from each header's extra
 * field. Every read is checked with fits first, and any malformed structure yields nullopt for the
 * whole directory.
 */
#include "skill_library/zip_directory.h"

#include <cstring>

namespace brim {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kFileHeaderSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kFileHeaderSize = 46;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Little-endian reads at `pos`; the caller has checked the bounds.
std::uint16_t u16(std::string_view b, std::size_t pos) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[pos]) |
                                    static_cast<unsigned char>(b[pos + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t pos) {
  return static_cast<std::uint32_t>(u16(b, pos)) | static_cast<std::uint32_t>(u16(b, pos + 2))
                                                       << 16;
}
std::uint64_t u64(std::string_view b, std::size_t pos) {
  return static_cast<std::uint64_t>(u32(b, pos)) | static_cast<std::uint64_t>(u32(b, pos + 4))
                                                       << 32;
}

bool fits(std::string_view b, std::uint64_t pos, std::uint64_t length) {
  // Written as a subtraction so pos + length cannot overflow; pos equal to the size fits only with
  // length 0.
  return pos <= b.size() && length <= b.size() - pos;
}

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// The last end record (searching back over at most a full comment) that lies within the bytes,
// with the values of its ZIP64 form when it points to one.
std::optional<Directory> find_directory(std::string_view b) {
  if (b.size() < kEndSize) return std::nullopt;
  const std::size_t last = b.size() - kEndSize;
  // The comment length is 16 bits, so the record starts at most 0xFFFF bytes before the last
  // possible place. Example: 100 bytes give last 78 and first 0.
  const std::size_t first = last > kMaxComment ? last - kMaxComment : 0;
  // Counts down from last to first inclusive; testing before decrementing keeps pos from wrapping
  // when first is 0.
  for (std::size_t pos = last + 1; pos-- > first;) {
    if (u32(b, pos) != kEndSignature) continue;
    // A match whose comment would run past the end is not taken as the record; the search goes on
    // further back.
    if (pos + kEndSize + u16(b, pos + 20) > b.size()) continue;
    Directory dir{u16(b, pos + 10), u32(b, pos + 12), u32(b, pos + 16)};
    // Any saturated field calls for the ZIP64 record; without a locator right before the end
    // record, the narrow values stand as read.
    const bool wide = dir.entries == 0xFFFF || dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF;
    if (wide && pos >= kZip64LocatorSize &&
        u32(b, pos - kZip64LocatorSize) == kZip64LocatorSignature) {
      const std::uint64_t record = u64(b, pos - kZip64LocatorSize + 8);
      // A locator whose record is out of range or lacks its signature fails the whole read rather
      // than falling back to the narrow values.
      if (!fits(b, record, kZip64EndSize) || u32(b, record) != kZip64EndSignature) {
        return std::nullopt;
      }
      dir = Directory{u64(b, record + 32), u64(b, record + 40), u64(b, record + 48)};
    }
    return dir;
  }
  return std::nullopt;
}

// Sizes that the header marks as wide (0xFFFFFFFF) come from its ZIP64 extra field, in the order
// uncompressed size, compressed size.
bool apply_zip64_extra(std::string_view extra, ZipDirectoryEntry& entry) {
  const bool wide_size = entry.size == 0xFFFFFFFF;
  const bool wide_compressed = entry.compressed_size == 0xFFFFFFFF;
  // Only saturated fields appear in the ZIP64 field, so a lone wide compressed size is read from
  // the field's first 8 bytes.
  if (!wide_size && !wide_compressed) return true;
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t id = u16(extra, pos);
    const std::uint16_t length = u16(extra, pos + 2);
    if (pos + 4 + length > extra.size()) return false;
    if (id == kZip64ExtraId) {
      std::size_t at = pos + 4;
      const std::size_t end = at + length;
      if (wide_size) {
        if (at + 8 > end) return false;
        entry.size = u64(extra, at);
        at += 8;
      }
      if (wide_compressed) {
        if (at + 8 > end) return false;
        entry.compressed_size = u64(extra, at);
      }
      return true;
    }
    pos += 4 + length;
  }
  // A wide size with no ZIP64 field to resolve it fails the entry.
  return false;
}

}  // namespace

std::optional<std::vector<ZipDirectoryEntry>> read_zip_directory(std::string_view b) {
  const std::optional<Directory> dir = find_directory(b);
  if (!dir || !fits(b, dir->offset, dir->size)) return std::nullopt;
  const std::string_view headers = b.substr(dir->offset, dir->size);
  // Every header takes at least 46 bytes, which bounds what a forged count can make us reserve.
  if (dir->entries > headers.size() / kFileHeaderSize) return std::nullopt;
  std::vector<ZipDirectoryEntry> entries;
  entries.reserve(static_cast<std::size_t>(dir->entries));
  std::size_t pos = 0;
  while (entries.size() < dir->entries) {
    if (!fits(headers, pos, kFileHeaderSize) || u32(headers, pos) != kFileHeaderSignature) {
      return std::nullopt;
    }
    const std::size_t name_length = u16(headers, pos + 28);
    const std::size_t extra_length = u16(headers, pos + 30);
    const std::size_t comment_length = u16(headers, pos + 32);
    // Example: a header with a 10-byte name and no extra field or comment takes 46 + 10 = 56
    // bytes.
    const std::size_t total = kFileHeaderSize + name_length + extra_length + comment_length;
    if (!fits(headers, pos, total)) return std::nullopt;
    ZipDirectoryEntry entry;
    entry.version_made_by = u16(headers, pos + 4);
    entry.flags = u16(headers, pos + 8);
    entry.method = u16(headers, pos + 10);
    entry.crc = u32(headers, pos + 16);
    entry.compressed_size = u32(headers, pos + 20);
    entry.size = u32(headers, pos + 24);
    entry.external_attributes = u32(headers, pos + 38);
    entry.raw_name = std::string(headers.substr(pos + kFileHeaderSize, name_length));
    if (!apply_zip64_extra(headers.substr(pos + kFileHeaderSize + name_length, extra_length),
                           entry)) {
      return std::nullopt;
    }
    entries.push_back(std::move(entry));
    pos += total;
  }
  return entries;
}

}  // namespace brim
