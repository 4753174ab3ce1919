// Application-defined SQL functions of the history database: the EtherCAT identity read from an
// event class GUID (used by the filter's SQL conditions) and the aggregates first and last.
#pragma once

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

namespace MvEventLoggerUm {

void EtherCATVendorIdFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void EtherCAT_ProductCodeFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void EtherCATRevisionNoFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void firstStep(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void firstFinalize(sqlite3_context* ctx);
void lastStep(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void lastFinalize(sqlite3_context* ctx);

// Registers the five functions in order; SQLite's code of the first failure, or 0.
int RegisterExtensionFunctions(sqlite3* db);

}  // namespace MvEventLoggerUm
