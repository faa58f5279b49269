#pragma once
// The file operations of the administration dialog's script, on the local
// file system. Each one opens without blocking (a FIFO or a device never
// hangs the program), acts on regular files only where it reads or writes,
// and checks every step. A failure gives false and a reason of the form
// "error %d (%s)" or a plain explanation.
#include <cstdint>
#include <string>
#include <vector>

namespace serveradmin {

// The size of the file at path, in full.
bool fileSize(const std::string& path, uint64_t& size, std::string& reason);

// The whole regular file at path, sized after opening; a file that shrinks
// meanwhile gives what was there. Refused when it holds more than maxBytes.
bool readRegularFile(const std::string& path, uint64_t maxBytes, std::string& contents, std::string& reason);

// Appends bytes to the regular file at path, creating it when it is missing.
// Every write and the close are checked: a full disk, a quota or a size
// limit is a failure.
bool appendToRegularFile(const std::string& path, const std::vector<unsigned char>& bytes, std::string& reason);

// Removes the file at path (a link itself, not what it points to). A path
// where nothing is counts as done.
bool removeFile(const std::string& path, std::string& reason);

} // namespace serveradmin
