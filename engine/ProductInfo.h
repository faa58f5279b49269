#pragma once
// The product's name in captions and texts, and its version.
constexpr const char* kProductTitle = "Halvorn";
constexpr const char* kProductVersion = "5.5.3";
// The application name: the configuration file's name and the executable's.
constexpr const char* kApplicationName = "qxcl";
