// Hands each row that an UPDATE of a connection is about to change, as it
// stands before the change, to C++ code while the statement runs, so that a
// write which looks a row up can read it too, without a second look-up and
// without a word of its SQL changed. Only the statement's own changes of the
// named table are handed over, never a trigger's.
#pragma once

#include <string>

class CSqliteDB;
struct sqlite3;

// The columns of the row, by their place in the table, read as CSqliteQuery
// reads the columns of a row: a NULL reads as 0, or as "" for text.
class CSqliteRowValues {
 public:
  explicit CSqliteRowValues(sqlite3* db);

  void RequireColumns(int count) const;
  int RowInt(int column) const;
  float RowFloat(int column) const;
  const char* RowText(int column) const;

 private:
  sqlite3* m_db;
  int m_count;
};

class CSqliteRowSink {
 public:
  // Runs inside SQLite's step, which it must not leave by an exception.
  virtual void TakeRow(long long slot, const CSqliteRowValues& row) noexcept = 0;

 protected:
  ~CSqliteRowSink() = default;
};

// While it lasts, every row of `table` that an UPDATE on db changes goes to
// sink, under the slot last set; a negative slot hands nothing over.
class CSqliteRowSinkScope {
 public:
  CSqliteRowSinkScope(CSqliteDB& db, std::string table, CSqliteRowSink& sink);
  ~CSqliteRowSinkScope();
  CSqliteRowSinkScope(const CSqliteRowSinkScope&) = delete;
  CSqliteRowSinkScope& operator=(const CSqliteRowSinkScope&) = delete;

  void SetSlot(long long slot) { m_slot = slot; }

 private:
  static void Hook(void* self, sqlite3* db, int op, const char* schema, const char* table, long long key,
                   long long newKey);

  sqlite3* m_db;
  std::string m_table;
  CSqliteRowSink& m_sink;
  long long m_slot = -1;
};
