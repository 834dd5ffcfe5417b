// The error value of the Skill Library and its codes.
//
// Every operation of the library fails with a `SkillError`; the front-end commands reject with its
// text form ("{code}: {message}"), and the agent tools report its two fields.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brim {

struct SkillError {
  std::string code;
  std::string message;

  friend bool operator==(const SkillError&, const SkillError&) = default;
};

template <class T>
using SkillResult = std::expected<T, SkillError>;

namespace skill_codes {
inline constexpr std::string_view kLibraryUnavailable = "skill_library_unavailable";
inline constexpr std::string_view kCatalogUnavailable = "skill_catalog_unavailable";
inline constexpr std::string_view kInvalidCatalog = "invalid_skill_catalog";
inline constexpr std::string_view kPackageUnavailable = "skill_package_unavailable";
inline constexpr std::string_view kPackageInvalid = "skill_package_invalid";
inline constexpr std::string_view kInstallFailed = "skill_install_failed";
inline constexpr std::string_view kNotFound = "skill_not_found";
inline constexpr std::string_view kNotAvailable = "skill_not_available";
inline constexpr std::string_view kNotInstalled = "skill_not_installed";
inline constexpr std::string_view kFileNotFound = "skill_file_not_found";
}  // namespace skill_codes

inline SkillError skill_error(std::string_view code, std::string_view message) {
  return SkillError{std::string(code), std::string(message)};
}

// Shorthand for the failure of a SkillResult.
inline std::unexpected<SkillError> skill_failure(std::string_view code, std::string_view message) {
  return std::unexpected(skill_error(code, message));
}

// The library's lock, folders or metadata cannot be used.
inline std::unexpected<SkillError> library_unavailable(std::string_view message) {
  return skill_failure(skill_codes::kLibraryUnavailable, message);
}

// A package or bundle that fails its checks.
inline std::unexpected<SkillError> package_invalid(std::string_view message) {
  return skill_failure(skill_codes::kPackageInvalid, message);
}

// An install that could not be carried out.
inline std::unexpected<SkillError> install_failed(std::string_view message) {
  return skill_failure(skill_codes::kInstallFailed, message);
}

// "{code}: {message}".
std::string skill_error_text(const SkillError& error);

}  // namespace brim
