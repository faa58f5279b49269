/*
 * Lets a test stand in for the application: it sets up answers through the public controls, hands
 * the object to the code under test as an Application, and afterwards reads back the settings and
 * the flush count. The controls that are plain values are atomic and need no lock, while the
 * setters take the mutex.
 */
#pragma once
// An Application whose configuration lives in memory, for tests. It behaves
// like the file configuration (booleans stored as 1 and 0, numbers as text)
// and can be told to refuse writes.
#include "engine/Application.h"

#include <wx/fileconf.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class MemoryApplication : public Application {
public:
    MemoryApplication();
    ~MemoryApplication() override;

    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, int value, bool flush) override;
    bool configReadString(const wxString& key, wxString& out) override;
    bool configReadString(const wxString& key, wxString& out, const wxString& defaultValue) override;
    wxString configReadString(const wxString& key, const wxString& defaultValue) override;
    bool configReadLong(const wxString& key, long& out, long defaultValue) override;
    long configReadLong(const wxString& key, long defaultValue) override;
    int configReadInt(const wxString& key, int defaultValue) override;
    bool configReadBool(const wxString& key, bool defaultValue) override;
    wxString getConnectionIpAsString(uint16_t connectionId) override;
    wxString getSslPeerInfoString(uint16_t connectionId) override;

    // Test controls.
    std::atomic<bool> refuseWrites{false};
    // Successful string and bool writes each add one; integer writes do so only when called with
    // flush set.
    std::atomic<int> flushCount{0};
    void setConnectionAddress(uint16_t connectionId, const wxString& address);
    void setSslPeerInfo(uint16_t connectionId, const wxString& info);

private:
    // Guards config and both maps; it is not recursive.
    std::mutex configMutex;
    std::unique_ptr<wxFileConfig> config;
    // Keyed by connection id, as is peerInfos.
    std::map<uint16_t, wxString> addresses;
    std::map<uint16_t, wxString> peerInfos;
};
