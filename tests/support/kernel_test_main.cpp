// Entry of the test executables that need kernel devices: they run only in
// the QEMU guest of scripts/vm-run (which sets STREVALIX_VM_GUEST=1) and
// exit 77, skipped, anywhere else.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char* guest = std::getenv("STREVALIX_VM_GUEST");
    if (!GTEST_FLAG_GET(list_tests) && !(guest && std::strcmp(guest, "1") == 0)) {
        std::printf(
            "skipped: needs kernel devices (uinput, uhid); runs inside the QEMU guest of "
            "scripts/vm-run (ctest -R vm_)\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
