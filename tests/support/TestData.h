#pragma once
// Bytes and files for tests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes from a seeded generator: the same for the same seed, and nothing
// LZ4 can shrink.
std::vector<uint8_t> randomBytes(size_t size, unsigned seed);

// The whole file as it is; empty when it cannot be read.
std::string readFile(const std::string& path);

// Replaces the file's content with the bytes given.
void writeFile(const std::string& path, const std::string& bytes);

// Whether a conforming XML parser (expat) takes the document; tinyxml2
// would also take characters that XML forbids.
bool isWellFormedXml(const std::string& document);
