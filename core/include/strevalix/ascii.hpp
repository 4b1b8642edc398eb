// ASCII letter case: only the letters A-Z and a-z change, every other byte
// (UTF-8 sequences included) stays as it is, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace strevalix {

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace strevalix
