// Whole-number settings read from the environment.
#ifndef ZEPH_COM_SETTING_H
#define ZEPH_COM_SETTING_H

#include <string>
#include <vector>

// The value of setting name given as text (null or empty: unset, fallback).
// A text that is not a whole number from 0 to max gives fallback and adds one
// line naming the setting to complaints.
long ZephComSettingParse(const char* name, const char* text, long fallback, long max,
                         std::vector<std::string>& complaints);

#endif
