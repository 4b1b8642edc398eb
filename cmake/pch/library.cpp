// The library that builds the libraries' precompiled header
// (strevalix_library_pch); nothing links it.
int strevalix_library_pch();
int strevalix_library_pch() {
    return 0;
}
