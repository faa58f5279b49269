#pragma once
// Readers of numbers in texts that come from outside (XML attributes,
// host:port entries, versions, IPC arguments), none of which depends on the
// process locale. The lenient ones never fail: what does not parse reads as
// 0. readWholeNumber is the strict one.
#include <cstdint>
#include <string>

// Leading white space, an optional sign and the leading decimal digits;
// trailing characters are ignored. No digits give 0.

// As strtoul: a negative number wraps around; a number that does not fit in
// 64 bits gives 0.
uint64_t parseUnsignedLong(const char* text);

// As atoi, but defined for every input: the value is taken modulo 2^32.
int32_t parseInt(const char* text);

// As strtol: ok is false (and the result 0) when there are no digits or the
// number lies outside the range of a 64-bit long.
int64_t parseLong(const char* text, bool& ok);

// The leading decimal floating-point number ("12.5", "-3e2", " +1"), 0 when
// the text does not begin with one.
double parseLeadingDouble(const char* text);

// The whole text one decimal integer: an optional sign and at least one
// digit, nothing before or after them (no blanks), within a 64-bit long.
// False for anything else, value untouched. For numbers that name something
// (a port, a connection, a setting), where a lenient reading would name
// another: "80abc" is not port 80.
bool readWholeNumber(const std::string& text, int64_t& value);
