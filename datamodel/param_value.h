// Reading a parameter's value for an answer or a report (GetParameterValues,
// the Inform's parameter list). A write-only parameter (a password, a
// passphrase) reads as the empty value of its type and its device function is
// not called, so its value never reaches a message or the log, and an ACS that
// reads every name it was given gets no fault for it.
#pragma once

#include <cstddef>

struct tr_param;

// What a write-only dateTime reads as: CWMP's unknown time.
constexpr const char *WRITE_ONLY_TIME = "0001-01-01T00:00:00Z";

// True for a parameter the ACS may set but not read (`rw` 1).
bool param_is_write_only(const tr_param *p);

// Fills area (size bytes, at least DEVLIB_VALUE_SIZE) with the parameter's
// value as the device library writes it: text for 's', 'd' and 'B', a 32-bit
// integer at its start for 'i', 'b' and 'u'. The area is zeroed first.
// Returns the device function's result (0 on success), or 0 with the empty
// value for a write-only parameter. The text is always NUL-terminated.
int read_param_value(const tr_param *p, void *area, size_t size);
