#pragma once

namespace tamrik {

// The program's version, shown by "quorel --version".
inline constexpr const char* kVersion = "0.1.0";

}  // namespace tamrik
