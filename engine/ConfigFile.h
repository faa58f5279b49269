#pragma once
// The configuration file: the framework's key file, written to disk by us.
//
// The service runs as root with the desktop user's file and writes it at
// every start. The framework's own flush renames a new file over the old
// one, so the file would become root's and the user's program could then
// neither read nor save it. Every flush here keeps the owner and group of
// the file it replaces (for a new file, those of its directory when that is
// not root's), and a new file is made 0600: it holds device passwords and
// hook commands. An existing file keeps its mode.
//
// Not thread-safe: the engine serialises every call under its configMutex.
#include <wx/fileconf.h>

#include <memory>
#include <string>

class ConfigFile : public wxFileConfig {
public:
    // path alone, no system-wide file; path is absolute.
    static std::unique_ptr<ConfigFile> openFile(const wxString& path);
    // The framework's per-user file of the application (~/.qxcl here) with
    // its system-wide file (/etc/qxcl.conf) behind it.
    static std::unique_ptr<ConfigFile> openUserFile(const wxString& appName);

    // Writes what changed since the last flush, if anything.
    ~ConfigFile() override;

    // Writes the whole configuration to the file. False, with one error
    // record, when it could not be written; the values stay in memory.
    bool Flush(bool currentOnly = false) override;

    // Deletes every entry and empties the file. The file itself stays, with
    // its owner and mode (the framework's own would remove it, and the next
    // write would make a new one, 0600 and the writer's). False, with one
    // error record, when the file could not be emptied.
    bool DeleteAll() override;

    // The file that flushes write.
    const wxString& path() const { return localPath; }

protected:
    bool DoWriteString(const wxString& key, const wxString& value) override;
    bool DoWriteLong(const wxString& key, long value) override;

private:
    ConfigFile(const wxString& appName, const wxString& localPath, const wxString& globalPath, long style);
    // Something is at the path that cannot be read: empty, never written.
    explicit ConfigFile(const wxString& unreadablePath);

    wxString localPath;
    // The file exists but could not be read: writing would replace what the
    // user has with nearly nothing.
    const bool unreadable;
    bool pending = false; // written since the last flush
};

// Replaces the file at path with contents: a new file beside it, written,
// given the owner, group and mode described above, synced and renamed over
// the old one, every step on descriptors (the new file opened O_NOFOLLOW),
// so that nothing at the path is followed. False with error set (its errno
// as "error %lu (%s)") when any step fails; the old file is then untouched.
bool replaceFileKeepingOwner(const std::string& path, const std::string& contents, std::string& error);
