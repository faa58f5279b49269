/*
 * Turns the stored list text into its entries and joins the entries to remove back into such a
 * text, which one payload carries to the handlers.
 */
#include "foundation/ManualHubList.h"

#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"

const char* const kManualHubListKey = "/Settings/ManualHubs";

std::vector<wxString> splitManualHubList(const wxString& list)
{
    // Starting with one entry makes "a,,b" give "a", "" and "b".
    std::vector<wxString> entries(1);
    for (const wxUniChar c : list) {
        if (c == ',')
            entries.emplace_back();
        else
            entries.back() += c;
    }
    return entries;
}

void removeManualHubEntries(const std::vector<wxString>& entries)
{
    if (entries.empty())
        return;
    // An entry never holds a ",": the list would have split it.
    wxString text = entries.front();
    for (size_t i = 1; i < entries.size(); ++i)
        text << "," << entries[i];
    handlePayloadEventNow(EVT_REMOVE_MANUAL_HUB_ENTRY, StringPayload(text));
}
