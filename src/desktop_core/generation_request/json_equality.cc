/*
 * Compares JSON values for catalogs and requests: numbers are settled first by their integer or
 * float kind, then other values by type and content, recursing through arrays by position and
 * objects by key.
 */
#include "desktop_core/generation_request/json_equality.h"

#include <cstdint>

namespace brim {

namespace {

bool is_integer(const nlohmann::json& v) { return v.is_number_integer(); }  // signed or unsigned

// The parser stores non-negative integers as unsigned, while values built from signed integers
// stay signed, so 5 of either kind must compare equal.
bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  // One of each: a negative signed value never equals an unsigned one.
  const std::int64_t s = a_unsigned ? b.get<std::int64_t>() : a.get<std::int64_t>();
  const std::uint64_t u = a_unsigned ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
  // For example, -1 against 18446744073709551615 is false because s is negative, not equal through
  // wrap-around.
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

}  // namespace

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  // Integers are settled before floats, so a mixed pair such as 2 and 2.0 is always unequal.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::null:
      return true;
    case nlohmann::json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case nlohmann::json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      // Equal sizes plus every key of a found in b means both objects hold the same key set, in
      // any order.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;  // binary and discarded values equal nothing
  }
}

}  // namespace brim
