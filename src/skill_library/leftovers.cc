#include "skill_library/leftovers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <string>
#include <system_error>

#include "common/uuid.h"
#include "platform/file_info.h"
#include "skill_library/installed_index.h"
#include "skill_library/library.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallPrefix = "install-";
constexpr std::string_view kRemovePrefix = "remove-";
// Field 22 of /proc/{pid}/stat is the 20th after the command's closing parenthesis.
constexpr int kStartTimeFieldAfterCommand = 20;

std::optional<std::uint64_t> leftovers_parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The names in `folder`; none when it cannot be listed.
std::vector<std::string> leftovers_names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  return names;
}

}  // namespace

bool LeftoverBin::take(const fs::path& entry) {
  if (!ensure_library_dir(staging_dir(root_))) return false;
  auto uuid = try_new_uuid_v4();
  if (!uuid) return false;
  fs::path aside = staging_dir(root_) / (std::string(kRemovePrefix) + *uuid);
  if (!move_to_free_name(entry, aside)) return false;
  taken_.push_back(std::move(aside));
  return true;
}

void LeftoverBin::empty() {
  for (const fs::path& entry : taken_) {
    if (before_delete_) before_delete_(entry);
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
  taken_.clear();
}

bool take_package_dir(LeftoverBin& bin, const fs::path& root, std::string_view digest) {
  const fs::path folder = package_dir(root, digest);
  auto kind = platform::inspect_entry(folder);
  if (!kind || *kind != platform::EntryKind::kDirectory) return false;
  return bin.take(folder);
}

void sweep_leftovers(LeftoverBin& bin, const fs::path& root,
                     const std::unordered_set<std::string>& referenced) {
  const fs::path staging = staging_dir(root);
  for (const std::string& name : leftovers_names_in(staging)) {
    if (name.starts_with(kRemovePrefix)) {
      bin.take_aside(staging / name);
    } else if (!staging_owner_alive(name)) {
      bin.take(staging / name);
    }
  }
  for (const std::string& name : leftovers_names_in(root)) {
    if (is_installed_index_temp_name(name)) bin.take(root / name);
  }
  const fs::path packages = packages_dir(root);
  for (const std::string& name : leftovers_names_in(packages)) {
    if (referenced.contains(name)) continue;
    auto kind = platform::inspect_entry(packages / name);
    if (kind && *kind == platform::EntryKind::kDirectory) bin.take(packages / name);
  }
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = platform::read_at_most(fd.get(), 4096);
  if (!text) return std::nullopt;
  // The command may hold blanks and parentheses; the last ")" ends it.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  for (int field = 0;; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    if (field == kStartTimeFieldAfterCommand - 1) {
      auto value = rest.substr(0, end);
      if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
      return leftovers_parse_decimal(value);
    }
    rest.remove_prefix(end);
  }
}

std::optional<std::string> new_staging_name() {
  const pid_t pid = ::getpid();
  const std::optional<std::uint64_t> own_start = process_start_time(pid);
  if (!own_start) return std::nullopt;
  auto uuid = try_new_uuid_v4();
  if (!uuid) return std::nullopt;
  return std::string(kInstallPrefix) + std::to_string(pid) + "-" + std::to_string(*own_start) +
         "-" + *uuid;
}

bool staging_owner_alive(std::string_view name) {
  if (!name.starts_with(kInstallPrefix)) return false;
  name.remove_prefix(kInstallPrefix.size());
  const auto first = name.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = name.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const auto pid = leftovers_parse_decimal(name.substr(0, first));
  const auto start = leftovers_parse_decimal(name.substr(first + 1, second - first - 1));
  if (!pid || !start || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return process_start_time(static_cast<pid_t>(*pid)) == start;
}

}  // namespace brim
