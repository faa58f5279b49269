#pragma once
// The application interface over the IPC link, for the service's window:
// the configuration in use is the service's, and every call is one exchange
// with it on the caller's thread (no lock, nothing kept). Any thread.
//
// Unlike the engine's, the bool results of writes and of the reads with an
// out parameter say that the exchange worked (delivered), not that a key was
// found. A failed exchange gives "", 0 or false, never the caller's default
// (the default travels to the service, which applies it); nothing is logged.
#include "engine/Application.h"

#include <functional>

class IPCApplication : public Application {
public:
    // One exchange with the service: true and answer, or false and error.
    using Exchange = std::function<bool(const wxString& request, wxString& answer, wxString& error)>;

    // Without an exchange: the IPC client of this process.
    explicit IPCApplication(Exchange exchange = {});
    // Before any call is made.
    void setExchange(Exchange exchange);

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

private:
    bool ask(const wxString& request, wxString& answer);

    Exchange exchange;
};

// How the answers of the service are read.
namespace ipcanswer {
// The decimal number (an optional sign and digits) that text begins with,
// held at the bounds of long. False when text does not begin with one;
// whole is then false too, else true when nothing follows the digits and
// the number fits.
bool leadingLong(const wxString& text, long& value, bool& whole);
// As C atoi reads text (leading white space, a sign, the digits; trailing
// characters ignored; 0 without digits), but held at the bounds of int.
int atoiHeld(const wxString& text);
// "1", or "TRUE" in any case.
bool isTrue(const wxString& text);
} // namespace ipcanswer
