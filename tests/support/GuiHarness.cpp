/*
 * Lets a test drive real wx windows: it pumps GTK and wx events, answers modal dialogs, simulates
 * input, and turns trees and windows into text and PNG files. Nearly everything rests on pumpGui,
 * since input and painting take effect only once events are delivered. ModalDriver hooks into the
 * opening of dialogs and queues a step that runs inside the modal loop; the set of dialogs with a
 * running step is shared by all drivers, so that a watchdog can ask about it.
 */
#include "tests/support/GuiHarness.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include <dlfcn.h>

#include <cstdlib>
#include <set>
#include <thread>

#ifndef QX_GUI_ARTIFACTS_DIR
// Used when the build defines no folder; being relative, it then depends on the working directory.
#define QX_GUI_ARTIFACTS_DIR "gui-artifacts"
#endif

void pumpGui()
{
    if (wxTheApp == nullptr)
        return;
    // Handlers of one round may queue events or idle work that only a later round delivers.
    // Yield(true) returns quietly when a yield is already running, so pumping from inside a
    // handler raises no assertion.
    for (int round = 0; round < 3; ++round) {
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
    }
    wxLog::FlushActive();
}

bool pumpGuiUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested after each pump and before the deadline, so even a timeout of zero
    // gives it one chance.
    for (;;) {
        pumpGui();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void pumpGuiFor(std::chrono::milliseconds duration)
{
    pumpGuiUntil([] { return false; }, duration);
}

bool pumpGuiUntilDrawn(wxWindow* window, std::chrono::milliseconds timeout)
{
    // The toolkit lays a window out before it draws it: once a paint has
    // come, whatever laying out prints has been printed.
    bool painted = false;
    const auto onPaint = [&painted](wxPaintEvent& event) {
        painted = true;
        // Without Skip the window's own paint handling would not run.
        event.Skip();
    };
    window->Bind(wxEVT_PAINT, onPaint);
    window->Refresh();
    const bool drawn = pumpGuiUntil([&] { return painted; }, timeout);
    // Unbind finds a functor by its address, so it needs the same named lambda that was bound. It
    // must happen before the return, because the lambda refers to the local painted.
    window->Unbind(wxEVT_PAINT, onPaint);
    return drawn;
}

std::chrono::milliseconds modalWatchdogTime()
{
    const char* set = std::getenv("QX_GUI_MODAL_TIMEOUT_MS");
    // Unset, non-numeric, zero and negative values all give 5000; "200" gives 200.
    return std::chrono::milliseconds(set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 5000);
}

void closeModalDialog(wxDialog* dialog, int id)
{
    if (dialog == nullptr)
        return;
    if (dynamic_cast<wxMessageDialog*>(dialog) != nullptr) {
        // GTK's own message box runs gtk_dialog_run: answer it natively. The
        // library is loaded already (wx uses it); no GTK headers needed.
        using Respond = void (*)(void*, int);
        // Looked up once per process among the libraries already loaded; if it is not found, the
        // message box is left open.
        static const auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
        int response = -4; // closed by the window manager
        switch (id) {
        case wxID_OK: response = -5; break;
        case wxID_CANCEL: response = -6; break;
        case wxID_YES: response = -8; break;
        case wxID_NO: response = -9; break;
        default: break;
        }
        if (respond != nullptr && dialog->GetHandle() != nullptr)
            respond(dialog->GetHandle(), response);
        return;
    }
    // EndModal is valid only for a dialog in its modal loop; for others nothing happens.
    if (dialog->IsModal())
        dialog->EndModal(id);
}

namespace {

// A multiset, because a step that pumps can let a second step start in the same dialog; the dialog
// then counts as busy until both have ended.
std::multiset<const wxDialog*>& stepsRunning()
{
    static std::multiset<const wxDialog*> running;
    return running;
}

} // namespace

bool ModalDriver::stepRunsIn(const wxDialog* dialog)
{
    return stepsRunning().count(dialog) != 0;
}

ModalDriver::ModalDriver()
{
    Register();
}

ModalDriver::~ModalDriver()
{
    Unregister();
}

void ModalDriver::expect(const wxString& name, Step step)
{
    steps.emplace_back(name, std::move(step));
}

// Runs before the dialog's modal loop starts, so the step can only be queued here. With dialog A
// open and B opened from it, openCount goes 1, 2 and back to 0 through Exit, while deepest stays
// 2.
int ModalDriver::Enter(wxDialog* dialog)
{
    ++enteredCount;
    ++openCount;
    if (openCount > deepest)
        deepest = openCount;
    Step step;
    for (auto it = steps.begin(); it != steps.end(); ++it) {
        if (it->first.empty() || it->first == dialog->GetName()) {
            // The step leaves the list before it runs, so a dialog opened by that step is matched
            // against the remaining ones.
            step = std::move(it->second);
            steps.erase(it);
            break;
        }
    }
    if (!step)
        step = fallback;
    if (step) {
        // The dialog may be gone by the time the queued call runs; the weak reference is then null
        // and the step is dropped. The step is captured by copy, so the call does not depend on
        // the driver.
        wxWeakRef<wxDialog> target(dialog);
        wxTheApp->CallAfter([step, target] {
            if (!target)
                return;
            // A step may destroy its dialog, which clears the weak reference, so the plain pointer
            // is kept as the key for the removal.
            const wxDialog* running = target.get();
            stepsRunning().insert(running);
            step(target.get());
            // Erasing through an iterator removes one entry; erasing by value would also drop
            // those of other steps still running in this dialog.
            stepsRunning().erase(stepsRunning().find(running));
        });
    }
    // wxID_NONE lets the dialog open for real; another value would be taken as its answer.
    return wxID_NONE;
}

void ModalDriver::Exit(wxDialog*)
{
    --openCount;
}

int ExpectMessageBox::OnInvoked(wxMessageDialog* dialog) const
{
    if (seen != nullptr)
        seen->push_back({dialog->GetMessage(), dialog->GetTitle(), dialog->GetMessageDialogStyle()});
    return id;
}

int ExpectTextEntry::OnInvoked(wxTextEntryDialog* dialog) const
{
    if (caption != nullptr)
        *caption = dialog->GetTitle();
    // Set before answering, so that the caller reads this value from the dialog as if it had been
    // typed.
    dialog->SetValue(value);
    return id;
}

void bringToFront(wxTopLevelWindow* window)
{
    window->Show();
    window->Raise();
    window->SetFocus();
    pumpGuiUntil([window] { return window->IsShownOnScreen(); });
    pumpGuiFor(std::chrono::milliseconds(50));
}

namespace {

// Called in pairs around a click, with the same modifiers both times; otherwise a key would stay
// down for later input.
void withModifiers(wxUIActionSimulator& input, int modifiers, bool down)
{
    const std::pair<int, int> keys[] = {{wxMOD_CONTROL, WXK_CONTROL}, {wxMOD_SHIFT, WXK_SHIFT}, {wxMOD_ALT, WXK_ALT}};
    for (const auto& key : keys) {
        if (modifiers & key.first) {
            if (down)
                input.KeyDown(key.second);
            else
                input.KeyUp(key.second);
        }
    }
}

} // namespace

void clickAt(const wxPoint& screenPoint, int modifiers, int button)
{
    wxUIActionSimulator input;
    input.MouseMove(screenPoint);
    // Lets the window under the pointer handle the motion before the button goes down.
    pumpGui();
    withModifiers(input, modifiers, true);
    input.MouseClick(button);
    withModifiers(input, modifiers, false);
    pumpGuiFor(std::chrono::milliseconds(50));
}

void doubleClickAt(const wxPoint& screenPoint)
{
    wxUIActionSimulator input;
    input.MouseMove(screenPoint);
    pumpGui();
    input.MouseDblClick();
    pumpGuiFor(std::chrono::milliseconds(50));
}

void clickButton(wxWindow* window, const wxString& name)
{
    auto* button = dynamic_cast<wxButton*>(window->FindWindow(XRCID(name)));
    // A failed ASSERT returns from this function only: the test is marked as failed, but the
    // caller goes on.
    ASSERT_NE(button, nullptr) << "no button " << name;
    const wxRect rect = button->GetScreenRect();
    clickAt(wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2));
}

void pressButton(wxWindow* window, const wxString& name)
{
    auto* button = dynamic_cast<wxButton*>(window->FindWindow(XRCID(name)));
    ASSERT_NE(button, nullptr) << "no button " << name;
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    // The handler has finished when this returns. As a command event it also travels up to the
    // button's parents when the button does not handle it.
    button->ProcessWindowEvent(click);
}

// The button name is captured by value because the steps run after this call; label is stored as a
// pointer and must outlive the result.
std::vector<WayOut> waysOut(const char* label, const wxString& button)
{
    return {
        {label, [button](wxDialog* dialog) { clickButton(dialog, button); }},
        {"close box", [](wxDialog* dialog) { dialog->Close(); }},
        {"Escape",
         [](wxDialog* dialog) {
             // The key goes to whichever window has the keyboard focus, so the dialog must have it
             // first.
             bringToFront(dialog);
             wxUIActionSimulator().Char(WXK_ESCAPE);
         }},
    };
}

wxPoint treeItemCentre(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    wxRect rect;
    // With text only asked for, the rectangle covers the label in client coordinates, without icon
    // or indent. The item should be scrolled into view if the point is to be clicked.
    tree->GetBoundingRect(item, rect, true);
    return tree->ClientToScreen(wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2));
}

namespace {

// Tests the item before its children and goes down each branch before the next sibling. An invalid
// id means not found.
wxTreeItemId findBelow(wxTreeCtrl* tree, const wxTreeItemId& item, const wxString& labelStart)
{
    if (tree->GetItemText(item).StartsWith(labelStart))
        return item;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie)) {
        const wxTreeItemId found = findBelow(tree, child, labelStart);
        if (found.IsOk())
            return found;
    }
    return wxTreeItemId();
}

// At level 2, a bold item "Hub" with image 14 gives four blanks, then [14] "Hub" bold. An item
// without an image shows [-1].
void dumpBelow(wxTreeCtrl* tree, const wxTreeItemId& item, int level, std::vector<std::string>& lines)
{
    std::string line(static_cast<size_t>(level) * 2, ' ');
    line += "[" + std::to_string(tree->GetItemImage(item)) + "] \"";
    line += tree->GetItemText(item).utf8_string();
    line += "\"";
    if (tree->IsBold(item))
        line += " bold";
    lines.push_back(line);
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk(); child = tree->GetNextChild(item, cookie))
        dumpBelow(tree, child, level + 1, lines);
}

} // namespace

wxTreeItemId findTreeItem(wxTreeCtrl* tree, const wxString& labelStart)
{
    const wxTreeItemId root = tree->GetRootItem();
    return root.IsOk() ? findBelow(tree, root, labelStart) : wxTreeItemId();
}

std::vector<std::string> dumpTree(wxTreeCtrl* tree)
{
    std::vector<std::string> lines;
    if (tree != nullptr && tree->GetRootItem().IsOk())
        dumpBelow(tree, tree->GetRootItem(), 0, lines);
    return lines;
}

std::string artifactsDir()
{
    const char* configured = std::getenv("QX_GUI_ARTIFACTS");
    // A variable that is set but empty counts as unset.
    const std::string dir = configured != nullptr && *configured != '\0' ? configured : QX_GUI_ARTIFACTS_DIR;
    wxFileName::Mkdir(dir, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    return dir;
}

namespace {

std::string saveBitmap(const wxBitmap& bitmap, const std::string& name)
{
    // PNG support is added on first use; wxImage then owns the handler.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);
    const std::string path = artifactsDir() + "/" + name + ".png";
    return bitmap.ConvertToImage().SaveFile(path, wxBITMAP_TYPE_PNG) ? path : std::string();
}

} // namespace

std::string saveScreenArea(const wxRect& area, const std::string& name)
{
    if (area.width <= 0 || area.height <= 0)
        return std::string();
    wxBitmap bitmap(area.width, area.height, 24);
    {
        // The inner block ends the memory DC, which releases the bitmap before it is converted and
        // saved.
        wxScreenDC screen;
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, area.width, area.height, &screen, area.x, area.y);
    }
    return saveBitmap(bitmap, name);
}

std::string saveScreenshot(wxWindow* window, const std::string& name)
{
    if (window == nullptr)
        return std::string();
    // Carries out pending repaints, and the pumping after it gives GTK time to draw, so the
    // capture shows the current state.
    window->Update();
    pumpGuiFor(std::chrono::milliseconds(100));
    // From the window itself: a second capture of the screen in one process
    // gives the first one's pixels again (the screen's image is cached).
    const wxSize size = window->GetSize();
    if (size.x <= 0 || size.y <= 0)
        return std::string();
    wxBitmap bitmap(size.x, size.y, 24);
    {
        wxWindowDC source(window);
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, size.x, size.y, &source, 0, 0);
    }
    return saveBitmap(bitmap, name);
}
