#pragma once
// The hubs listed by hand in "/Settings/ManualHubs" ("host:port" entries
// separated by ","; Findwell ids are kept but not handled here). Every start
// and refresh reports every listed hub; the connection manager drops the
// ones it already has. Ports listed in "/General/SSLPort" use TLS.
#include "connection/LookupService.h"

#include <condition_variable>
#include <functional>

class ManualLookupService : public LookupService {
public:
    // Starts one second after construction, on the main thread.
    explicit ManualLookupService(Application* application);
    ~ManualLookupService() override;

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override;

    void connectAll();
    // Whether port is one of the decimal ports of the ","-separated list.
    static bool isSslPort(int port, const wxString& portList);
    void removeManualHub(const wxString& host, int port);
    // The hub an entry of the list names, as connectAll reaches it: false
    // for a Findwell id, an empty entry, or one without a port that is a
    // whole number.
    static bool readEntry(const wxString& entry, wxString& host, int& port);

private:
    void onAddManualHub(wxThreadEvent& event);
    void onRemoveManualHub(wxThreadEvent& event);
    // Removes the entries that are exactly the event's text, however they
    // read: an entry written by hand may name no hub at all.
    void onRemoveManualHubEntry(wxThreadEvent& event);
    void onStartManualLookup(wxThreadEvent& event);
    void unbindManualEvents();
    void delayedStartThreadRoutine();
    // Reports one hub as a new transport, TLS when its port is in "/General/SSLPort".
    void reportHub(const wxString& host, int port, const wxString& serial);
    // Writes the list without the entries removes picks (and without empty
    // ones), when it picked any.
    void removeEntries(const std::function<bool(const wxString&)>& removes);

    bool manualBound = false;
    std::mutex delayMutex;
    std::condition_variable delayCondition;
    bool delayCancelled = false;
    std::thread delayThread;
};
