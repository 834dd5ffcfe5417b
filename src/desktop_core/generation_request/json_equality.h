// Equality of JSON values as requests and catalogs mean it: the same kind and content, arrays
// element by element and objects key by key. Integers are equal by value whether they were
// read as signed or unsigned; a number with a fraction or exponent equals only another such
// number of the same value, so 1 and 1.0 differ.
#pragma once

#include <nlohmann/json.hpp>

namespace brim {

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace brim
