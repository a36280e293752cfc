// The program's version, as --version prints it.
#pragma once

namespace sptrend::cli {

inline constexpr const char* version_text = "1.1.0";

}  // namespace sptrend::cli
