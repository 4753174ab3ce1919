# Sourced by tools/test and tools/fuzz: the configuration of the clang sanitizer tree.
# build-san/ carries AddressSanitizer, UndefinedBehaviorSanitizer and the fuzzer's coverage at
# once, so one build serves the unit tests under the sanitizers (target unit_tests) and the
# libFuzzer targets (fuzz_all). Optimised as fuzzing builds usually are (-O1, line tables); the
# unit test programs' own code without optimisation, which compiles much faster.
san_flags="-O1 -gline-tables-only"
san_configure() {
  CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="$san_flags" -DCMAKE_CXX_FLAGS_DEBUG="$san_flags" \
    -DMV_TEST_OPTIMIZE=-O0 -DMV_TEST_PCH=ON -DMV_SANITIZE=ON -DMV_FUZZ=ON -DMV_BENCH=OFF >/dev/null
}
# Runs the unit tests of build-san/ under CTest with the given CTest arguments. The objects keep
# undefined behaviour recoverable for the fuzz targets; the tests stop at its first report.
# Leaks of the system libraries that no code of ours can free are listed in tools/lsan.supp.
san_unit_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    LSAN_OPTIONS=suppressions="$PWD/tools/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-san -L unit "$@"
}
