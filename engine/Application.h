#pragma once
// The application object as the rest of the program sees it: typed access to
// the configuration (callable from any thread) and a few connection details.
// Implemented in process by the engine and over IPC by the service's window.
// The bool results below describe the engine; over IPC (IPCApplication) they
// say only that the exchange with the service worked.
#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

// Why the configuration file cannot hold this key with this value; empty
// when it can. The file has one entry a line: a control character in a key
// breaks it or is lost, a "." or ".." part names another key, and a key
// that ends in "/" or in a blank loses that end. A value holds anything but
// NUL (the file escapes line breaks). Every writer refuses what this names,
// before anything is written.
wxString configWriteProblem(const wxString& key, const wxString& value = wxString());

class Application : public wxObject {
public:
    ~Application() override;

    // Writes flush the configuration file at once when they succeeded.
    virtual bool configWriteString(const wxString& key, const wxString& value) = 0;
    virtual bool configWriteBool(const wxString& key, bool value) = 0;
    // Flushes only when flush is set and the write succeeded.
    virtual bool configWriteInt(const wxString& key, int value, bool flush) = 0;

    // Reads give the default when the key is absent; the bool results say
    // whether the key was found.
    virtual bool configReadString(const wxString& key, wxString& out) = 0;
    virtual bool configReadString(const wxString& key, wxString& out, const wxString& defaultValue) = 0;
    virtual wxString configReadString(const wxString& key, const wxString& defaultValue) = 0;
    virtual bool configReadLong(const wxString& key, long& out, long defaultValue) = 0;
    virtual long configReadLong(const wxString& key, long defaultValue) = 0;
    // Read as a long and cut to an int.
    virtual int configReadInt(const wxString& key, int defaultValue) = 0;
    virtual bool configReadBool(const wxString& key, bool defaultValue) = 0;

    // Why the configuration file does not hold what was written to it (the
    // last save failed, or the file is not used), so that nothing answers
    // "saved" for a value that the next start loses; empty when it does.
    // The engine's; elsewhere nothing is known, and it is empty.
    virtual wxString configSaveFailure();

    // The hub's peer address of a connection; "" for an unknown id.
    virtual wxString getConnectionIpAsString(uint16_t connectionId) = 0;
    // The hub's TLS peer-certificate text; "" when there is none.
    virtual wxString getSslPeerInfoString(uint16_t connectionId) = 0;

    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool debugMode = false;
    bool autoFindDefault = false; // default of every read of "/General/AutoFind"
    bool startMinimized = false;
    bool guiRunning = false;
    bool runningAsServiceGUI = false;
    bool restartServiceOnExit = false;
    bool restartOnExit = false;
    bool deleteConfigOnExit = false;
};
