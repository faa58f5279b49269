#pragma once
// The elements of the client-state report ("GET CLIENT STATE"): the engine
// writes one `connection` element per hub and one `device` element per
// device, the service's window reads them back into payloads. Both sides
// use these functions, so the format lives in one place.
//
// Attributes are written in a fixed order. Numbers are decimal, booleans
// "true" or "false", byte arrays standard base64 with padding, times local
// "%Y-%m-%dT%H:%M:%S" (-1, the unset time, as "T" alone). Texts are UTF-8;
// the XML printer escapes them, and control characters are written as "?"
// (as the text reports show them), so that the document stays well-formed.
//
// Reading never fails: a missing or malformed attribute leaves its field as
// a default-constructed payload has it (numbers as atoi reads them, -1 for a
// time that does not parse).
#include "foundation/Payloads.h"

#include <tinyxml2.h>

#include <string>

// A new `connection` element with the snapshot's 22 attributes (the report
// adds `ip`); not yet inserted anywhere.
tinyxml2::XMLElement* connectionToXml(const ConnectionEvent& connection, tinyxml2::XMLDocument& document);
// A new `device` element with the device's 24 attributes (the report adds
// `comPortName` and `autoUse`).
tinyxml2::XMLElement* deviceToXml(const DeviceEvent& device, tinyxml2::XMLDocument& document);

ConnectionEvent connectionEventFromXml(const tinyxml2::XMLElement& element);
DeviceEvent deviceEventFromXml(const tinyxml2::XMLElement& element);

// The time of the report: local date and time of seconds since 1970, "T"
// for -1 (and for a time the C library cannot convert).
std::string reportTimeText(int64_t seconds);
// Back to seconds since 1970; -1 when the text is not such a time in full,
// lies before 1970 or at or after 2147483647 seconds.
int64_t reportTimeFromText(const char* text);
