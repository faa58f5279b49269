#pragma once
// The service's window learns what changed in the service by comparing one
// client-state report with the one before: an element whose printed text
// does not occur in the previous report is new or changed, an element of the
// previous report whose connection or device is no longer listed is gone.
// Each report becomes the events the main window already handles. Used by
// one thread at a time (the poll thread); no lock.
#include "foundation/Payloads.h"

#include <wx/string.h>

#include <memory>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
}

// One event to queue: EVT_CONNECTION_STATE with connection,
// EVT_DEVICE_STATE with device, or EVT_DEVICE_COM_PORT with comPort.
struct StateChange {
    int id = 0;
    ConnectionEvent connection;
    DeviceEvent device;
    AddressConnIdStringPayload comPort;
};

class ClientStateComparison {
public:
    ClientStateComparison();
    ~ClientStateComparison();
    ClientStateComparison(const ClientStateComparison&) = delete;
    ClientStateComparison& operator=(const ClientStateComparison&) = delete;

    // Compares report with the previous one and keeps it as the next
    // previous one. False when it does not parse: the previous report is
    // dropped as well, and changes stays empty. changes receives, in report
    // order, every connection and device whose element changed (a device's
    // serial port right after it), then, in the previous report's order,
    // every connection (state 8) and device (state 0) no longer listed.
    bool compare(const wxString& report, std::vector<StateChange>& changes);

    // Every connection (state 8) and device (state 0) of the previous
    // report, in its order, and forgets it: the next report counts as the
    // first. For a service that was replaced by another process, whose
    // connection ids mean other hubs.
    std::vector<StateChange> forgetAll();

    bool hasPrevious() const { return previousReport != nullptr; }

private:
    std::unique_ptr<tinyxml2::XMLDocument> previousReport;
    // The previous report as this side prints it: the parser turns a
    // carriage return inside a value into a line feed, so the service's own
    // text would never contain such an element again.
    std::string previousReportText;
};
