// The dialog description in every language: it parses, each object of the
// desktop interface loads by name as its class, and no label is left a key.
#include "foundation/Translation.h"
#include "tests/support/GuiHarness.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filesys.h>
#include <wx/frame.h>
#include <wx/fs_mem.h>
#include <wx/hyperlink.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sstream.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include <functional>
#include <memory>

namespace {

// Each code goes to setLanguage and into the name of the in-memory file, as in
// "description-FR-FR.xrc". The first test covers a further language only once its code is listed
// here.
const char* const kLanguages[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

// Object name, its class in the description, and the class it must load as.
struct DescribedObject {
    // Matched against the name attribute in the XML and turned into a window id through XRCID. It
    // is a std::string because the property builders compose names at run time.
    std::string name;
    // Compared with the class attribute in the XML. For a top-level object the text "wxDialog"
    // also selects it for LoadDialog in the first test.
    const char* xrcClass;
    std::function<bool(wxObject*)> isExpectedClass;
};

// Builds a predicate that hides T behind one function type, so entries for different widget
// classes fit in the same table.
template <class T>
std::function<bool(wxObject*)> is()
{
    // The cast accepts T and classes derived from it, and gives null for a null object, so the
    // predicate then answers false.
    return [](wxObject* object) { return dynamic_cast<T*>(object) != nullptr; };
}

// Children of devicePropertiesDialog: 5 fixed entries plus a label and a text box for each of 6
// fields, 17 in all. The result is copied into the table in childObjects.
std::vector<DescribedObject> deviceProperties()
{
    std::vector<DescribedObject> objects = {
        {"nameLabel", "wxStaticText", is<wxStaticText>()},
        {"nameTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
        {"renameDeviceLink", "wxHyperlinkCtrl", is<wxHyperlinkCtrl>()},
        {"inUseLabel", "wxStaticText", is<wxStaticText>()},
        {"closeButton", "wxButton", is<wxButton>()},
    };
    // A field name is only a stem: "vendor" yields vendorLabel and vendorTextCtrl. Renaming one of
    // the pair in the description breaks the lookup of that one alone.
    for (const char* field : {"vendor", "product", "vendorId", "productId", "serial", "address"}) {
        objects.push_back({std::string(field) + "Label", "wxStaticText", is<wxStaticText>()});
        objects.push_back({std::string(field) + "TextCtrl", "wxTextCtrl", is<wxTextCtrl>()});
    }
    return objects;
}

// Children of serverPropertiesDialog, built like deviceProperties: 6 fixed entries and 8 fields
// with two controls each, 22 in all.
std::vector<DescribedObject> serverProperties()
{
    std::vector<DescribedObject> objects = {
        {"renameServerLink", "wxHyperlinkCtrl", is<wxHyperlinkCtrl>()},
        {"latencyLink", "wxHyperlinkCtrl", is<wxHyperlinkCtrl>()},
        {"ignoredDevicesLabel", "wxStaticText", is<wxStaticText>()},
        {"manageIgnoresLink", "wxHyperlinkCtrl", is<wxHyperlinkCtrl>()},
        {"configureButton", "wxButton", is<wxButton>()},
        {"closeButton", "wxButton", is<wxButton>()},
    };
    for (const char* field : {"name", "version", "state", "address", "connectedFor", "connectionId",
                              "serverNetworkInterface", "serialNumber"}) {
        objects.push_back({std::string(field) + "Label", "wxStaticText", is<wxStaticText>()});
        objects.push_back({std::string(field) + "TextCtrl", "wxTextCtrl", is<wxTextCtrl>()});
    }
    return objects;
}

// Top-level objects with their children that the code finds by name.
const std::vector<DescribedObject>& topLevelObjects()
{
    // Built on the first call and then shared by all languages, since names and classes do not
    // depend on the translation.
    static const std::vector<DescribedObject> objects = {
        {"mainFrame", "wxFrame", is<wxFrame>()},
        {"RootMenu", "wxMenu", is<wxMenu>()},
        {"ServerMenu", "wxMenu", is<wxMenu>()},
        {"DeviceMenu", "wxMenu", is<wxMenu>()},
        {"ListMsgBox", "wxDialog", is<wxDialog>()},
        {"settingsDialog", "wxDialog", is<wxDialog>()},
        {"specifyHubsDialog", "wxDialog", is<wxDialog>()},
        {"customLogViewer", "wxDialog", is<wxDialog>()},
        {"aboutDialog", "wxDialog", is<wxDialog>()},
        {"devicePropertiesDialog", "wxDialog", is<wxDialog>()},
        {"reverseClientsDialog", "wxDialog", is<wxDialog>()},
        {"saveablePasswordDialog", "wxDialog", is<wxDialog>()},
        {"manageIgnoresDialog", "wxDialog", is<wxDialog>()},
        {"serverPropertiesDialog", "wxDialog", is<wxDialog>()},
    };
    return objects;
}

// Children are grouped by parent because names such as "listBox", "panel1" and "wxID_OK" occur in
// several dialogs. A parent must be mainFrame or a wxDialog entry of topLevelObjects: the first
// test looks it up with parents.at, which throws for an unknown name.
const std::vector<std::pair<const char*, std::vector<DescribedObject>>>& childObjects()
{
    static const std::vector<std::pair<const char*, std::vector<DescribedObject>>> children = {
        {"mainFrame", {{"treeCtrl", "wxTreeCtrl", is<wxTreeCtrl>()}}},
        {"ListMsgBox", {{"mainListCtrl", "wxListCtrl", is<wxListCtrl>()}, {"okButton", "wxButton", is<wxButton>()}}},
        {"settingsDialog",
         {{"ID_NOTEBOOK", "wxNotebook", is<wxNotebook>()},
          {"settingsLanguagePanel", "wxPanel", is<wxPanel>()},
          {"languageChoice", "wxChoice", is<wxChoice>()},
          {"sslPanel", "wxPanel", is<wxPanel>()},
          {"clientCertFileTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"clientCertBrowseButton", "wxButton", is<wxButton>()},
          {"caAuthFileTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"caAuthFileButton", "wxButton", is<wxButton>()},
          {"sslPortTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"autoUsePanel", "wxPanel", is<wxPanel>()},
          {"autoUseQualifyNameCheckBox", "wxCheckBox", is<wxCheckBox>()},
          {"autoUseQualifyInterfaceCheckBox", "wxCheckBox", is<wxCheckBox>()},
          {"settingsAutoUseDelayTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"settingsAutoUseRetryDelayTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"pingPanel", "wxPanel", is<wxPanel>()},
          {"serverPingPeriodTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"serverPingTimeoutTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"transportPanel", "wxPanel", is<wxPanel>()},
          {"compressionThresholdTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"lookupPanel", "wxPanel", is<wxPanel>()},
          {"settingsLookupPeriodTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"settingsLookupWaitTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"settingsLookupResolutionTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"settingsDefaultsPanel", "wxPanel", is<wxPanel>()},
          {"settingsDefaultsButton", "wxButton", is<wxButton>()},
          {"settingsButtonPanel", "wxPanel", is<wxPanel>()},
          {"settingsSaveButton", "wxButton", is<wxButton>()},
          {"settingsCancelButton", "wxButton", is<wxButton>()}}},
        {"specifyHubsDialog",
         {{"notebook", "wxNotebook", is<wxNotebook>()},
          {"panel1", "wxPanel", is<wxPanel>()},
          {"listBox", "wxListBox", is<wxListBox>()},
          {"panel2", "wxPanel", is<wxPanel>()},
          {"addButton", "wxButton", is<wxButton>()},
          {"delButton", "wxButton", is<wxButton>()},
          {"panel3", "wxPanel", is<wxPanel>()},
          {"reverseCheckBox", "wxCheckBox", is<wxCheckBox>()},
          {"sslReverseCheckBox", "wxCheckBox", is<wxCheckBox>()},
          {"panel4", "wxPanel", is<wxPanel>()},
          {"wxID_OK", "wxButton", is<wxButton>()}}},
        {"customLogViewer",
         {{"logTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"m_staticline1", "wxStaticLine", is<wxStaticLine>()},
          {"clearButton", "wxButton", is<wxButton>()},
          {"copyButton", "wxButton", is<wxButton>()},
          {"closeButton", "wxButton", is<wxButton>()}}},
        {"aboutDialog",
         {{"applicationLabel", "wxStaticText", is<wxStaticText>()},
          {"descriptionLabel", "wxStaticText", is<wxStaticText>()},
          {"copyrightLabel", "wxStaticText", is<wxStaticText>()},
          {"websiteLabel", "wxHyperlinkCtrl", is<wxHyperlinkCtrl>()},
          {"licenseTextBox", "wxTextCtrl", is<wxTextCtrl>()},
          {"statisticsButton", "wxButton", is<wxButton>()},
          {"wxID_OK", "wxButton", is<wxButton>()}}},
        {"devicePropertiesDialog", deviceProperties()},
        {"reverseClientsDialog",
         {{"panel1", "wxPanel", is<wxPanel>()},
          {"listBox", "wxListBox", is<wxListBox>()},
          {"panel2", "wxPanel", is<wxPanel>()},
          {"addButton", "wxButton", is<wxButton>()},
          {"delButton", "wxButton", is<wxButton>()},
          {"panel4", "wxPanel", is<wxPanel>()},
          {"wxID_OK", "wxButton", is<wxButton>()}}},
        {"saveablePasswordDialog",
         {{"promptLabel", "wxStaticText", is<wxStaticText>()},
          {"usernameLabel", "wxStaticText", is<wxStaticText>()},
          {"usernameTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"passwordLabel", "wxStaticText", is<wxStaticText>()},
          {"passwordTextCtrl", "wxTextCtrl", is<wxTextCtrl>()},
          {"saveCheckBox", "wxCheckBox", is<wxCheckBox>()},
          {"okButton", "wxButton", is<wxButton>()},
          {"cancelButton", "wxButton", is<wxButton>()}}},
        {"manageIgnoresDialog",
         {{"manageIgnoresColumnHeading", "wxStaticText", is<wxStaticText>()},
          {"listBox", "wxListBox", is<wxListBox>()},
          {"delButton", "wxButton", is<wxButton>()},
          {"wxID_OK", "wxButton", is<wxButton>()}}},
        {"serverPropertiesDialog", serverProperties()},
    };
    return children;
}

// Tells a translation key from readable text by its shape: capitals, digits and underscores only,
// with at least one underscore. "QUIT_WHILE_USING_MSG" is a key; "Properties" is not, and neither
// is "SSL_Port", because of its small letters.
bool looksLikeKey(const wxString& text)
{
    // Without the underscore rule, ordinary labels in capitals such as "OK" or "USB" would count
    // as untranslated.
    if (text.empty() || text.find('_') == wxString::npos)
        return false;
    for (wxUniChar c : text) {
        // One character outside the set settles it, so a space, a small letter or a Cyrillic
        // letter marks the text as real wording.
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Walks the tree depth first and appends the texts in document order. It looks at the descendants
// of node, not at node itself, and needs a non-null node.
void collectTexts(wxXmlNode* node, std::vector<wxString>& texts)
{
    for (wxXmlNode* child = node->GetChildren(); child != nullptr; child = child->GetNext()) {
        // Text and comment nodes lie between the elements, and only elements can be a label, a
        // title or a container of them.
        if (child->GetType() != wxXML_ELEMENT_NODE)
            continue;
        if (child->GetName() == "label" || child->GetName() == "title")
            texts.push_back(child->GetNodeContent());
        // Controls are nested in sizers and panels, so the labels can lie at any depth.
        collectTexts(child, texts);
    }
}

// Depth-first search below node, which must not be null and is not compared itself. The first
// match in document order wins; null means no match. The returned node still belongs to the
// document, so it must not be deleted or outlive it.
wxXmlNode* findObject(wxXmlNode* node, const wxString& name)
{
    for (wxXmlNode* child = node->GetChildren(); child != nullptr; child = child->GetNext()) {
        if (child->GetType() != wxXML_ELEMENT_NODE)
            continue;
        // An object without a name gives an empty attribute here, so unnamed sizers are passed
        // over but still searched below.
        if (child->GetName() == "object" && child->GetAttribute("name") == name)
            return child;
        if (wxXmlNode* found = findObject(child, name))
            return found;
    }
    return nullptr;
}

// Gives each test its own memory file handler and its own resource object. The files added to the
// memory file system are shared by the whole process, however, so each test removes those it
// added.
class Description : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The "memory:" addresses used by the tests resolve only while this handler is registered.
        handler = new wxMemoryFSHandler;
        wxFileSystem::AddHandler(handler);
        // Registers the handlers that turn XML classes into controls; without them the description
        // could be read but no window built from it.
        resources.InitAllHandlers();
    }
    void TearDown() override
    {
        // RemoveHandler only takes the handler off the list, so it must still be deleted, and in
        // this order: otherwise the list would hold a dangling pointer.
        wxFileSystem::RemoveHandler(handler);
        delete handler;
        // The chosen language outlives the fixture, and the first test finishes on ES-AR; the
        // reset keeps that from reaching later tests.
        setLanguage("EN-US");
    }

    wxMemoryFSHandler* handler = nullptr;
    wxXmlResource resources;
};

} // namespace

// Checks each language twice: first the XML nodes by name and class, which pins down faults in the
// description itself, then the live windows that wxWidgets builds from the same text.
TEST_F(Description, EveryLanguageParsesLoadsEachObjectAndTranslatesEveryLabel)
{
    for (const char* language : kLanguages) {
        SCOPED_TRACE(language);
        // translateText is given no language, so the choice has to be made before it is called.
        setLanguage(language);
        // Keys are replaced in the raw text before parsing, so a translation that broke the XML
        // would stop the test at the Load below.
        const wxString text = translateText(getEmbeddedResource("UserInterface.xrc"));
        wxStringInputStream stream(text);
        wxXmlDocument document;
        ASSERT_TRUE(document.Load(stream, "UTF-8"));

        for (const DescribedObject& object : topLevelObjects()) {
            wxXmlNode* node = findObject(document.GetRoot(), object.name);
            // An assertion rather than an expectation, because the next line dereferences the
            // node.
            ASSERT_NE(node, nullptr) << object.name;
            EXPECT_EQ(node->GetAttribute("class"), object.xrcClass) << object.name;
        }
        for (const auto& [parent, children] : childObjects()) {
            for (const DescribedObject& child : children) {
                // The inner search narrows the outer one to the parent's subtree, so "closeButton"
                // is found in the right dialog. It cannot return null here: each parent is also in
                // topLevelObjects and was asserted above.
                wxXmlNode* node = findObject(findObject(document.GetRoot(), parent), child.name);
                ASSERT_NE(node, nullptr) << parent << "/" << child.name;
                EXPECT_EQ(node->GetAttribute("class"), child.xrcClass) << child.name;
            }
        }
        std::vector<wxString> texts;
        collectTexts(document.GetRoot(), texts);
        for (const wxString& label : texts) {
            // This text is what the menu test expects on the service item after translation, so it
            // is exempt here.
            if (label != "INSTALLUNINSTALLSERVICEMENUITEM") {
                // An expectation lets the loop go on, so one run names all the untranslated labels
                // of a language.
                EXPECT_FALSE(looksLikeKey(label)) << "untranslated: " << label.utf8_string();
            }
        }

        const wxString file = wxString("description-") + language + ".xrc";
        // AddFile needs the length in bytes, which for Chinese or Russian text is larger than the
        // number of characters, so pointer and length both come from the UTF-8 buffer.
        const wxCharBuffer bytes = text.utf8_str();
        wxMemoryFSHandler::AddFile(file, bytes.data(), bytes.length());
        ASSERT_TRUE(resources.Load("memory:" + file));
        // Declared before the dialogs so that it is destroyed after them, also when an assertion
        // leaves the test early. A window deletes its children, so a frame that went first would
        // delete dialogs their unique_ptrs still own.
        std::unique_ptr<wxFrame> frame(resources.LoadFrame(nullptr, "mainFrame"));
        ASSERT_TRUE(frame);
        std::map<std::string, std::unique_ptr<wxDialog>> dialogs;
        // Plain pointers for lookup by name; ownership stays with frame and dialogs. Menus are
        // absent because a wxMenu is not a window.
        std::map<std::string, wxWindow*> parents = {{"mainFrame", frame.get()}};
        for (const DescribedObject& object : topLevelObjects()) {
            // The std::string makes this a comparison of contents; two plain char pointers would
            // be compared by address.
            if (object.xrcClass != std::string("wxDialog"))
                continue;
            std::unique_ptr<wxDialog> dialog(resources.LoadDialog(frame.get(), object.name));
            ASSERT_TRUE(dialog) << object.name;
            EXPECT_EQ(dialog->GetName(), object.name);
            // Taken before the move on the next line, after which dialog.get() would be null.
            parents[object.name] = dialog.get();
            dialogs[object.name] = std::move(dialog);
        }
        for (const auto& [parent, children] : childObjects()) {
            for (const DescribedObject& child : children) {
                // XRCID turns the name into the numeric id the loaded window carries, and
                // FindWindow searches nested panels too, so a control on a notebook page is found
                // from its dialog.
                wxWindow* window = parents.at(parent)->FindWindow(XRCID(child.name.c_str()));
                EXPECT_TRUE(window != nullptr && child.isExpectedClass(window)) << parent << "/" << child.name;
            }
        }
        for (const char* menuName : {"RootMenu", "ServerMenu", "DeviceMenu"}) {
            // A loaded menu that is attached to no window has no other owner, so the unique_ptr
            // deletes it.
            std::unique_ptr<wxMenu> menu(resources.LoadMenu(menuName));
            EXPECT_TRUE(menu) << menuName;
        }
        // Children first, then the frame, for the reason given at its declaration. The description
        // is unloaded after that, so the next language's objects come only from its own file.
        dialogs.clear();
        frame.reset();
        resources.Unload("memory:" + file);
        wxMemoryFSHandler::RemoveFile(file);
    }
}

// Turns each loaded menu into a list of strings in the notation of the expected table and compares
// the lists whole, so a missing, extra, moved or wrongly checkable item fails.
TEST_F(Description, MenusHoldTheirItemsInOrderWithTheirKinds)
{
    setLanguage("EN-US");
    // The translated string is a temporary that ends with this statement; wxCharBuffer keeps its
    // own copy of the bytes.
    const wxCharBuffer bytes = translateText(getEmbeddedResource("UserInterface.xrc")).utf8_str();
    wxMemoryFSHandler::AddFile("menus.xrc", bytes.data(), bytes.length());
    ASSERT_TRUE(resources.Load("memory:menus.xrc"));

    // "-" a separator; "+" in front of a name: checkable.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"RootMenu",
         {"+autoFindMenuItem", "manualHubsMenuItem", "installUninstallServiceMenuItem", "-",
          "+autoShareAllMenuItem", "+autoMinimizeMenuItem", "+alwaysOnTopMenuItem", "systemMessagesMenuItem", "-",
          "settingsMenuItem", "aboutMenuItem", "-", "exitMenuItem"}},
        {"ServerMenu",
         {"+autoShareServerMenuItem", "shareServerMenuItem", "-", "reverseClientsMenuItem", "-",
          "serverPropertiesMenuItem"}},
        {"DeviceMenu",
         {"shareMenuItem", "-", "+autoShareDeviceMenuItem", "+autoSharePortMenuItem",
          "+autoShareDevicePortMenuItem", "-", "ignoreDeviceMenuItem", "deviceCustomEventHandlerMenuItem",
          "hotKeysMenuItem", "-", "devicePropertiesMenuItem"}},
    };
    for (const auto& [name, items] : expected) {
        std::unique_ptr<wxMenu> menu(resources.LoadMenu(name));
        ASSERT_TRUE(menu) << name;
        std::vector<std::string> seen;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            // Separators are settled first, as they have no name to look up.
            if (item->IsSeparator()) {
                seen.push_back("-");
                continue;
            }
            std::string entry = item->IsCheckable() ? "+" : "";
            // A loaded item carries only a numeric id, so its name is recovered by trying the
            // expected names. A checkable item with the id of autoFindMenuItem becomes
            // "+autoFindMenuItem"; an item that matches nothing stays "" or "+" and so fails the
            // comparison.
            for (const std::string& candidate : items) {
                // The "+" is notation of the table, not part of the resource name, and must go
                // before the id is looked up.
                const std::string bare = candidate[0] == '+' ? candidate.substr(1) : candidate;
                if (candidate != "-" && XRCID(bare.c_str()) == item->GetId())
                    entry += bare;
            }
            seen.push_back(entry);
        }
        EXPECT_EQ(seen, items) << name;
    }
    // Both property items read "Properties"; the service item waits for its label.
    std::unique_ptr<wxMenu> root(resources.LoadMenu("RootMenu"));
    // GetItemLabelText returns the label without mnemonics and accelerator, so the comparison sees
    // only the wording.
    EXPECT_EQ(root->FindItem(XRCID("installUninstallServiceMenuItem"))->GetItemLabelText(),
              "INSTALLUNINSTALLSERVICEMENUITEM");
    resources.Unload("memory:menus.xrc");
    // The memory file system is shared and refuses a second file of the same name, so a repeated
    // run in this process needs the name free again.
    wxMemoryFSHandler::RemoveFile("menus.xrc");
}
