// Built as a libcairo.so.2 of its own folder (tests/CMakeLists.txt): a library that loads, but
// holds none of Cairo's functions.
extern "C" int augprep_not_cairo() {
    return 0;
}
