// MV_ASSERT(condition): a check of an invariant that the code around it relies on (a count that
// never goes below zero, a queue that never holds more than its bound, a lock released only by
// its holder). Where NDEBUG is not defined (the sanitizer and ThreadSanitizer trees, debug
// builds) a broken invariant writes "file:line: invariant failed: condition" to stderr and
// aborts, so that the test that broke it stops there. Under NDEBUG (the release build) it
// compiles to nothing: the condition is not evaluated, so it must have no side effects.
//
// Like <cassert>, the macro follows NDEBUG as it stands at each inclusion.
#include <cstdio>
#include <cstdlib>

#ifndef MV_ASSERT_FAILED_DEFINED
#define MV_ASSERT_FAILED_DEFINED
[[noreturn]] inline void MvAssertFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}
#endif

#undef MV_ASSERT
#ifdef NDEBUG
// sizeof keeps the names in the condition used without evaluating it.
#define MV_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#else
#define MV_ASSERT(condition)                                 \
  (__builtin_expect(!!(condition), 1) ? static_cast<void>(0) \
                                      : MvAssertFailed(#condition, __FILE__, __LINE__))
#endif
