/*
 * Keeps settings in a wxFileConfig held in memory and answers connection queries from two maps
 * that a test fills. A write passes the refusal switch first, then goes to the configuration, and
 * raises the flush count only if it succeeded. Reads fall back to the caller's default. One mutex
 * serialises both the configuration and the maps, so tests and the threads of the code under test
 * can share one object.
 */
#include "tests/support/MemoryApplication.h"

#include <wx/sstream.h>

MemoryApplication::MemoryApplication()
{
    // A file configuration read from an empty stream never touches a file.
    wxStringInputStream empty(wxEmptyString);
    config = std::make_unique<wxFileConfig>(empty);
}

MemoryApplication::~MemoryApplication() = default;

bool MemoryApplication::configWriteString(const wxString& key, const wxString& value)
{
    std::lock_guard<std::mutex> lock(configMutex);
    // The switch is tested first, so a refused write leaves the stored value and flushCount as
    // they were.
    if (refuseWrites || !config->Write(key, value))
        return false;
    // Nothing is written out here; the count stands for the flush that a stored value would cause.
    ++flushCount;
    return true;
}

bool MemoryApplication::configWriteBool(const wxString& key, bool value)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (refuseWrites || !config->Write(key, value))
        return false;
    ++flushCount;
    return true;
}

bool MemoryApplication::configWriteInt(const wxString& key, int value, bool flush)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (refuseWrites || !config->Write(key, static_cast<long>(value)))
        return false;
    // A write with flush false is stored and returns true, but is not counted.
    if (flush)
        ++flushCount;
    return true;
}

bool MemoryApplication::configReadString(const wxString& key, wxString& out)
{
    std::lock_guard<std::mutex> lock(configMutex);
    // A missing key gives false and leaves out as the caller set it.
    return config->Read(key, &out);
}

bool MemoryApplication::configReadString(const wxString& key, wxString& out, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    // A missing key also gives false here, but out then holds defaultValue.
    return config->Read(key, &out, defaultValue);
}

wxString MemoryApplication::configReadString(const wxString& key, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config->Read(key, defaultValue);
}

bool MemoryApplication::configReadLong(const wxString& key, long& out, long defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config->Read(key, &out, defaultValue);
}

long MemoryApplication::configReadLong(const wxString& key, long defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    long value = defaultValue;
    config->Read(key, &value, defaultValue);
    return value;
}

int MemoryApplication::configReadInt(const wxString& key, int defaultValue)
{
    // Takes no lock itself: configReadLong does, and locking the non-recursive mutex twice in one
    // thread would deadlock.
    return static_cast<int>(configReadLong(key, defaultValue));
}

bool MemoryApplication::configReadBool(const wxString& key, bool defaultValue)
{
    std::lock_guard<std::mutex> lock(configMutex);
    bool value = defaultValue;
    config->Read(key, &value, defaultValue);
    return value;
}

wxString MemoryApplication::getConnectionIpAsString(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(configMutex);
    auto it = addresses.find(connectionId);
    // An id without an entry gives an empty string, and the lookup adds nothing to the map.
    return it != addresses.end() ? it->second : wxString();
}

wxString MemoryApplication::getSslPeerInfoString(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(configMutex);
    auto it = peerInfos.find(connectionId);
    return it != peerInfos.end() ? it->second : wxString();
}

void MemoryApplication::setConnectionAddress(uint16_t connectionId, const wxString& address)
{
    std::lock_guard<std::mutex> lock(configMutex);
    addresses[connectionId] = address;
}

void MemoryApplication::setSslPeerInfo(uint16_t connectionId, const wxString& info)
{
    std::lock_guard<std::mutex> lock(configMutex);
    peerInfos[connectionId] = info;
}
