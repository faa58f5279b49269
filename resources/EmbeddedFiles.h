#pragma once
// The files compiled into the executable (generated from this folder).
#include <cstddef>

enum class EmbeddedEncoding {
    Utf8,   // text files: served decoded from UTF-8
    Latin1  // images: served byte per character
};

struct EmbeddedFile {
    const char* name;
    const unsigned char* bytes; // followed by one extra zero byte
    std::size_t size;           // without that zero byte
    EmbeddedEncoding encoding;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
