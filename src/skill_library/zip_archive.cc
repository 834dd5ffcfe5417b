/*
 * Wraps libzip for read-only access to an archive held in memory. ZipArchive::open builds a buffer
 * source over the caller's bytes and opens it. entry_count() and entry() read libzip's index, and
 * open_entry() hands out a ZipEntryReader that owns one open entry. Both classes are move-only
 * owners of a libzip handle: a move leaves the source null, and the destructor or move assignment
 * releases whatever handle is held.
 */
#include "skill_library/zip_archive.h"

#include <zip.h>

#include <utility>

namespace brim {

namespace {

constexpr std::uint8_t kHostMsDos = 0;
constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeDirectory = 0x4000;

}  // namespace

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)) {}

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
  // Without the self check, a self-move would close the file and then keep the closed handle.
  if (this != &other) {
    if (file_) zip_fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

ZipEntryReader::~ZipEntryReader() {
  if (file_) zip_fclose(file_);
}

std::optional<std::size_t> ZipEntryReader::read(std::span<char> out) {
  const zip_int64_t n = zip_fread(file_, out.data(), out.size());
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // A zero freep tells libzip not to free the buffer, which is why the bytes must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  // On failure the source still belongs to us and must be freed here; on success the archive owns
  // it.
  if (!archive) {
    zip_source_free(source);
    return std::nullopt;
  }
  return ZipArchive(archive);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  // Read-only: nothing to write back, so the archive is discarded rather than closed.
  if (archive_) zip_discard(archive_);
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  // A failed count (negative) reads as an empty archive.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<ZipEntryInfo> ZipArchive::entry(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, 0, &stat) != 0) return std::nullopt;
  constexpr zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE |
                                  ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  // An entry whose stat lacks any of these fields is refused rather than reported with zeros.
  if ((stat.valid & needed) != needed) return std::nullopt;
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &host, &attributes) != 0) {
    return std::nullopt;
  }
  ZipEntryInfo info;
  info.decoded_name = stat.name ? stat.name : "";
  info.method = stat.comp_method;
  info.encryption = stat.encryption_method;
  info.host_system = host;
  info.external_attributes = attributes;
  info.size = stat.size;
  info.compressed_size = stat.comp_size;
  info.crc = stat.crc;
  return info;
}

std::optional<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) {
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (!file) return std::nullopt;
  return ZipEntryReader(file);
}

std::uint32_t zip_entry_file_type(std::uint8_t host_system, std::uint32_t external_attributes) {
  // Zero attributes give 0 for any host. Example: Unix 0x81A40000 shifts to 0x81A4 and masks to
  // 0x8000, a regular file; MS-DOS 0x10 gives 0x4000, 0x20 gives 0x8000, and any value with the
  // read-only bit gives 0.
  if (external_attributes == 0) return 0;
  switch (host_system) {
    case kHostUnix:
      return (external_attributes >> 16) & kTypeMask;
    case kHostMsDos:
      if (external_attributes & kDosReadOnly) return 0;
      return (external_attributes & kDosDirectory) ? kTypeDirectory : kZipTypeRegular;
    default:
      return 0;
  }
}

}  // namespace brim
