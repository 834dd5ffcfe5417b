// A model catalog for generation tests: an image capability (its prompt as a text input) and a
// video capability with the values that decide a video's duration and size.
#pragma once

#include <string_view>

namespace brim::testing {

inline constexpr std::string_view kGenerationCatalog = R"({"version":"1","capabilities":[
  {"id":"image.generate","label":"Image","output":"image","providers":[
    {"provider":"acme","model":"pix-1","label":"Pix","creditsPerCall":1,
     "inputs":[{"role":"prompt","type":"text","min":1,"max":1}],"params":[]}]},
  {"id":"video.generate","label":"Video","output":"video","providers":[
    {"provider":"acme","model":"reel-1","label":"Reel","creditsPerCall":5,
     "inputs":[{"role":"prompt","type":"text","min":1,"max":1}],
     "params":[{"key":"duration","type":"number"},{"key":"resolution","type":"string"},
               {"key":"aspect","type":"string"}]}]}]})";

}  // namespace brim::testing
