/*
 * Runs a statement with SOCI's dynamic row: Execute binds row_ to the statement and builds one
 * SAField per column, and each FetchNext refills that same row. The fields hold references into
 * the row, so a field obtained earlier shows the new row's value after a fetch and must not be
 * used after the next Execute. Backend errors leave as SAException with passwords masked.
 */
#include "fmdb/sa_command.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "fmdb/fmdb_settings.h"
#include "fmdb/sa_connection.h"
#include "fmdb/soci_wrap.h"

namespace {

std::string Mask(const SAConnection* conn, const std::string& text) {
  return conn != nullptr ? conn->settings().Masked(text) : text;
}

}  // namespace

long SAValueRead::asLong() const {
  // Checked first, because SOCI's get throws on a null value.
  if (row_.get_indicator(pos_) == soci::i_null) return 0;
  try {
    switch (row_.get_properties(pos_).get_data_type()) {
      case soci::dt_integer:
        return row_.get<int>(pos_);
      case soci::dt_long_long:
        return static_cast<long>(row_.get<long long>(pos_));
      case soci::dt_unsigned_long_long:
        return static_cast<long>(row_.get<unsigned long long>(pos_));
      case soci::dt_double:
        return static_cast<long>(row_.get<double>(pos_));
      case soci::dt_string: {
        const std::string text = row_.get<std::string>(pos_);
        // strtol reports overflow only through errno, which it never clears. "12" gives 12, while
        // "", "12a" and a number too large for long throw.
        errno = 0;
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || errno != 0 || *end != '\0') {
          throw SAException("column " + row_.get_properties(pos_).get_name() + " holds \"" +
                            Mask(conn_, text) + "\", not a whole number");
        }
        return v;
      }
      default:
        break;
    }
  } catch (const std::bad_cast&) {
  }
  throw SAException("column " + row_.get_properties(pos_).get_name() +
                    " cannot be read as a number");
}

SAString SAValueRead::asString() const {
  if (row_.get_indicator(pos_) == soci::i_null) return SAString();
  try {
    switch (row_.get_properties(pos_).get_data_type()) {
      case soci::dt_string:
      case soci::dt_xml:
        return row_.get<std::string>(pos_);
      case soci::dt_integer:
        return std::to_string(row_.get<int>(pos_));
      case soci::dt_long_long:
        return std::to_string(row_.get<long long>(pos_));
      case soci::dt_unsigned_long_long:
        return std::to_string(row_.get<unsigned long long>(pos_));
      case soci::dt_double: {
        char text[64];
        // 17 significant digits are enough to read the same double back; 0.1 is written as
        // 0.10000000000000001.
        std::snprintf(text, sizeof text, "%.17g", row_.get<double>(pos_));
        return text;
      }
      default:
        break;
    }
  } catch (const std::bad_cast&) {
  }
  throw SAException("column " + row_.get_properties(pos_).get_name() + " cannot be read as text");
}

SACommand::SACommand(SAConnection* conn, const SAString& text, SACommandType_t)
    : conn_(conn), text_(text) {}

// Defined here, where soci::row and soci::statement are complete types, as the unique_ptr members
// need for deletion.
SACommand::~SACommand() = default;

void SACommand::Fail(const char* what) const { throw SAException(Mask(conn_, what)); }

void SACommand::Execute() {
  if (conn_ == nullptr) throw SAException("no database connection");
  // The old state goes in order of dependence: the fields refer to the row, and the statement is
  // bound to it, so both are dropped before the row is replaced. If the run then fails, the
  // command counts as not executed.
  fields_.clear();
  executed_ = false;
  on_row_ = false;
  try {
    statement_.reset();
    row_ = std::make_unique<soci::row>();
    statement_ =
        std::make_unique<soci::statement>((conn_->session().prepare << text_, soci::into(*row_)));
    // false runs the statement without fetching, so the first row is left for FetchNext; the
    // columns are already described, which the loop below relies on.
    statement_->execute(false);
  } catch (const soci::soci_error& e) {
    Fail(e.what());
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  executed_ = true;
  for (size_t i = 0; i < row_->size(); ++i) {
    fields_.push_back(std::make_unique<SAField>(*row_, i, conn_));
  }
}

bool SACommand::isResultSet() const { return executed_ && !fields_.empty(); }

// A statement without columns simply gives false, as does a command that was not executed.
bool SACommand::FetchNext() {
  if (!isResultSet()) return false;
  try {
    on_row_ = statement_->fetch();
  } catch (const std::exception& e) {
    on_row_ = false;
    Fail(e.what());
  }
  return on_row_;
}

SAField& SACommand::Field(const SAString& name) {
  if (!on_row_) throw SAException("no current row to read column " + name + " from");
  // When two columns share a name, the first one is returned.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (strcasecmp(row_->get_properties(i).get_name().c_str(), name.c_str()) == 0) {
      return *fields_[i];
    }
  }
  throw SAException("no column " + name + " in the result");
}
