/*
 * Lets C++ code read each row an UPDATE is about to change, through SQLite's pre-update hook.
 * CSqliteRowSinkScope installs Hook on the connection for as long as it lives and removes it when
 * destroyed. Hook passes an update on only when the slot is not negative, the change is the
 * statement's own and it is on the named table of the main schema. The sink then gets a
 * CSqliteRowValues, which reads the row's old column values through sqlite3_preupdate_old.
 */
#include "feed/CSqliteRowSink.h"

// The system's SQLite is built with the pre-update hook; its header declares
// the hook's functions only when asked to.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>
#include <string.h>
#include <strings.h>

#include "feed/CSqliteDB.h"
#include "feed/CSqliteException.h"

namespace {

// Throws when SQLite refuses the column, for instance one past the row's column count.
sqlite3_value* OldValue(sqlite3* db, int column) {
  sqlite3_value* value = nullptr;
  const int rc = sqlite3_preupdate_old(db, column, &value);
  if (rc != SQLITE_OK) throw CSqliteException(rc, "Invalid field index requested");
  return value;
}

}  // namespace

// The column count is taken once, from the row SQLite is changing at the time, so a value is only
// good inside TakeRow.
CSqliteRowValues::CSqliteRowValues(sqlite3* db) : m_db(db), m_count(sqlite3_preupdate_count(db)) {}

void CSqliteRowValues::RequireColumns(int count) const {
  if (count > m_count) throw CSqliteException(CPPSQLITE_ERROR, "Invalid field index requested");
}

int CSqliteRowValues::RowInt(int column) const { return sqlite3_value_int(OldValue(m_db, column)); }

float CSqliteRowValues::RowFloat(int column) const {
  return static_cast<float>(sqlite3_value_double(OldValue(m_db, column)));
}

const char* CSqliteRowValues::RowText(int column) const {
  const unsigned char* text = sqlite3_value_text(OldValue(m_db, column));
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

CSqliteRowSinkScope::CSqliteRowSinkScope(CSqliteDB& db, std::string table, CSqliteRowSink& sink)
    : m_db(db.Handle()), m_table(std::move(table)), m_sink(sink) {
  if (m_db == nullptr) throw CSqliteException(CPPSQLITE_ERROR, "Database not open");
  // A connection has one such hook; nothing else of this program sets one.
  sqlite3_preupdate_hook(m_db, &CSqliteRowSinkScope::Hook, this);
}

CSqliteRowSinkScope::~CSqliteRowSinkScope() { sqlite3_preupdate_hook(m_db, nullptr, nullptr); }

void CSqliteRowSinkScope::Hook(void* self, sqlite3* db, int op, const char* schema, const char* table, long long,
                               long long) {
  auto* scope = static_cast<CSqliteRowSinkScope*>(self);
  // A depth other than 0 means a trigger's change, not the statement's own.
  if (op != SQLITE_UPDATE || scope->m_slot < 0 || sqlite3_preupdate_depth(db) != 0) return;
  // Only the main schema counts, and the table name is compared without regard to case, as SQLite
  // compares names.
  if (schema == nullptr || table == nullptr || strcmp(schema, "main") != 0 ||
      strcasecmp(table, scope->m_table.c_str()) != 0)
    return;
  scope->m_sink.TakeRow(scope->m_slot, CSqliteRowValues(db));
}
