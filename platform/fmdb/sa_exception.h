// The database error: what every failing call of this layer throws, with the
// backend's own text (passwords masked).
#ifndef FMDB_SA_EXCEPTION_H
#define FMDB_SA_EXCEPTION_H

#include <exception>
#include <string>

#pragma GCC visibility push(default)  // the platform library's interface

using SAString = std::string;

class SAException : public std::exception {
 public:
  explicit SAException(SAString text) : text_(std::move(text)) {}
  // The backend's error text.
  const SAString& ErrText() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  SAString text_;
};

#pragma GCC visibility pop

#endif
