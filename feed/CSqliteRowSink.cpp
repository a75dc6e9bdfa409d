#include "feed/CSqliteRowSink.h"

#include <sqlite3.h>

#include <exception>

#include "feed/CSqliteException.h"

const char kRowSinkPointerType[] = "orv-row-sink";

namespace {

void TakeRow(sqlite3_context* context, int argc, sqlite3_value** argv) {
  sqlite3_result_int(context, 1);
  if (argc < 2) return;
  auto* sink = static_cast<CSqliteRowSink*>(sqlite3_value_pointer(argv[0], kRowSinkPointerType));
  const sqlite3_int64 slot = sqlite3_value_int64(argv[1]);
  if (sink == nullptr || slot < 0) return;
  // No exception may cross SQLite's own frames.
  try {
    sink->TakeRow(slot, CSqliteRowValues(argc - 2, argv + 2));
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "row sink failed", -1);
  }
}

}  // namespace

void CSqliteRowValues::RequireColumns(int count) const {
  if (count > m_count) throw CSqliteException(CPPSQLITE_ERROR, "Invalid field index requested");
}

int CSqliteRowValues::RowInt(int column) const { return sqlite3_value_int(m_values[column]); }

float CSqliteRowValues::RowFloat(int column) const {
  return static_cast<float>(sqlite3_value_double(m_values[column]));
}

const char* CSqliteRowValues::RowText(int column) const {
  const unsigned char* text = sqlite3_value_text(m_values[column]);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

int RegisterRowSinkFunction(sqlite3* db) {
  // Direct only: no trigger or view of a file can reach the sink.
  return sqlite3_create_function_v2(db, kRowSinkFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, TakeRow,
                                    nullptr, nullptr, nullptr);
}
