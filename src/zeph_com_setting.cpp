/*
 * Checks the text of a numeric setting strictly and records a complaint, instead of failing, when
 * the text does not qualify.
 */
#include "zeph_com_setting.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

long ZephComSettingParse(const char* name, const char* text, long fallback, long max,
                         std::vector<std::string>& complaints) {
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // "12x" stops strtol at x and a number too big for long sets errno, so both are refused.
  if (end != text && *end == '\0' && errno == 0 && v >= 0 && v <= max) return v;
  char line[256];
  std::snprintf(line, sizeof line,
                "%s=\"%.64s\" is not a whole number from 0 to %ld; the default %ld is used.", name,
                text, max, fallback);
  complaints.emplace_back(line);
  return fallback;
}
