// A cheap token estimate: one token per four characters (Unicode code points), at least 1.
#pragma once
#include <cstddef>
#include <string_view>

namespace velmora {

int estimate_tokens(std::string_view text);

}  // namespace velmora
