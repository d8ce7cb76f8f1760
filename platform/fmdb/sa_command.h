// One SQL command on a pooled connection: run it, walk its rows, read a
// column of the current row by name. Column names match without regard to
// case (PostgreSQL folds unquoted names to lower case, SQLite keeps them).
#ifndef FMDB_SA_COMMAND_H
#define FMDB_SA_COMMAND_H

#include <memory>
#include <vector>

#include "fmdb/sa_exception.h"

#pragma GCC visibility push(default)  // the platform library's interface

class SAConnection;
namespace soci {
class row;
class statement;
}  // namespace soci

enum SACommandType_t { SA_CmdUnknown = 0, SA_CmdSQLStmt = 1 };

// A column value of the current row. NULL reads as 0 or "".
class SAValueRead {
 public:
  SAValueRead(const soci::row& row, size_t pos, const SAConnection* conn)
      : row_(row), pos_(pos), conn_(conn) {}
  // The value as an integer; a text that is not a whole number throws SAException.
  long asLong() const;
  // The value as text; numbers are written in decimal.
  SAString asString() const;

 private:
  const soci::row& row_;
  size_t pos_;
  const SAConnection* conn_;
};

class SAField : public SAValueRead {
 public:
  using SAValueRead::SAValueRead;
};

class SACommand {
 public:
  SACommand(SAConnection* conn, const SAString& text, SACommandType_t type = SA_CmdUnknown);
  ~SACommand();
  SACommand(const SACommand&) = delete;
  SACommand& operator=(const SACommand&) = delete;

  // Runs the command; throws SAException with the backend's text.
  void Execute();
  // True when the executed command produced columns.
  bool isResultSet() const;
  // Moves to the next row; false after the last one.
  bool FetchNext();
  // The named column of the current row; an unknown name throws SAException.
  SAField& Field(const SAString& name);

 private:
  [[noreturn]] void Fail(const char* what) const;

  SAConnection* conn_;
  SAString text_;
  std::unique_ptr<soci::row> row_;
  std::unique_ptr<soci::statement> statement_;
  std::vector<std::unique_ptr<SAField>> fields_;  // one per column, built after Execute
  bool executed_ = false;
  bool on_row_ = false;  // a row has been fetched and not run past
};

#pragma GCC visibility pop

#endif
