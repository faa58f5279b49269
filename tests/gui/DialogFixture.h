#pragma once
// Fixtures for the tests of the dialogs of a hub and a device: expectations
// for dialogs of the description and for text prompts, synthesized clicks,
// and a stand-in for the hub connections that answers the dialogs' requests
// as the protocol handler would.
#include "tests/gui/GuiFixture.h"
#include "tests/support/EventPump.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Answers a dialog of the description, checked by its object name, without
// running it: step may read and set its controls and press its buttons, and
// returns what ShowModal then returns.
class ExpectDialog : public wxExpectModalBase<wxDialog, ExpectDialog> {
public:
    ExpectDialog(const wxString& name, std::function<int(wxDialog*)> step) : name(name), step(std::move(step)) {}

protected:
    int OnInvoked(wxDialog* dialog) const override
    {
        EXPECT_EQ(dialog->GetName(), name);
        return step(dialog);
    }

private:
    wxString name;
    std::function<int(wxDialog*)> step;
};

// What a text prompt showed.
struct SeenPrompt {
    wxString message;
    wxString caption;
    wxString initial;
    wxWindow* parent = nullptr;
};

// Answers a text prompt: records what it showed, types value, answers id.
class ExpectPrompt : public wxExpectModalBase<wxTextEntryDialog, ExpectPrompt> {
public:
    ExpectPrompt(const wxString& value, int id = wxID_OK, SeenPrompt* seen = nullptr)
        : value(value), id(id), seen(seen) {}

protected:
    int OnInvoked(wxTextEntryDialog* dialog) const override
    {
        if (seen != nullptr) {
            seen->caption = dialog->GetTitle();
            seen->initial = dialog->GetValue();
            seen->parent = dialog->GetParent();
            seen->message.clear();
            for (wxWindow* child : dialog->GetChildren()) {
                if (auto* text = dynamic_cast<wxStaticText*>(child))
                    seen->message += (seen->message.empty() ? "" : "\n") + text->GetLabelText();
            }
        }
        dialog->SetValue(value);
        return id;
    }

private:
    wxString value;
    int id;
    SeenPrompt* seen;
};

template <class Control>
Control* control(wxWindow* window, const char* name)
{
    auto* found = dynamic_cast<Control*>(window->FindWindow(XRCID(name)));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

inline wxString textOf(wxWindow* window, const char* name)
{
    if (auto* text = dynamic_cast<wxTextCtrl*>(window->FindWindow(XRCID(name))))
        return text->GetValue();
    if (auto* label = dynamic_cast<wxStaticText*>(window->FindWindow(XRCID(name))))
        return label->GetLabelText();
    ADD_FAILURE() << "no text " << name;
    return wxString();
}

inline bool shown(wxWindow* window, const char* name)
{
    wxWindow* found = window->FindWindow(XRCID(name));
    EXPECT_NE(found, nullptr) << name;
    return found != nullptr && found->IsShown();
}

// A click on the button, as its handlers see it (no pointer involved).
inline void pressButton(wxWindow* window, const char* name)
{
    auto* button = control<wxButton>(window, name);
    if (button == nullptr)
        return;
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

// A click on the link, as its handlers see it.
inline void activateLink(wxWindow* window, const char* name)
{
    auto* link = control<wxHyperlinkCtrl>(window, name);
    if (link == nullptr)
        return;
    wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
    link->ProcessWindowEvent(click);
}

// A tick of the dialog's timer of that id.
inline void tick(wxWindow* window, int id)
{
    wxTimer timer(window, id);
    wxTimerEvent event(timer);
    window->ProcessWindowEvent(event);
}

// The seconds of the local clock.
inline long long nowSeconds()
{
    return static_cast<long long>(std::time(nullptr));
}

// Answers the requests the dialogs send to a hub as that hub's protocol
// handler would: EVT_GET_TIME_IN_USE with EVT_GET_TIME_IN_USE_ACK, and the
// two list requests with their acknowledgements, each after delay. A request
// without a chosen answer gets none.
class HubResponder : public wxEvtHandler {
public:
    HubResponder()
    {
        wxTheApp->Bind(wxEVT_THREAD, &HubResponder::onTimeInUse, this, EVT_GET_TIME_IN_USE);
        wxTheApp->Bind(wxEVT_THREAD, &HubResponder::onListReverse, this, EVT_LIST_REVERSE_CLIENTS);
        wxTheApp->Bind(wxEVT_THREAD, &HubResponder::onListIgnored, this, EVT_LIST_IGNORED_DEVICES);
    }
    ~HubResponder() override
    {
        for (std::thread& thread : threads)
            thread.join();
    }

    // Seconds in use by (connection id, address).
    std::map<std::pair<uint16_t, uint32_t>, uint64_t> timeInUse;
    // The list of the hub of that serial.
    std::map<wxString, wxString> reverseClients;
    std::optional<wxString> ignoredDevices;
    std::chrono::milliseconds delay{0};

private:
    template <class Post>
    void later(Post post)
    {
        if (delay.count() == 0) {
            post();
            return;
        }
        threads.emplace_back([post, pause = delay] {
            std::this_thread::sleep_for(pause);
            post();
        });
    }

    void onTimeInUse(wxThreadEvent& event)
    {
        event.Skip(); // so that recorders see it
        AddressConnIdStringPayload request;
        if (!readPayload(event, request))
            return;
        const auto found = timeInUse.find({request.connectionId, request.address});
        if (found == timeInUse.end())
            return;
        GetTimeInUseAckPayload ack;
        ack.address = request.address;
        ack.connectionId = request.connectionId;
        ack.timeInUse = found->second;
        later([ack] { postPayloadEvent(EVT_GET_TIME_IN_USE_ACK, ack); });
    }

    void onListReverse(wxThreadEvent& event)
    {
        event.Skip();
        StringPayload serial;
        if (!readPayload(event, serial))
            return;
        const auto found = reverseClients.find(serial.string);
        if (found == reverseClients.end())
            return;
        const ListReverseClientsAckPayload ack(serial.string, found->second);
        later([ack] { postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ack); });
    }

    void onListIgnored(wxThreadEvent& event)
    {
        event.Skip();
        if (!ignoredDevices)
            return;
        const wxString list = *ignoredDevices;
        later([list] { postStringEvent(EVT_LIST_IGNORED_DEVICES_ACK, list); });
    }

    std::vector<std::thread> threads;
};

// The dialog description, translated and loaded as the main window loads
// it, for dialogs constructed without one.
class LoadedDescription {
public:
    LoadedDescription()
    {
        wxXmlResource::Get()->InitAllHandlers();
        wxFileSystem::AddHandler(handler);
        const wxCharBuffer bytes = translateText(getEmbeddedResource("UserInterface.xrc")).utf8_str();
        wxMemoryFSHandler::AddFile(kFile, bytes.data(), bytes.length());
        EXPECT_TRUE(wxXmlResource::Get()->Load(wxString("memory:") + kFile));
    }
    ~LoadedDescription()
    {
        wxXmlResource::Get()->Unload(wxString("memory:") + kFile);
        wxMemoryFSHandler::RemoveFile(kFile);
        wxFileSystem::RemoveHandler(handler);
        delete handler;
    }

private:
    static constexpr const char* kFile = "DialogTests.xrc";
    wxMemoryFSHandler* handler = new wxMemoryFSHandler;
};

// Dialog tests: local times in UTC, the description loaded, the dialogs'
// events recorded.
class DialogFixture : public GuiFixture {
protected:
    void SetUp() override
    {
        GuiFixture::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        description = std::make_unique<LoadedDescription>();
    }

    void TearDown() override
    {
        GuiFixture::TearDown();
        description.reset();
    }

    // The strings and the description in another language.
    void useLanguage(const char* code)
    {
        setLanguage(code);
        description.reset();
        description = std::make_unique<LoadedDescription>();
    }

    // The main window loads the description itself: deleting either memory
    // file system handler would empty the other's files.
    GUIController& createAndStart()
    {
        description.reset();
        return GuiFixture::createAndStart();
    }

    std::unique_ptr<LoadedDescription> description;

    EventRecorder recorder{{EVT_GET_TIME_IN_USE, EVT_GET_TIME_IN_USE_ACK, EVT_PERFORM_SET_DEVICE_NICKNAME,
                            EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_SHOW_STATISTICS, EVT_LIST_REVERSE_CLIENTS,
                            EVT_LIST_REVERSE_CLIENTS_ACK, EVT_ADD_REVERSE_CLIENT, EVT_REMOVE_REVERSE_CLIENT,
                            EVT_LIST_IGNORED_DEVICES, EVT_LIST_IGNORED_DEVICES_ACK, EVT_REMOVE_IGNORED_DEVICE,
                            EVT_RENAME_SERVER, EVT_SHOW_MANAGE_IGNORES, EVT_REQUEST_SERVER_ADMIN,
                            EVT_SEND_DEVICE_PASSWORD, EVT_UPDATE_SAVED_DEVICE_PASSWORD, EVT_DEVICE_STATE,
                            EVT_CONNECTION_STATE, EVT_SERVER_CONFIG_CHANGED}};
    HubResponder hubs;
};
