/*
 * Builds a comma-separated text request for a configuration or connection call, sends it through
 * ask() and turns the text answer back into the caller's type. The ipcanswer functions do the
 * numeric and boolean parsing, with readDigits as the shared loop that cannot overflow. The only
 * state is the exchange function, so calls depend on each other only through what the service
 * keeps.
 */
#include "ipc/IPCApplication.h"

#include "ipc/IPCClient.h"

#include <cctype>
#include <climits>

namespace ipcanswer {

namespace {

// Reads the digits at text[at...] into a value held at [low, high]; the
// index after them.
size_t readDigits(const wxString& text, size_t at, bool negative, long long low, long long high, long long& value,
                  bool& fits)
{
    // Without a digit at text[at] this stays 0 and the index comes back unchanged, which is how
    // atoiHeld gets its 0 for text that is no number.
    value = 0;
    fits = true;
    for (; at < text.length() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const int digit = static_cast<int>(text[at].GetValue() - '0');
        // Once held at a bound, the remaining digits are only skipped, so the returned index still
        // lies after the whole run.
        if (!fits)
            continue;
        // Tested before multiplying, so the step itself cannot overflow. With high 2147483647 and
        // value 214748364, a digit 7 passes (2147483640 / 10 is 214748364) but 8 does not
        // (2147483639 / 10 is 214748363). Negative numbers are built downwards, since low has no
        // positive counterpart.
        if (negative ? value < (low + digit) / 10 : value > (high - digit) / 10) {
            value = negative ? low : high;
            fits = false;
            continue;
        }
        value = value * 10 + (negative ? -digit : digit);
    }
    return at;
}

} // namespace

bool leadingLong(const wxString& text, long& value, bool& whole)
{
    size_t at = 0;
    bool negative = false;
    if (at < text.length() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    // A lone sign also ends here; value is left as the caller had it.
    if (at >= text.length() || text[at] < '0' || text[at] > '9') {
        whole = false;
        return false;
    }
    long long number = 0;
    bool fits = true;
    at = readDigits(text, at, negative, LONG_MIN, LONG_MAX, number, fits);
    value = static_cast<long>(number);
    whole = fits && at == text.length();
    return true;
}

int atoiHeld(const wxString& text)
{
    size_t at = 0;
    // isspace is defined only for unsigned char values and EOF, so wider characters must be ruled
    // out first.
    while (at < text.length() && text[at] < 128 && std::isspace(static_cast<int>(text[at].GetValue())) != 0)
        ++at;
    bool negative = false;
    if (at < text.length() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    long long number = 0;
    bool fits = true;
    readDigits(text, at, negative, INT_MIN, INT_MAX, number, fits);
    return static_cast<int>(number);
}

bool isTrue(const wxString& text)
{
    return text == "1" || text.CmpNoCase("TRUE") == 0;
}

} // namespace ipcanswer

IPCApplication::IPCApplication(Exchange exchange) : exchange(std::move(exchange)) {}

void IPCApplication::setExchange(Exchange function)
{
    exchange = std::move(function);
}

bool IPCApplication::ask(const wxString& request, wxString& answer)
{
    wxString error;
    // An empty function selects the process's own IPC client. Either way the error text is dropped
    // here, and callers learn only that the exchange failed.
    if (exchange)
        return exchange(request, answer, error);
    return sendIPCRequest(request, answer, error);
}

bool IPCApplication::configWriteString(const wxString& key, const wxString& value)
{
    wxString answer;
    return ask(wxString::Format("CONFIG_WRITE_STRING,%s,%s", key, value), answer);
}

bool IPCApplication::configWriteBool(const wxString& key, bool value)
{
    wxString answer;
    return ask(wxString::Format("CONFIG_WRITE_BOOL,%s,%d", key, value ? 1 : 0), answer);
}

bool IPCApplication::configWriteInt(const wxString& key, int value, bool flush)
{
    wxString answer;
    return ask(wxString::Format("CONFIG_WRITE_INT,%s,%d,%d", key, value, flush ? 1 : 0), answer);
}

bool IPCApplication::configReadString(const wxString& key, wxString& out)
{
    wxString answer;
    if (!ask(wxString::Format("CONFIG_READ_STRING,%s", key), answer))
        return false;
    // Copied only after success, so a failed exchange leaves out untouched.
    out = answer;
    return true;
}

bool IPCApplication::configReadString(const wxString& key, wxString& out, const wxString& defaultValue)
{
    wxString answer;
    if (!ask(wxString::Format("CONFIG_READ_STRING,%s,%s", key, defaultValue), answer))
        return false;
    out = answer;
    return true;
}

wxString IPCApplication::configReadString(const wxString& key, const wxString& defaultValue)
{
    wxString answer;
    return ask(wxString::Format("CONFIG_READ_STRING,%s,%s", key, defaultValue), answer) ? answer : wxString();
}

bool IPCApplication::configReadLong(const wxString& key, long& out, long defaultValue)
{
    wxString answer;
    if (!ask(wxString::Format("CONFIG_READ_LONG,%s,%ld", key, defaultValue), answer))
        return false;
    long value = 0;
    bool whole = false;
    // An answer "12abc" stores 12 yet returns false, and one beyond long stores the bound and
    // returns false. Without leading digits out keeps its old value.
    if (ipcanswer::leadingLong(answer, value, whole))
        out = value;
    return whole;
}

long IPCApplication::configReadLong(const wxString& key, long defaultValue)
{
    wxString answer;
    if (!ask(wxString::Format("CONFIG_READ_LONG,%s,%ld", key, defaultValue), answer))
        return 0;
    long value = 0;
    bool whole = false;
    // Here whole is ignored: "12abc" gives 12, where the overload above would report false.
    return ipcanswer::leadingLong(answer, value, whole) ? value : 0;
}

int IPCApplication::configReadInt(const wxString& key, int defaultValue)
{
    wxString answer;
    // Leading white space is accepted here, unlike in configReadLong: " 42" gives 42, not 0.
    return ask(wxString::Format("CONFIG_READ_INT,%s,%d", key, defaultValue), answer) ? ipcanswer::atoiHeld(answer) : 0;
}

bool IPCApplication::configReadBool(const wxString& key, bool defaultValue)
{
    wxString answer;
    // False can mean a failed exchange as well as an answer other than "1" or "TRUE".
    return ask(wxString::Format("CONFIG_READ_BOOL,%s,%d", key, defaultValue ? 1 : 0), answer)
        && ipcanswer::isTrue(answer);
}

wxString IPCApplication::getConnectionIpAsString(uint16_t connectionId)
{
    wxString answer;
    return ask(wxString::Format("GET_CONNECTION_IP_AS_STRING,%u", static_cast<unsigned>(connectionId)), answer)
        ? answer
        : wxString();
}

wxString IPCApplication::getSslPeerInfoString(uint16_t connectionId)
{
    wxString answer;
    return ask(wxString::Format("GET_SSL_PEER_INFO_STRING,%u", static_cast<unsigned>(connectionId)), answer)
        ? answer
        : wxString();
}
