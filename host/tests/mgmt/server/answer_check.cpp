/*
 * Collects answers during a test and has them judged in one go at the end. call() sends through
 * curl() and appends the answer to `answers_`, with the path key given by the caller;
 * expect_all_documented() writes that array and the freshly fetched document into `work` and runs
 * the node script on both. The server must still be up at that point, since the document comes
 * from it.
 */
#include "answer_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/text.hpp"

namespace sxtest {

Curl AnswerLog::call(const CurlOptions& o, const std::string& doc_path) {
    Curl c = curl(o);
    const auto ct = c.headers.find("content-type");
    answers_.push_back({{"path", doc_path},
                        {"method", strevalix_host::text::ascii_lower(o.method)},
                        {"status", c.status},
                        {"content_type", ct == c.headers.end() ? "" : ct->second},
                        {"body", c.body}});
    return c;
}

void AnswerLog::expect_all_documented(const std::filesystem::path& work) const {
    const Curl doc = curl({.path = "/api/v1/openapi.json"});
    ASSERT_EQ(doc.status, 200u) << doc.err;
    const auto doc_file = work / "openapi.json";
    const auto answers_file = work / "answers.json";
    std::ofstream(doc_file, std::ios::binary) << doc.body;
    std::ofstream(answers_file, std::ios::binary) << answers_.dump();
    auto env = current_env();
    env["STREVALIX_NODE_MODULES"] = STREVALIX_NODE_MODULES;
    const auto r = run({"/usr/bin/node", STREVALIX_MGMT_TEST_DIR "/check_answers.mjs",
                        doc_file.string(), answers_file.string()},
                       env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The count in the script's summary must equal the number recorded, so a skipped answer fails
    // as well.
    EXPECT_NE(r.out.find(std::to_string(answers_.size()) + " answers checked, 0 failed"),
              std::string::npos)
        << r.out << r.err;
}

}  // namespace sxtest
