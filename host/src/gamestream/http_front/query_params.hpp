// The query string of the GameStream routes that read one: form-urlencoded
// pairs, names matched exactly, a name given twice keeping its last value.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace strevalix_host::nvhttp {

class QueryParams {
  public:
    std::optional<std::string_view> get(std::string_view name) const;
    void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

  private:
    std::map<std::string, std::string, std::less<>> values_;
};

// Decodes "a=1&b=x+y%21": "+" is a blank, "%XX" an escaped byte; a pair
// without "=" has an empty value. A "%" not followed by two hex digits, or
// a name or value that is not UTF-8 once decoded, is an error of the
// invalid-input kind.
Result<QueryParams> decode_query(std::string_view query);

}  // namespace strevalix_host::nvhttp
