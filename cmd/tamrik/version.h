#pragma once

#include <string_view>

namespace tamrik {

// The program's version.
inline constexpr std::string_view kVersion = "v0.2.0";

}  // namespace tamrik
