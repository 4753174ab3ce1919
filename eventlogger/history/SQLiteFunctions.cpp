// SQL functions registered on every history connection.
#include "eventlogger/history/SQLiteFunctions.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace MvEventLoggerUm {

namespace {

// The 11 fields of a braced GUID text of an EtherCAT device class (first group 28111931).
bool EtherCATFields(sqlite3_value* arg, unsigned (&f)[11]) {
  const unsigned char* text = sqlite3_value_text(arg);
  // 38 characters are 32 hex digits, 4 dashes and 2 braces. The text is fetched before its size,
  // so that the size counts UTF-8 bytes.
  if (text == nullptr || sqlite3_value_bytes(arg) != 38) return false;
  char tail = 0;
  // The widths are upper limits, so shorter groups also match; a character left after the brace
  // then raises the count to 12 and the text is refused.
  int n = std::sscanf(reinterpret_cast<const char*>(text),
                      "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}%c", &f[0], &f[1], &f[2], &f[3],
                      &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &tail);
  return n == 11 && f[0] == 0x28111931u;
}

template <class Compute>
void EtherCATFunc(sqlite3_context* ctx, sqlite3_value* arg, Compute compute) {
  // With no result set, SQLite returns NULL, the same answer as for a text that is no such GUID.
  if (sqlite3_value_type(arg) == SQLITE_NULL) return;
  unsigned f[11] = {};
  if (!EtherCATFields(arg, f)) {
    sqlite3_result_null(ctx);
    return;
  }
  // SQL sees a signed number: 0xFFFFFFFF comes out as -1, so a value to compare with needs the
  // same conversion.
  sqlite3_result_int(ctx, static_cast<int32_t>(compute(f)));
}

// Aggregate state: a private copy of the kept value (null when none).
struct Kept {
  sqlite3_value* value;
};

void Finalize(sqlite3_context* ctx) {
  // Size 0 allocates nothing, so a group without a non-NULL value gives a null pointer here and
  // NULL as its result.
  auto* kept = static_cast<Kept*>(sqlite3_aggregate_context(ctx, 0));
  if (kept == nullptr || kept->value == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  // SQLite copies the value into the result, which is why the kept copy can be freed right after.
  sqlite3_result_value(ctx, kept->value);
  sqlite3_value_free(kept->value);
  kept->value = nullptr;
}

}  // namespace

void EtherCATVendorIdFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The third group is the high half and the second the low half: groups 1234 and 0001 give
  // 0x00011234.
  EtherCATFunc(ctx, argv[0],
               [](const unsigned(&f)[11]) { return (f[2] << 16) | (f[1] & 0xFFFFu); });
}

void EtherCAT_ProductCodeFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  EtherCATFunc(ctx, argv[0], [](const unsigned(&f)[11]) {
    // The lowest byte comes first in the text: 5230-0914 gives 0x14093052.
    return f[3] | (f[4] << 8) | (f[5] << 16) | (f[6] << 24);
  });
}

void EtherCATRevisionNoFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  EtherCATFunc(ctx, argv[0], [](const unsigned(&f)[11]) {
    // The last four bytes, again lowest first: a text ending in 00001100 gives 0x00110000.
    return f[7] | (f[8] << 8) | (f[9] << 16) | (f[10] << 24);
  });
}

void firstStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  // SQLite zero-fills the state on the first call of a group, so value starts as null.
  auto* kept = static_cast<Kept*>(sqlite3_aggregate_context(ctx, sizeof(Kept)));
  if (kept == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  // Only the first non-NULL value is copied: for NULL, 3, 7 the result is 3.
  if (kept->value == nullptr) kept->value = sqlite3_value_dup(argv[0]);
}

void firstFinalize(sqlite3_context* ctx) { Finalize(ctx); }

void lastStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  auto* kept = static_cast<Kept*>(sqlite3_aggregate_context(ctx, sizeof(Kept)));
  if (kept == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  // The new copy is made before the old one is freed, so a failed copy leaves the state valid for
  // Finalize.
  sqlite3_value* copy = sqlite3_value_dup(argv[0]);
  if (copy == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  sqlite3_value_free(kept->value);
  kept->value = copy;
}

void lastFinalize(sqlite3_context* ctx) { Finalize(ctx); }

int RegisterExtensionFunctions(sqlite3* db) {
  // Deterministic functions give equal results for equal arguments, which lets SQLite use them in
  // more places and evaluate them less often.
  constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  int rc = sqlite3_create_function(db, "EtherCAT_VendorId", 1, flags, nullptr, EtherCATVendorIdFunc,
                                   nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "EtherCAT_ProductCode", 1, flags, nullptr,
                                 EtherCAT_ProductCodeFunc, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "EtherCAT_RevisionNo", 1, flags, nullptr,
                                 EtherCATRevisionNoFunc, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "first", 1, flags, nullptr, nullptr, firstStep, firstFinalize);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "last", 1, flags, nullptr, nullptr, lastStep, lastFinalize);
  return rc;
}

}  // namespace MvEventLoggerUm
