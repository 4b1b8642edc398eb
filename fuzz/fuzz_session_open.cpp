// Client open path: arbitrary datagrams through a sealed client session.
#include "strevalix/session.hpp"

using namespace strevalix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (bool encrypt : {false, true}) {
        auto [tx, rx] = loopback_pair(0, 0);
        Config c;
        for (int i = 0; i < 16; ++i) c.key[i] = static_cast<std::uint8_t>(i + 1);
        c.shard_payload = 16;
        c.max_frame_bytes = 4096;
        c.max_data_per_block = 4;
        c.recovery_pct = 50;
        c.role = Role::Client;
        c.encrypt = encrypt;
        auto s = Session::create(std::move(c), std::move(rx));
        if (!s) return 0;
        // Split the input into datagrams at every 0xFF byte.
        std::size_t start = 0;
        for (std::size_t i = 0; i <= size; ++i) {
            if (i == size || data[i] == 0xFF) {
                (void)tx->send(std::span(data + start, i - start));
                start = i + 1;
            }
        }
        while ((*s)->poll_frame()) {
        }
    }
    return 0;
}
