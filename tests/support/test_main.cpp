// Entry of the GoogleTest executables. CTest runs one test suite per
// process; a run in which every case skipped (GTEST_SKIP) and none failed
// exits 77, which CTest shows as skipped rather than passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (rc == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return 77;
    return rc;
}
