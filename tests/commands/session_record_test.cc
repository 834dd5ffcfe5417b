// The device session that the front-end hands to `core_account_install`, in both forms.
#include <gtest/gtest.h>

#include "commands/records.h"

namespace brim::commands {
namespace {

using nlohmann::json;

// Checks the reader for InstalledDeviceSession, the record of seven strings that
// core_account_install receives, in object and array form, and checks that the single-form readers
// refuse the other form. kSeven is a valid object with its keys in field order. Several cases are
// built by cutting and splicing its text, so they stay in step with it.
constexpr const char* kSeven =
    R"({"baseUrl":"b","userId":"u","email":"e","deviceSessionId":"d","accessTokenExpiresAt":"t","accessToken":"a","refreshToken":"r"})";

TEST(InstalledDeviceSessionRecord, ReaderTexts) {
  struct Case {
    std::string value;
    std::string expected;  // "" when it reads
  };
  const std::string seven(kSeven);
  // seven.substr(1) drops the opening brace so extra keys can be put in front. Cutting at
  // "accessToken": keeps the first five keys and gives an empty accessToken, which is still
  // accepted.
  const std::vector<Case> cases = {
      {R"({"extra":null,"x":[1],)" + seven.substr(1), ""},
      {seven.substr(0, seven.find("\"accessToken\":")) +
           R"("accessToken":"","refreshToken":"r"})",
       ""},
      {"{}", "missing field `baseUrl`"},
      {seven.substr(0, seven.find(",\"refreshToken\"")) + "}", "missing field `refreshToken`"},
      {R"({"BaseUrl":"b","base_url":"b","userId":"u","email":"e","deviceSessionId":"d","accessTokenExpiresAt":"t","accessToken":"a","refreshToken":"r"})",
       "missing field `baseUrl`"},
      // A value of the wrong kind is reported before an absent field, the first key in byte
      // order first.
      {R"({"email":null})", "invalid type: null, expected a string"},
      {R"({"userId":5,"accessToken":null})", "invalid type: null, expected a string"},
      {R"(["b","u","e","d","t","a","r"])", ""},
      {R"(["b","u","e","d","t","a"])",
       "invalid length 6, expected struct InstalledDeviceSession with 7 elements"},
      {"[]", "invalid length 0, expected struct InstalledDeviceSession with 7 elements"},
      {R"(["b","u","e","d","t","a","r","x"])",
       "invalid length 8, expected fewer elements in array"},
      {R"(["b",5])", "invalid type: integer `5`, expected a string"},
      {R"("abc")", R"(invalid type: string "abc", expected struct InstalledDeviceSession)"},
      {"null", "invalid type: null, expected struct InstalledDeviceSession"},
      {"true", "invalid type: boolean `true`, expected struct InstalledDeviceSession"},
  };
  // Keys must match exactly, so BaseUrl and base_url leave baseUrl missing. With userId 5 and
  // accessToken null, the null is reported, because accessToken sorts first in byte order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto read = read_installed_device_session(json::parse(c.value));
    EXPECT_EQ(read ? std::string() : read.error(), c.expected);
  }
}

TEST(InstalledDeviceSessionRecord, FieldsInDeclarationOrder) {
  const InstalledDeviceSession expected{"b", "u", "e", "d", "t", "a", "r"};
  // deserialize_installed_device_session reads only the object form, and
  // installed_device_session_from_array reads only the array form. Both fill the fields in the
  // same order.
  EXPECT_EQ(deserialize_installed_device_session(json::parse(kSeven)), expected);
  EXPECT_EQ(installed_device_session_from_array(json::parse(R"(["b","u","e","d","t","a","r"])")),
            expected);
  EXPECT_EQ(deserialize_installed_device_session(json::parse(R"(["b","u","e","d","t","a","r"])"))
                .error(),
            "invalid type: sequence, expected struct InstalledDeviceSession");
  EXPECT_EQ(installed_device_session_from_array(json::parse(kSeven)).error(),
            "invalid type: map, expected struct InstalledDeviceSession");
}

}  // namespace
}  // namespace brim::commands
