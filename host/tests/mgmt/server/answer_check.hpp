// Answers of documented operations, recorded as the tests make them and
// checked together against the served document by ajv (check_answers.mjs):
// a 2xx body must match its documented schema (or be empty where none is
// documented), an error must be an ApiError with a JSON content type.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"

namespace sxtest {

class AnswerLog {
  public:
    // Sends the request and records its answer under `doc_path`, the
    // document's path key ("/api/v1/stats/recordings/{id}").
    Curl call(const CurlOptions& o, const std::string& doc_path);
    std::size_t size() const { return answers_.size(); }
    // Fetches the served document and checks every recorded answer
    // (gtest failures on a mismatch); `work` holds the files.
    void expect_all_documented(const std::filesystem::path& work) const;

  private:
    nlohmann::json answers_ = nlohmann::json::array();
};

}  // namespace sxtest
