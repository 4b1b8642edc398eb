/*
 * Turns the encoder word into a backend, falling back on the NVIDIA device nodes when the word
 * does not decide. Words are compared exactly, so their case must already be lowered.
 */
#include "encode/encoder_choice.hpp"

#include <sys/stat.h>

#include "config.hpp"

namespace strevalix_host {

namespace {

bool is_nvenc_word(std::string_view word) {
    return word == "nvenc" || word == "nvidia" || word == "cuda";
}

bool is_vaapi_word(std::string_view word) {
    return word == "vaapi" || word == "intel" || word == "amd";
}

bool exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

}  // namespace

bool nvidia_present() {
    return exists("/dev/nvidiactl") || exists("/dev/nvidia0");
}

bool zero_copy_is_vaapi_for(std::string_view word, bool nvidia) {
    if (is_vaapi_word(word)) return true;
    if (is_nvenc_word(word)) return false;
    // An unknown word ends up here like an empty one, whereas choose_encoder reports it as an
    // error.
    return !nvidia;
}

bool linux_zero_copy_is_vaapi() {
    const std::string& word = CFG->encoder;
    if (is_vaapi_word(word)) return true;
    if (is_nvenc_word(word)) return false;
    // The device nodes are looked up only when the word names no backend.
    return !nvidia_present();
}

Result<EncoderBackend> choose_encoder(std::string_view word, bool cuda_input, bool nvidia) {
    if (word.empty() || word == "auto") {
        // CUDA input selects NVENC even when no NVIDIA device was reported.
        return cuda_input || nvidia ? EncoderBackend::Nvenc : EncoderBackend::Vaapi;
    }
    if (is_nvenc_word(word)) return EncoderBackend::Nvenc;
    if (is_vaapi_word(word)) return EncoderBackend::Vaapi;
    return errf("unknown STREVALIX_ENCODER={:?} — use auto (default), nvenc, or vaapi", word);
}

}  // namespace strevalix_host
