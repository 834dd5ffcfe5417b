/*
 * Builds ZIP archives and zlib streams byte by byte for tests. write_zip writes each entry's local
 * header and data, collects matching central directory records, then appends them and the end
 * record. Entries may override the CRC, flags, host system and attributes, and may carry a Unicode
 * path extra field. gzip_of_zeros streams a large run of zeros through a fixed buffer instead of
 * holding it all.
 */
#include "support/fake_service_zip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace brim::testing {

namespace {

constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint16_t kUnicodePathId = 0x7075;

// Writes the low byte first, as ZIP's little-endian fields require; put32 writes the low half,
// then the high half.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

std::string extra_field(const ZipEntrySpec& entry) {
  std::string extra;
  if (entry.unicode_path) {
    put16(extra, kUnicodePathId);
    // The data size covers the version byte and the 4-byte CRC before the path, so a 3-byte path
    // gives 8, and 12 bytes in all.
    put16(extra, static_cast<std::uint32_t>(5 + entry.unicode_path->size()));
    extra.push_back(1);
    // The CRC is of the header's own name, which lets a reader tell whether the Unicode path still
    // belongs to it.
    put32(extra, zip_crc32(entry.name));
    extra += *entry.unicode_path;
  }
  return extra;
}

}  // namespace

std::string deflate_bytes(std::string_view bytes, int window_bits) {
  z_stream stream{};
  // Under zlib's convention, window_bits of -15 gives raw deflate without a header, as ZIP entries
  // need, and 31 adds a gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound sizes the output so that a single Z_FINISH call can finish the stream.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // The stream is released before the result is checked, so a failure throws without leaking zlib
  // state.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string gzip_of_zeros(std::uint64_t count) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_RLE) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[65536];
  int result = Z_OK;
  do {
    // The same 1 MiB of zeros is fed again and again. For 2.5 MiB the pieces are 1 MiB, 1 MiB,
    // then 0.5 MiB with Z_FINISH; a count of 0 finishes at once with an empty stream.
    const std::uint64_t piece = std::min<std::uint64_t>(count, zeros.size());
    count -= piece;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(piece);
    const int flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      result = deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 && result != Z_STREAM_ERROR);
  } while (count > 0 && result != Z_STREAM_ERROR);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::uint32_t zip_crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string write_zip(const std::vector<ZipEntrySpec>& entries) {
  std::string out;
  std::string directory;
  for (const ZipEntrySpec& entry : entries) {
    const std::string stored = entry.method == 8 ? deflate_bytes(entry.data, -15) : entry.data;
    // The CRC is that of the uncompressed data unless the entry overrides it; the override goes
    // into both headers.
    const std::uint32_t crc = entry.crc.value_or(zip_crc32(entry.data));
    const std::string extra = extra_field(entry);
    // The offset is taken before the local header is written, for the central directory record to
    // point at.
    const auto offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, kVersion);
    put16(out, entry.flags);
    put16(out, entry.method);
    put16(out, 0);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, static_cast<std::uint32_t>(entry.data.size()));
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, static_cast<std::uint32_t>(extra.size()));
    out += entry.name;
    out += extra;
    out += stored;

    put32(directory, 0x02014b50);
    // The host system goes in the high byte of "version made by", and kVersion in the low byte.
    put16(directory, static_cast<std::uint32_t>(entry.host_system) << 8 | kVersion);
    put16(directory, kVersion);
    put16(directory, entry.flags);
    put16(directory, entry.method);
    put16(directory, 0);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(stored.size()));
    put32(directory, static_cast<std::uint32_t>(entry.data.size()));
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, static_cast<std::uint32_t>(extra.size()));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, entry.external_attributes);
    put32(directory, offset);
    directory += entry.name;
    directory += extra;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  // The end record gives 0 for both disk numbers, the entry count twice, the directory's size and
  // offset, and a comment length of 0.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

std::vector<ZipEntrySpec> zip_entries(const std::vector<PackageFileSpec>& files) {
  std::vector<ZipEntrySpec> entries;
  entries.reserve(files.size());
  for (const auto& file : files) {
    // Only the name and data are set; every other field keeps its default.
    ZipEntrySpec entry;
    entry.name = file.path;
    entry.data = file.content;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string stored_zip(const std::vector<PackageFileSpec>& files) {
  return write_zip(zip_entries(files));
}

}  // namespace brim::testing
