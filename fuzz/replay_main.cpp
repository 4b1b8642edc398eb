// Runs a libFuzzer target over every file of the directories or files named
// on the command line, plus a few fixed inputs, without libFuzzer itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
void run_file(const std::filesystem::path& p, std::size_t& count) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
}
}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    // Fixed inputs every target must survive.
    static const std::uint8_t zeros[4096] = {};
    std::vector<std::uint8_t> ones(4096, 0xFF);
    for (std::size_t n : {0u, 1u, 2u, 7u, 40u, 64u, 512u, 4096u}) {
        LLVMFuzzerTestOneInput(zeros, n);
        LLVMFuzzerTestOneInput(ones.data(), n);
        count += 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
                if (e.is_regular_file()) run_file(e.path(), count);
            }
        } else if (std::filesystem::is_regular_file(p, ec)) {
            run_file(p, count);
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
