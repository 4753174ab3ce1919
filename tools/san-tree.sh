# Sourced by tools/test, tools/fuzz and tools/tsan: the configuration of the clang trees.
# build-san/ carries AddressSanitizer, UndefinedBehaviorSanitizer and the fuzzer's coverage at
# once, so one build serves the unit tests under the sanitizers (target unit_tests) and the
# libFuzzer targets (fuzz_all). Optimised as fuzzing builds usually are (-O1, line tables).
san_flags="-O1 -gline-tables-only"
san_configure() {
  CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="$san_flags" -DCMAKE_CXX_FLAGS_DEBUG="$san_flags" \
    -DMV_SANITIZE=ON -DMV_FUZZ=ON -DMV_BENCH=OFF >/dev/null
}
