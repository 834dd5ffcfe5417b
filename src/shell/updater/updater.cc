/*
 * Implements the updater, in three steps that must run in order. check() fetches and parses the
 * manifest, verifies the trusted comment's signature and signed version, and records the offer in
 * found_. download() streams the offered package into a uniquely named part file while hashing it,
 * verifies the package signature, and renames it to the kept package, setting downloaded_.
 * install() reads the kept package again, verifies it again, matches its ELF identity to the
 * running executable, and atomically replaces the executable. mutex_ guards found_, downloaded_
 * and the rename of the kept file; settings_ is read without it because it is const.
 */
#include "shell/updater/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "brimvellion_version.h"
#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/url.h"
#include "common/uuid.h"
#include "platform/child_process.h"
#include "platform/file_info.h"
#include "platform/folders.h"
#include "platform/http.h"
#include "shell/updater/update_signature.h"

#ifndef BRIM_UPDATE_ENDPOINT
#define BRIM_UPDATE_ENDPOINT ""
#endif
#ifndef BRIM_UPDATE_PUBKEY
#define BRIM_UPDATE_PUBKEY ""
#endif

namespace brim::shell {

namespace fs = std::filesystem;

namespace {

// Passed as body_cap for the manifest request: 1 MiB.
constexpr std::uint64_t kManifestCap = 1024 * 1024;
// Progress is reported once at least 256 KiB have arrived since the last report, and the remainder
// is reported once at the end.
constexpr std::uint64_t kProgressStep = 256 * 1024;
// File name of the verified package in the cache folder; downloads in progress use
// "package.<uuid>.part" beside it.
constexpr std::string_view kPackageName = "package";

// Substituted for "{{arch}}" in the endpoint, for example "x86_64"; if uname fails, "unknown" is
// used.
std::string machine_name() {
  utsname names{};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A semantic version: numbers, then the pre-release identifiers (build metadata is ignored).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Rejects leading zeros, as in "01", but accepts "0"; from_chars fails past 2^64-1, and the end
// check rejects trailing text, as in "1x".
bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool is_numeric(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Build metadata is cut first, then the text is split at the first '-': "1.2.3-rc.1+b5" gives
// numbers "1.2.3" and pre-release "rc.1", and later dashes stay inside the pre-release.
std::optional<Version> parse_version(std::string_view text) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    if (!read_number(text.substr(0, dot), *parts[i])) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  // Pre-release identifiers are split at dots; an empty identifier ("rc..1", a trailing dot) or a
  // character outside ASCII letters, digits and '-' makes the whole version invalid.
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"
                                           "qrstuvwxyz-") != std::string_view::npos) {
      return std::nullopt;
    }
    version.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return version;
}

// Two numeric identifiers compare by length first, so "9" < "10" without parsing; otherwise the
// comparison is bytewise, so "RC" < "rc".
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool na = is_numeric(a);
  const bool nb = is_numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na != nb) {
    return na ? -1 : 1;  // numeric identifiers sort first
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// read_manifest's switch uses these positions as field indexes, so the order here must match its
// cases: version, notes, pubDate, url, then signature in the default case.
constexpr json::FieldSpec kManifestFields[] = {{"version", json::Presence::kRequired},
                                               {"notes", json::Presence::kOptional},
                                               {"pubDate", json::Presence::kOptional},
                                               {"url", json::Presence::kRequired},
                                               {"signature", json::Presence::kRequired}};

// Each field is stored by its index in kManifestFields; the first reader error from a field or
// from the record itself is returned instead of a manifest.
json::JResult<Manifest> read_manifest(json::Reader& reader) {
  Manifest manifest;
  auto read = reader.read_record({"struct UpdateManifest", kManifestFields}, [&](std::size_t index,
                                                                                 json::Reader& r) {
    auto assign = [](std::string& out, json::JResult<std::string> value) -> json::JResult<void> {
      if (!value) return std::unexpected(value.error());
      out = std::move(*value);
      return {};
    };
    auto assign_optional =
        [](std::optional<std::string>& out,
           json::JResult<std::optional<std::string>> value) -> json::JResult<void> {
      if (!value) return std::unexpected(value.error());
      out = std::move(*value);
      return {};
    };
    switch (index) {
      case 0:
        return assign(manifest.version, r.read_string());
      case 1:
        return assign_optional(manifest.notes, r.read_optional_string());
      case 2:
        return assign_optional(manifest.pub_date, r.read_optional_string());
      case 3:
        return assign(manifest.url, r.read_string());
      default:
        return assign(manifest.signature, r.read_string());
    }
  });
  if (!read) return std::unexpected(read.error());
  return manifest;
}

// The ELF identity of an executable: class, byte order and machine. nullopt when `header` is no
// ELF executable or shared object.
std::optional<std::array<std::uint8_t, 4>> elf_identity(std::string_view header) {
  // 20 bytes reach through e_machine at offsets 18 and 19; shorter input, or input without the ELF
  // magic, gives nullopt.
  if (header.size() < 20 || header.substr(0, 4) !=
                                "\x7f"
                                "ELF")
    return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(header[i]); };
  // Byte 5 is EI_DATA: 1 is little-endian and 2 is big-endian; any other value is rejected on the
  // next line.
  const bool little = byte(5) == 1;
  if (byte(5) != 1 && byte(5) != 2) return std::nullopt;
  // e_type is read in the file's own byte order: little-endian bytes 03 00 give 3.
  const std::uint16_t type = little ? byte(16) | (byte(17) << 8) : (byte(16) << 8) | byte(17);
  if (type != 2 && type != 3) return std::nullopt;  // ET_EXEC or ET_DYN
  // The identity keeps EI_CLASS, EI_DATA and the raw e_machine bytes; two files match only when
  // all four bytes are equal.
  return std::array<std::uint8_t, 4>{byte(4), byte(5), byte(18), byte(19)};
}

// The first bytes of the running executable (/proc/self/exe is a link to it, so it is followed).
MsgResult<std::string> running_executable_head(std::size_t count) {
  // O_CLOEXEC keeps this descriptor out of child processes such as dpkg-query.
  platform::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error_text(errno));
  auto bytes = platform::read_at_most(fd.get(), count);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  return std::move(*bytes);
}

// Every refusal in install() that concerns the executable uses this text; the path is empty when
// the executable is unknown.
std::string package_manager_text(const fs::path& executable, std::string_view why) {
  return fmt::format(
      "Brimvellion cannot replace its executable {} ({}); this installation is updated by its "
      "package manager",
      platform::display_path(executable), why);
}

// The version the verified signature names must be the manifest's, byte for byte, and newer than
// the running program: otherwise whoever serves the manifest could offer an older signed package
// under a newer version.
MsgResult<void> check_signed_version(const UpdateSignature& signature,
                                     std::string_view manifest_version,
                                     std::string_view current_version) {
  // Shared by check() and install(). For example, manifest "1.4.0", signed "1.4.0" and current
  // "1.3.9" pass, while current "1.4.0" gives order 0 and is refused; a signed text that is not a
  // semantic version also gives nullopt and is refused.
  ASSIGN_OR_RETURN(std::string signed_version, signed_update_version(signature));
  if (signed_version != manifest_version) {
    return std::unexpected(
        fmt::format("the update's signed version {} differs from the manifest's {}", signed_version,
                    manifest_version));
  }
  const auto order = compare_versions(signed_version, current_version);
  if (!order || *order <= 0) {
    return std::unexpected(fmt::format("the update's signed version {} is not newer than {}",
                                       signed_version, current_version));
  }
  return {};
}

// Why a package manager looks after `executable`, nullopt when nothing says so: it lies under
// /usr (other than /usr/local), or dpkg knows a package that owns it (no dpkg: owned by none).
std::optional<std::string> package_manager_reason(const fs::path& executable) {
  // Normalising first turns "/usr/local/../bin/x" into "/usr/bin/x" before the prefix test;
  // symbolic links are not resolved.
  const fs::path normal = executable.lexically_normal();
  if (platform::path_within(normal, "/usr", false) &&
      !platform::path_within(normal, "/usr/local", true)) {
    return std::string("it lies under /usr");
  }
  // dpkg-query reads its argument as a pattern: the wildcards of a path are escaped.
  std::string pattern;
  // For example, "/opt/a[1]/brim" becomes "/opt/a\[1\]/brim".
  for (const char c : normal.native()) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  // dpkg-query answers at once; one that hangs is not waited for (the file counts as unowned).
  auto owner = platform::run_program({"dpkg-query", "-S", pattern}, std::chrono::seconds(30));
  // dpkg-query prints "package: path"; the text before the first colon is named, so "libfoo:amd64:
  // /path" names "libfoo".
  if (owner && owner->succeeded()) {
    const std::string& out = owner->out;
    const auto colon = out.find(':');
    if (colon != std::string::npos && colon > 0) {
      return fmt::format("the package {} owns it", out.substr(0, colon));
    }
    return std::string("a package owns it");
  }
  // A failure to start, a timeout or a non-zero exit all count as unowned.
  return std::nullopt;
}

// write may accept fewer bytes than asked, so the rest is written again; EINTR is retried, and any
// other error stops the write.
MsgResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

// The endpoint and key come from the compile-time macros; a build that leaves either one empty
// makes check() refuse.
UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  settings.endpoint = BRIM_UPDATE_ENDPOINT;
  settings.pubkey = BRIM_UPDATE_PUBKEY;
  settings.current_version = std::string(kBrimvellionVersion);
  return settings;
}

// Absent notes or pubDate become JSON null rather than being omitted; ordered_json keeps the keys
// in this order.
std::string update_info_json(const UpdateInfo& info) {
  nlohmann::ordered_json out;
  out["currentVersion"] = info.current_version;
  out["version"] = info.version;
  out["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nullptr;
  out["pubDate"] = info.pub_date ? nlohmann::ordered_json(*info.pub_date) : nullptr;
  return json::to_compact(out);
}

// For example, "1.0.0-alpha" < "1.0.0-alpha.1" < "1.0.0-beta" < "1.0.0", and "1.0.0+a" equals
// "1.0.0+b" because build metadata is dropped.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  const auto numbers = [](const Version& v) { return std::tuple(v.major, v.minor, v.patch); };
  // Tuple comparison orders by major, then minor, then patch.
  if (numbers(*va) != numbers(*vb)) return numbers(*va) < numbers(*vb) ? -1 : 1;
  // A pre-release comes before its release.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    if (int order = compare_identifiers(va->pre[i], vb->pre[i])) return order;
  }
  // With equal shared identifiers, the longer list is newer: "1.0.0-a.1" > "1.0.0-a".
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

// A URL with the https scheme is returned as given; http is allowed only to the three loopback
// host spellings and only when allow_loopback_http is set; every other scheme is refused.
MsgResult<std::string> Updater::checked_url(std::string_view url) const {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(fmt::format("the update URL is invalid: {}", url));
  if (parsed->scheme == "https") return std::string(url);
  const bool loopback =
      parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "[::1]";
  if (parsed->scheme == "http" && loopback && settings_.allow_loopback_http) {
    return std::string(url);
  }
  return std::unexpected(fmt::format("updates are fetched over https only: {}", url));
}

fs::path Updater::cache_dir() const {
  if (settings_.cache_dir) return *settings_.cache_dir;
  fs::path base;
  // XDG_CACHE_HOME counts only when it is absolute; otherwise the home folder's ".cache" is used.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    base = cache;
  } else if (auto home = platform::home_dir()) {
    base = *home / ".cache";
  }
  return base / platform::kAppIdentifier / "update";
}

MsgResult<std::optional<UpdateInfo>> Updater::check() {
  if (settings_.endpoint.empty() || settings_.pubkey.empty()) {
    return std::unexpected(std::string("this build has no update endpoint or update public key"));
  }
  // Placeholders are substituted before checked_url, so the final URL is the one that is checked.
  std::string endpoint = replace_all(settings_.endpoint, "{{target}}", "linux");
  endpoint = replace_all(std::move(endpoint), "{{arch}}", machine_name());
  ASSIGN_OR_RETURN(std::string url, checked_url(endpoint));

  platform::HttpRequest request;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  platform::HttpOptions options;
  options.overall_timeout = std::chrono::seconds(60);
  options.body_cap = kManifestCap;
  options.redirect_scope = platform::RedirectScope::kHttpsOnly;
  auto response = platform::http_fetch(std::move(request), options);
  if (!response) {
    return std::unexpected(
        fmt::format("could not reach the update server: {}", response.error().message));
  }
  // A redirect must not leave https either.
  RETURN_IF_ERROR(checked_url(response->url));
  // 204 No Content means the server offers no update.
  if (response->status == 204) return std::optional<UpdateInfo>();
  if (response->status != 200) {
    return std::unexpected(fmt::format("the update server answered HTTP {}", response->status));
  }
  if (!response->body) {
    return std::unexpected(
        fmt::format("could not read the update manifest: {}", response->body.error()));
  }
  auto manifest = json::read_document<Manifest>(*response->body, read_manifest);
  if (!manifest) {
    return std::unexpected(
        fmt::format("the update manifest is invalid: {}", manifest.error().to_string()));
  }
  // A manifest version that does not parse is an error, not "no update".
  auto order = compare_versions(manifest->version, settings_.current_version);
  if (!order) {
    return std::unexpected(fmt::format(
        "the update manifest's version is not a semantic version: {}", manifest->version));
  }
  // An offer that is not newer clears found_, so a later download() refuses.
  if (*order <= 0) {
    std::lock_guard lock(mutex_);
    found_.reset();
    return std::optional<UpdateInfo>();
  }
  // The signed version is read before the update is offered; the package's own signature is
  // checked once it is downloaded.
  ASSIGN_OR_RETURN(UpdatePublicKey key, read_update_public_key(settings_.pubkey));
  ASSIGN_OR_RETURN(UpdateSignature signature, read_update_signature(manifest->signature));
  RETURN_IF_ERROR(verify_trusted_comment(signature, key));
  RETURN_IF_ERROR(check_signed_version(signature, manifest->version, settings_.current_version));
  // found_ is replaced only after every check has passed.
  std::lock_guard lock(mutex_);
  UpdateInfo info{manifest->version, settings_.current_version, manifest->notes, manifest->pub_date,
                  manifest->url,     manifest->signature};
  found_ = info;
  return std::optional<UpdateInfo>(std::move(info));
}

MsgResult<void> Updater::download(const Progress& progress) {
  // found_ is copied under the lock so that the network transfer runs unlocked; a check()
  // meanwhile does not change what this download uses.
  std::optional<UpdateInfo> found;
  {
    std::lock_guard lock(mutex_);
    found = found_;
  }
  if (!found) return std::unexpected(std::string("no update to download: check for one first"));
  // Both are read before a byte is fetched: a package that could never pass is not downloaded.
  ASSIGN_OR_RETURN(UpdatePublicKey key, read_update_public_key(settings_.pubkey));
  ASSIGN_OR_RETURN(UpdateSignature signature, read_update_signature(found->signature));
  ASSIGN_OR_RETURN(std::string url, checked_url(found->url));

  // The cap is enforced twice: against Content-Length before reading, and against the running
  // total, since the header may be missing or wrong.
  const std::uint64_t cap = settings_.max_package_bytes;
  const auto too_large = [cap] {
    return std::unexpected(
        fmt::format("the update package is larger than the limit of {} bytes", cap));
  };
  platform::HttpRequest request;
  request.url = url;
  platform::HttpOptions options;
  options.accept_encoding = std::nullopt;
  options.stall_window = std::chrono::seconds(60);
  options.redirect_scope = platform::RedirectScope::kHttpsOnly;
  auto stream = platform::HttpStream::open(std::move(request), options);
  if (!stream) {
    return std::unexpected(
        fmt::format("could not download the update: {}", stream.error().message));
  }
  RETURN_IF_ERROR(checked_url(stream->url()));
  if (stream->status() != 200) {
    return std::unexpected(
        fmt::format("the update server answered HTTP {} for the package", stream->status()));
  }
  std::optional<std::uint64_t> length;
  // The header is parsed strictly; a malformed value leaves the length unknown instead of failing.
  if (auto header = platform::find_header(stream->headers(), "Content-Length")) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
    if (error == std::errc() && end == header->data() + header->size()) length = value;
  }
  if (length && *length > cap) return too_large();

  const fs::path folder = cache_dir();
  if (auto made = platform::create_dirs(folder, 0700); !made) {
    return std::unexpected(fmt::format("could not create the update folder {}: {}",
                                       platform::display_path(folder),
                                       os_error_text(made.error())));
  }
  // A fresh UUID per attempt keeps concurrent downloads apart; O_EXCL with a no-follow open
  // refuses any existing file or link at that path.
  const fs::path part = folder / (std::string(kPackageName) + "." + new_uuid_v4() + ".part");
  auto fd = platform::open_no_follow(part, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    return std::unexpected(
        fmt::format("could not write the update package: {}", os_error_text(fd.error())));
  }
  // Whatever goes wrong below, the partial file goes.
  struct Remove {
    const fs::path& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_part{part};

  // The first call, with 0 bytes, announces the expected size before any data.
  if (progress) progress(0, length);
  PackageDigest digest;
  std::uint64_t total = 0;
  std::uint64_t unreported = 0;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto got = stream->read(buffer);
    if (!got) return std::unexpected(fmt::format("could not download the update: {}", got.error()));
    // A read of 0 bytes marks the end of the body.
    if (*got == 0) break;
    total += *got;
    // The total is tested before the piece is hashed or written, so no byte past the cap reaches
    // the file.
    if (total > cap) return too_large();
    const std::string_view piece(buffer.data(), *got);
    digest.update(piece);
    if (auto written = write_all(fd->get(), piece); !written) {
      return std::unexpected(
          fmt::format("could not write the update package: {}", written.error()));
    }
    unreported += *got;
    if (progress && unreported >= kProgressStep) {
      progress(unreported, length);
      unreported = 0;
    }
  }
  if (progress && unreported > 0) progress(unreported, length);
  // The signature is checked before fsync and rename, so the name "package" is only ever given to
  // a verified file.
  RETURN_IF_ERROR(verify_update_signature(signature, key, digest.finish()));
  if (::fsync(fd->get()) != 0) {
    return std::unexpected(
        fmt::format("could not write the update package: {}", os_error_text(errno)));
  }
  // The descriptor is closed before the rename.
  fd->reset();
  const fs::path kept = folder / kPackageName;
  // The lock spans the rename and the assignment of downloaded_, so install(), which reads the
  // kept file under the same lock, never sees the one without the other.
  std::lock_guard lock(mutex_);
  if (::rename(part.c_str(), kept.c_str()) != 0) {
    return std::unexpected(
        fmt::format("could not keep the update package: {}", os_error_text(errno)));
  }
  remove_part.keep = true;
  // The copy taken at the start is recorded, not the current found_.
  downloaded_ = std::move(found);
  return {};
}

MsgResult<void> Updater::install() {
  // The package manager is asked (dpkg-query may take a while) before the lock, so that check()
  // and download() do not wait for it; the settings it reads never change. Its answer counts
  // below, in its place among the refusals.
  std::optional<std::string> managed;
  // Refusals are returned in this order: no download, unknown executable, package manager, not a
  // regular file, folder not writable.
  if (settings_.executable) managed = package_manager_reason(*settings_.executable);

  std::lock_guard lock(mutex_);
  if (!downloaded_) {
    return std::unexpected(std::string("no verified update package: download the update first"));
  }
  if (!settings_.executable) {
    return std::unexpected(
        package_manager_text("", "the path of the running executable is unknown"));
  }
  const fs::path& executable = *settings_.executable;
  if (managed) return std::unexpected(package_manager_text(executable, *managed));
  auto kind = platform::inspect_entry(executable);
  if (!kind || *kind != platform::EntryKind::kRegular) {
    return std::unexpected(package_manager_text(executable, "it is not a regular file"));
  }
  if (::access(executable.parent_path().c_str(), W_OK) != 0) {
    return std::unexpected(
        package_manager_text(executable, "its folder is not writable: " + os_error_text(errno)));
  }

  // The package is read once, and what is checked is exactly what is written.
  const fs::path kept = cache_dir() / kPackageName;
  auto fd = platform::open_no_follow(kept, O_RDONLY);
  if (!fd) {
    return std::unexpected(
        fmt::format("could not read the update package: {}", os_error_text(fd.error())));
  }
  // Reading one byte past the cap detects oversize: with a cap of 100, 101 bytes read is refused
  // and exactly 100 is accepted.
  auto bytes = platform::read_at_most(fd->get(), settings_.max_package_bytes + 1);
  if (!bytes) {
    return std::unexpected(
        fmt::format("could not read the update package: {}", os_error_text(bytes.error())));
  }
  if (bytes->size() > settings_.max_package_bytes) {
    return std::unexpected(fmt::format("the update package is larger than the limit of {} bytes",
                                       settings_.max_package_bytes));
  }
  ASSIGN_OR_RETURN(UpdatePublicKey key, read_update_public_key(settings_.pubkey));
  ASSIGN_OR_RETURN(UpdateSignature signature, read_update_signature(downloaded_->signature));
  PackageDigest digest;
  digest.update(*bytes);
  // The cached file may differ from what download() verified, so the bytes about to be written are
  // verified again, along with the signed version.
  RETURN_IF_ERROR(verify_update_signature(signature, key, digest.finish()));
  RETURN_IF_ERROR(check_signed_version(signature, downloaded_->version, settings_.current_version));

  auto running = running_executable_head(64);
  if (!running) {
    return std::unexpected(
        fmt::format("could not read the running executable: {}", running.error()));
  }
  // Only the first 64 bytes of each are compared, so a package for another class, byte order or
  // machine, such as aarch64 on x86_64, is refused.
  const auto want = elf_identity(*running);
  const auto have = elf_identity(std::string_view(*bytes).substr(0, 64));
  if (!want || !have || *want != *have) {
    return std::unexpected(std::string("the update package is not an executable for this machine"));
  }

  AtomicWriteOptions write_options;
  // The new executable gets mode 0755, whatever the 0600 mode of the cached package.
  write_options.force_mode = 0755;
  if (auto replaced = atomic_replace_file(executable, *bytes, write_options); !replaced) {
    return std::unexpected(fmt::format("could not replace the executable {}: {}",
                                       platform::display_path(executable),
                                       replaced.error().os_error));
  }
  return {};
}

}  // namespace brim::shell
