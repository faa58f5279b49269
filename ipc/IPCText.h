#pragma once
// Bytes of the IPC link to text and back.
#include <wx/string.h>

#include <cstddef>
#include <string>

// UTF-8 decoded; a byte that does not belong to a valid UTF-8 sequence is
// read as the character of its value, so that no request or answer is lost
// or turned into an empty text.
wxString decodeIPCText(const char* data, size_t size);
inline wxString decodeIPCText(const std::string& bytes)
{
    return decodeIPCText(bytes.data(), bytes.size());
}

std::string encodeIPCText(const wxString& text);
