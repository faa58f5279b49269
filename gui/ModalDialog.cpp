#include "gui/ModalDialog.h"

#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/textctrl.h>

#include <vector>

namespace {

// The modal windows running now, innermost last. The toolkit keeps its modal
// hooks in one process-wide list, so this list is process-wide as well.
class ModalStack : public wxModalDialogHook {
public:
    // Registered on first use and kept for the life of the process: it must
    // see every modal window that opens while one of ours runs.
    static ModalStack& get()
    {
        static ModalStack* stack = new ModalStack;
        return *stack;
    }

    // Ends dialog's modal run with code; nothing when it does not run or was
    // ended already. While another modal window runs above it, the end waits
    // until that window has returned.
    void end(wxDialog* dialog, int code)
    {
        if (dialog == nullptr || !dialog->IsModal())
            return;
        if (isInnermost(dialog)) {
            dialog->EndModal(code);
            return;
        }
        // The toolkit would hide the dialog and leave its loop running.
        for (Entry& entry : open) {
            if (entry.dialog.get() == dialog && !entry.pending) {
                entry.pending = true;
                entry.code = code;
            }
        }
    }

protected:
    int Enter(wxDialog* dialog) override
    {
        open.push_back(Entry{dialog, false, 0});
        return wxID_NONE;
    }

    void Exit(wxDialog* dialog) override
    {
        std::vector<Entry> kept;
        for (Entry& entry : open) {
            if (entry.dialog && entry.dialog.get() != dialog)
                kept.push_back(entry);
        }
        open.swap(kept);
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (!it->dialog || !it->dialog->IsModal())
                continue;
            if (it->pending) {
                // Once the window above has returned, the dialog's own loop is
                // the one that runs again (unless yet another opened by then).
                it->pending = false;
                wxWeakRef<wxDialog> target(it->dialog);
                const int code = it->code;
                wxTheApp->CallAfter([target, code] {
                    if (target)
                        ModalStack::get().end(target.get(), code);
                });
            }
            break;
        }
    }

private:
    ModalStack() { Register(); }

    // A dialog this list never saw enter counts as innermost.
    bool isInnermost(wxDialog* dialog) const
    {
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            // Entries a test answered without running them are not modal.
            if (it->dialog && it->dialog->IsModal())
                return it->dialog.get() == dialog;
        }
        return true;
    }

    struct Entry {
        wxWeakRef<wxDialog> dialog;
        bool pending;
        int code;
    };
    std::vector<Entry> open;
};

} // namespace

ModalDialog::~ModalDialog()
{
    if (dialog) {
        wxDialog* window = dialog.get();
        dialog = nullptr;
        delete window;
    }
}

bool ModalDialog::load(wxWindow* parent, const char* name)
{
    dialog = wxXmlResource::Get()->LoadDialog(parent, name);
    return dialog.get() != nullptr;
}

void ModalDialog::setText(const char* name, const wxString& value) const
{
    auto* field = find<wxTextCtrl>(name);
    if (field == nullptr)
        return;
    field->ChangeValue(value);
    // Room for the text and the field's own margins.
    const int wanted = field->GetTextExtent(value).GetWidth() + field->GetCharWidth() * 2;
    if (wanted > field->GetMinSize().GetWidth())
        field->SetMinSize(wxSize(wanted, field->GetMinSize().GetHeight()));
}

int ModalDialog::showModal()
{
    if (!dialog)
        return wxID_CANCEL;
    ModalStack::get();
    return dialog->ShowModal();
}

void ModalDialog::end(int code)
{
    ModalStack::get().end(dialog.get(), code);
}
