/*
 * Reads a whole file and checks its encoding; a failed read and invalid UTF-8 give the same empty
 * result.
 */
#include "util/read_utf8_file.hpp"

#include "json_util/strict_json.hpp"
#include "util/text.hpp"

namespace strevalix_host {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = json_util::read_whole_file(path);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace strevalix_host
