#pragma once
// The manual hub list as "/Settings/ManualHubs" holds it: entries separated
// by ",", each kept as it is (blanks, case, empty ones), and the one way an
// entry leaves it.
#include <wx/string.h>

#include <vector>

// The configuration key that holds the list.
extern const char* const kManualHubListKey; // "/Settings/ManualHubs"

// The entries of a list at every ",", in order, empty ones included; an
// empty text is one empty entry.
std::vector<wxString> splitManualHubList(const wxString& list);

// Removes every entry that is one of these texts, exactly, in one save, and
// closes the hubs that the removed entries were dialled as and that no entry
// left names. The handlers of EVT_REMOVE_MANUAL_HUB_ENTRY, whose text holds
// the entries as the list separates them, have run when it returns. Main
// thread only; nothing for no entries.
void removeManualHubEntries(const std::vector<wxString>& entries);
