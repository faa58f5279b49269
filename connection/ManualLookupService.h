#pragma once
// The hubs listed by hand in "/Settings/ManualHubs" ("host:port" entries
// separated by ","; Findwell ids are kept but not handled here). Every start
// and refresh reports every listed hub; the connection manager drops the
// ones it already has. Ports listed in "/General/SSLPort" use TLS.
#include "connection/LookupService.h"

#include <condition_variable>
#include <vector>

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
    // Removes the entries that are host:port in any case, by their texts
    // (removeManualHubEntries); nothing when none is listed.
    void removeManualHub(const wxString& host, int port);
    // The hub an entry of the list names, as connectAll reaches it: false
    // for a Findwell id, an empty entry, or one without a port that is a
    // whole number.
    static bool readEntry(const wxString& entry, wxString& host, int& port);

    struct Hub {
        wxString host;
        int port = 0;
    };
    // The hubs that the removed entries name and no other entry of list
    // does (host in any case), each once: the ones a removal disconnects.
    static std::vector<Hub> hubsNamedOnlyBy(const std::vector<wxString>& removed, const wxString& list);

private:
    void onAddManualHub(wxThreadEvent& event);
    void onRemoveManualHub(wxThreadEvent& event);
    // Removes the entries that are exactly one of the event's texts, however
    // they read (an entry written by hand may name no hub at all), with
    // empty ones, in one write.
    void onRemoveManualHubEntries(wxThreadEvent& event);
    void onStartManualLookup(wxThreadEvent& event);
    void unbindManualEvents();
    void delayedStartThreadRoutine();
    // Reports one hub as a new transport, TLS when its port is in "/General/SSLPort".
    void reportHub(const wxString& host, int port, const wxString& serial);

    bool manualBound = false;
    std::mutex delayMutex;
    std::condition_variable delayCondition;
    bool delayCancelled = false;
    std::thread delayThread;
};
