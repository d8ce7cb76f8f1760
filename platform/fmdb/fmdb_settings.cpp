/*
 * Builds one FmdbSettings for a root directory: defaults when the file is absent, otherwise inih
 * pulls lines through ReadLine and hands each name and value to OnSetting, both sharing one
 * ParseState. The line count kept there must stay in step with inih's own, because the loader
 * compares the two to tell a refused value from a syntax error or an overlong line. The
 * FmdbSettings methods then build the string to connect with and its masked forms for messages.
 */
#include "fmdb/fmdb_settings.h"

#include <ini.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgutil/kest_root_path.h"

namespace ORVOfmdb {
namespace {

// Lives for one parse. Lines count from 1, so 0 in a line field means that nothing was found.
struct ParseState {
  FmdbSettings* out;
  FILE* file;
  int line = 0;        // the line inih is working on
  int error_line = 0;  // first line a value was refused on
  std::string error;   // what was wrong with it
  int long_line = 0;   // first line longer than inih's line buffer
  int max_length = 0;  // the longest line that buffer holds
};

// inih reads at most num - 1 characters of a line and would hand the rest
// back as a line of its own: a value would be cut, and the tail of a long
// password could be read as a setting name and shown in an error. Such a line
// is passed over whole and reported after the parse instead.
char* ReadLine(char* str, int num, void* stream) {
  auto* state = static_cast<ParseState*>(stream);
  char* got = std::fgets(str, num, state->file);
  if (got == nullptr) return nullptr;
  ++state->line;
  const size_t length = std::strlen(str);
  // No newline in the buffer does not yet mean too long: with num 200, a line of exactly 199
  // characters fits. The next character decides, and a newline read here is dropped so that it
  // does not come back as an extra blank line.
  if (length > 0 && str[length - 1] != '\n') {
    int c = std::fgetc(state->file);
    if (c != EOF && c != '\n') {
      while (c != EOF && c != '\n') c = std::fgetc(state->file);
      if (state->long_line == 0) {
        state->long_line = state->line;
        state->max_length = num - 1;
      }
      // inih skips an empty line but still counts it, so the line numbers stay in step.
      str[0] = '\0';
    }
  }
  return got;
}

bool ParseUnsigned(const char* text, unsigned long max, unsigned& out) {
  // strtoul would accept leading spaces and a sign, and turn "-1" into a huge number, so the text
  // must start with a digit. With max 64, "64" passes while "65", "12x" and "" fail and leave out
  // unchanged.
  if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = static_cast<unsigned>(v);
  return true;
}

// An empty prefix is valid and leaves table names as they are.
bool ValidPrefix(const std::string& prefix) {
  if (prefix.size() > 64) return false;
  for (char c : prefix) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return true;
}

int OnSetting(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<ParseState*>(user);
  FmdbSettings& s = *state->out;
  std::string problem;
  // Settings placed before any section header arrive with an empty section and are accepted like
  // those under [database].
  if (*section != '\0' && std::strcmp(section, "database") != 0) {
    problem = std::string("unknown section [") + section + "] (only [database])";
  } else if (std::strcmp(name, "backend") == 0) {
    if (std::strcmp(value, "sqlite3") == 0 || std::strcmp(value, "postgresql") == 0) {
      s.backend = value;
    } else {
      problem = std::string("unknown backend \"") + value + "\" (sqlite3 or postgresql)";
    }
  } else if (std::strcmp(name, "connection") == 0) {
    s.connection = value;
  } else if (std::strcmp(name, "password") == 0) {
    s.password = value;
  } else if (std::strcmp(name, "table_prefix") == 0) {
    if (ValidPrefix(value)) {
      s.table_prefix = value;
    } else {
      problem = "table_prefix may hold only letters, digits, '_' and '.' (at most 64)";
    }
  } else if (std::strcmp(name, "pool_size") == 0) {
    if (!ParseUnsigned(value, 64, s.pool_size)) {
      problem = std::string("pool_size \"") + value + "\" is not a number from 0 to 64";
    }
  } else if (std::strcmp(name, "pool_timeout_ms") == 0) {
    if (!ParseUnsigned(value, 600000, s.pool_timeout_ms)) {
      problem = std::string("pool_timeout_ms \"") + value + "\" is not a number from 0 to 600000";
    }
  } else {
    problem = std::string("unknown setting \"") + name + "\"";
  }
  if (problem.empty()) return 1;
  // Only the first refusal is kept, because inih returns the number of the first failing line and
  // the loader matches the two.
  if (state->error_line == 0) {
    state->error_line = state->line;
    state->error = problem;
  }
  return 0;
}

// Replaces the value after every "password=" (any case, quoted or not).
std::string MaskPasswordParams(const std::string& text) {
  // For example, "user=x PASSWORD = 'a b' port=1" becomes "user=x PASSWORD=*** port=1": the key
  // keeps its case, the spaces around the equals sign go, and the quoted value is skipped up to
  // its closing quote.
  std::string out;
  size_t i = 0;
  static const char kKey[] = "password";
  const size_t klen = sizeof kKey - 1;
  while (i < text.size()) {
    if (text.size() - i >= klen && strncasecmp(text.c_str() + i, kKey, klen) == 0) {
      size_t j = i + klen;
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && text[j] == '=') {
        ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        out.append(text, i, klen);
        out += "=***";
        if (j < text.size() && (text[j] == '\'' || text[j] == '"')) {
          const char quote = text[j++];
          while (j < text.size() && text[j] != quote) {
            // A backslash hides the next character, so an escaped quote does not end the value
            // early and leave its tail visible.
            if (text[j] == '\\' && j + 1 < text.size()) ++j;
            ++j;
          }
          if (j < text.size()) ++j;
        } else {
          while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        }
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

// A connect to an address that does not answer would otherwise wait as long
// as TCP does; a client start must not hang on it.
static std::string PgConnectTimeout(const std::string& connection) {
  return connection.find("connect_timeout") == std::string::npos ? " connect_timeout=10" : "";
}

std::string FmdbSettings::ConnectString() const {
  // SQLite gets the connection text unchanged; the separate password is used for PostgreSQL only.
  if (backend != "postgresql") return connection;
  std::string text = connection + PgConnectTimeout(connection);
  if (password.empty()) return text;
  // libpq's quoted form: backslash and single quote escaped.
  std::string quoted = "'";
  for (char c : password) {
    // The password a'b becomes 'a\'b', so quotes and spaces in it cannot end the value or start
    // another parameter.
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  quoted += "'";
  return text + " password=" + quoted;
}

std::string FmdbSettings::ShownConnection() const {
  std::string shown = MaskPasswordParams(connection);
  if (backend != "postgresql") return shown;
  // Decided from the unmasked connection, as in ConnectString, so that messages show the time-out
  // really used.
  shown += PgConnectTimeout(connection);
  if (!password.empty()) shown += " password=***";
  return shown;
}

std::string FmdbSettings::Masked(const std::string& text) const {
  std::string out = MaskPasswordParams(text);
  // An empty search text would match at every position.
  if (password.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(password, pos)) != std::string::npos) {
    out.replace(pos, password.size(), "***");
    // Steps over the stars just written; otherwise a password such as "*" would be found in them
    // again without end.
    pos += 3;
  }
  return out;
}

bool LoadFmdbSettings(const std::string& root, FmdbSettings& out, std::string& error) {
  out = FmdbSettings();
  out.file = root + "/etc/fmdb.conf";
  out.default_db_file = root + "/var/db/fm.sqlite3";

  struct stat st;
  // Only a file that does not exist selects the defaults. Any other stat failure goes on to fopen,
  // which reports it, so an unreadable file is not silently ignored.
  if (::stat(out.file.c_str(), &st) != 0 && errno == ENOENT) {
    out.connection = "db=" + out.default_db_file + " timeout=5";
    return true;
  }
  FILE* file = std::fopen(out.file.c_str(), "r");
  if (file == nullptr) {
    error = out.file + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  out.from_file = true;
  ParseState state;
  state.out = &out;
  state.file = file;
  const int rc = ini_parse_stream(ReadLine, &state, OnSetting, &state);
  std::fclose(file);
  if (rc < 0) {
    error = out.file + ": cannot be parsed (out of memory)";
    return false;
  }
  if (state.long_line != 0 && (rc == 0 || state.long_line < rc)) {
    error = out.file + ": line " + std::to_string(state.long_line) + ": longer than " +
            std::to_string(state.max_length) + " characters, the most a settings line may hold";
    return false;
  }
  if (rc > 0) {
    // If OnSetting refused this very line, its text explains why; otherwise inih itself could not
    // parse the line.
    if (state.error_line == rc) {
      error = out.file + ": line " + std::to_string(rc) + ": " + state.error;
    } else {
      error = out.file + ": line " + std::to_string(rc) +
              ": not a \"key = value\" line, a [section] or a comment";
    }
    return false;
  }
  // ConnectString appends "key=value" parameters, which would not fit onto a URI.
  if (out.backend == "postgresql" && out.connection.find("://") != std::string::npos) {
    error = out.file +
            ": connection: use libpq's keyword form (host=... port=... dbname=... "
            "user=...), not a URI";
    return false;
  }
  if (out.connection.empty()) {
    if (out.backend == "postgresql") {
      error = out.file + ": backend postgresql needs a connection string (connection = ...)";
      return false;
    }
    out.connection = "db=" + out.default_db_file + " timeout=5";
  }
  return true;
}

bool LoadFmdbSettingsFromRoot(FmdbSettings& out, std::string& error) {
  std::string root;
  if (KestGetRootPath(root) == 0) {
    error = "no root directory: the environment variable ORVO is not set";
    return false;
  }
  return LoadFmdbSettings(root, out, error);
}

}  // namespace ORVOfmdb
