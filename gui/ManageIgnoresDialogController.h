#pragma once
// The devices one hub is set to ignore, by vendor id, product id and
// optionally serial, with a button that takes an entry off the hub's list.
// Asks the hub for its list when it opens. Runs modally inside its
// constructor; the caller destroys it right after. Main thread only.
#include "gui/ModalDialog.h"
#include "gui/ThreadBindings.h"

#include <wx/object.h>
#include <wx/string.h>

class wxListBox;

class ManageIgnoresDialogController : public wxObject {
public:
    ManageIgnoresDialogController(wxWindow* parent, int connectionId);
    ~ManageIgnoresDialogController() override;

    // The row of one entry of the hub's list ("0951/1666/ABC"): the two ids
    // and the serial in fixed columns. False when an id is missing or is not
    // a hexadecimal number of at most 16 bits.
    static bool formatEntry(const wxString& entry, wxString& row);

private:
    void onClose(wxCommandEvent& event);
    void onUnignore(wxCommandEvent& event);
    void onFill(wxThreadEvent& event);

    ModalDialog dialog;
    [[maybe_unused]] wxWindow* parent;
    wxListBox* listBox = nullptr;
    int connectionId;
    ThreadBindings<ManageIgnoresDialogController> threadBindings{this};
};
