/* The C side of the tests' precompiled header (strevalix_test_pch). */
int strevalix_test_pch_c(void);
int strevalix_test_pch_c(void) {
    return 0;
}
