/* The C side of the libraries' precompiled header (strevalix_library_pch). */
int strevalix_library_pch_c(void);
int strevalix_library_pch_c(void) {
    return 0;
}
