// Hands the row a statement has just found to C++ code while the statement
// runs, so that a write which looks a row up can also read it: a statement
// names the SQL function kRowSinkFunction in its WHERE clause as
//   ... AND take_row(?sink, ?slot, column, column, ...)
// with the sink bound by CSqliteStatement::BindRowSink and slot bound as an
// integer (negative: nothing to take). The function is true whatever it is
// handed, and is there on every connection CSqliteDB opens.
#pragma once

struct sqlite3;
struct sqlite3_value;

constexpr const char kRowSinkFunction[] = "take_row";

// The columns after the sink and the slot, read as CSqliteQuery reads the
// columns of a row: a NULL reads as 0, or as "" for text.
class CSqliteRowValues {
 public:
  CSqliteRowValues(int count, sqlite3_value** values) : m_count(count), m_values(values) {}

  void RequireColumns(int count) const;
  int RowInt(int column) const;
  float RowFloat(int column) const;
  const char* RowText(int column) const;

 private:
  int m_count;
  sqlite3_value** m_values;
};

class CSqliteRowSink {
 public:
  // Runs inside SQLite's step: whatever it throws fails the statement.
  virtual void TakeRow(long long slot, const CSqliteRowValues& row) = 0;

 protected:
  ~CSqliteRowSink() = default;
};

// Makes kRowSinkFunction known to the connection; SQLite's result code.
int RegisterRowSinkFunction(sqlite3* db);

// The pointer type a sink is bound with.
extern const char kRowSinkPointerType[];
