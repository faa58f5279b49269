#pragma once
// The configuration file: the framework's key file, read and written to disk
// by us.
//
// The service runs as root with the desktop user's file and writes it at
// every start. The framework's own flush renames a new file over the old
// one, so the file would become root's and the user's program could then
// neither read nor save it. Every flush here keeps the owner and group of
// the file it replaces (for a new file, those of its directory when that is
// not root's), and a new file is made 0600: it holds device passwords and
// hook commands. An existing file keeps its mode.
//
// A path with symbolic links on it leads to the file that the links name:
// that file is read and replaced in its own folder, and the links stay
// links. Run by root, a link that someone other than root and that file's
// owner can change is not followed at all: its owner could make the root
// service read any file into the configuration and hand it over, or write
// over any file. The configuration is then empty and never written, and
// one error record says why.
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
    // False without a record for a file refused when it was opened.
    bool Flush(bool currentOnly = false) override;

    // Deletes every entry and empties the file that the path leads to. The
    // file itself stays, with its owner and mode (the framework's own would
    // remove it, and the next write would make a new one, 0600 and the
    // writer's). False, with one error record, when the file could not be
    // emptied; false without a record for a file refused when it was opened.
    bool DeleteAll() override;

    // The file that flushes write (the path as given, links and all).
    const wxString& path() const { return localPath; }

    // Why the file does not hold the configuration as it is in memory: the
    // reason the last save failed, or why the file is not used at all.
    // Empty while the last save worked (or none was made yet).
    const wxString& saveFailure() const { return failure; }

protected:
    bool DoWriteString(const wxString& key, const wxString& value) override;
    bool DoWriteLong(const wxString& key, long value) override;

private:
    enum class Use { Normal, Unreadable, Refused };

    // readPath: where the framework reads the local file, empty for none.
    ConfigFile(const wxString& appName, const wxString& readPath, const wxString& localPath, long style);
    // Something is at the path that is not used: empty, never written.
    ConfigFile(const wxString& path, Use use, const wxString& reason);
    static std::unique_ptr<ConfigFile> open(const wxString& path, const wxString& appName, bool withGlobalFile);
    // Replaces the file with contents; a failure is logged once and kept
    // as saveFailure.
    bool replaceFile(const std::string& contents);

    wxString localPath;
    // Unreadable: writing would replace what the user has with nearly
    // nothing. Refused: a link on the path is not ours to follow.
    const Use use;
    bool pending = false; // written since the last flush
    wxString failure;     // see saveFailure
};

// Replaces the file that path leads to with contents: a new file beside it,
// written, given the owner, group and mode described above, synced and
// renamed over the old one. The path is followed on descriptors, link by
// link, and the new file is opened O_NOFOLLOW, so that nothing is looked up
// by name twice. False with error set when a link is refused (the reason)
// or any step fails (its errno as "error %lu (%s)"); the old file is then
// untouched.
bool replaceFileKeepingOwner(const std::string& path, const std::string& contents, std::string& error);
