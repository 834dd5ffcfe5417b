// The account session and the Skill Library in the form the set-up step builds them today.
//
// Both are shared by reference counting: `AppState` holds one share of each, and the desktop
// core holds the account too. For now the account keeps only the checked service base URL, and
// the Skill Library only knows its folder; their operations arrive with the account commands
// and the Skill commands, which replace these classes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brim {

class AccountProvider {
 public:
  explicit AccountProvider(std::string base_url) : base_url_(std::move(base_url)) {}

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
};

// The Skill Library's error value: a snake_case code and an English message.
struct SkillError {
  std::string code;
  std::string message;

  friend bool operator==(const SkillError&, const SkillError&) = default;
};

class SkillLibrary {
 public:
  explicit SkillLibrary(std::filesystem::path root) : root_(std::move(root)) {}

  // The library's folder: the application data folder joined with "skills". Nothing is created
  // until a Skill is installed.
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Opens the Skill Library in the application data folder. Reads and creates nothing. Fails with
// "skill_library_unavailable" when the application data folder cannot be resolved.
std::expected<SkillLibrary, SkillError> open_skill_library();

// "{code}: {message}".
std::string skill_error_text(const SkillError& error);

}  // namespace brim
