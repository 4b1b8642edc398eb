// The executable that builds the test executables' precompiled header
// (strevalix_test_pch); never run.
int main() {
    return 0;
}
