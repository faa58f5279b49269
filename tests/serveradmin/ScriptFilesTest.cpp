// What the script shows the user (message boxes, questions, prompts, file
// choosers, a pop-up menu) and what it may do with the user's files.
#include "tests/serveradmin/AdminFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestData.h"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/uiaction.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool exists(const std::string& path)
{
    // F_OK asks only whether the path resolves, not whether it can be read; a symbolic link
    // without a target counts as absent.
    return ::access(path.c_str(), F_OK) == 0;
}

// Types into a text prompt as a user would and presses one of its buttons.
void answerPrompt(wxDialog* dialog, const wxString& typed, int button)
{
    // Only direct children are visited, so a text field nested in a panel would keep its old
    // value.
    for (wxWindow* child : dialog->GetChildren()) {
        if (auto* text = dynamic_cast<wxTextCtrl*>(child))
            text->ChangeValue(typed);
    }
    // The event is built by hand and handled before ProcessWindowEvent returns, so the dialog's
    // own button handler takes over the text. The text must therefore be in place first.
    wxCommandEvent press(wxEVT_BUTTON, button);
    press.SetEventObject(dialog);
    dialog->ProcessWindowEvent(press);
}

// One call of the chooser, with the arguments in the order in which the controller passes them.
struct SeenChooser {
    wxWindow* parent;
    wxString message;
    wxString defaultFile;
    wxString wildcard;
    long style;
    wxString name;
};

// Puts the test's chooser in place for as long as it lives: it records what
// it was shown and gives the next of its answers.
class ChooserStandIn {
public:
    // The parameter hides the member of the same name, so the lambda has to write this->answers;
    // the parameter itself is moved from and gone by the time a chooser opens.
    explicit ChooserStandIn(std::vector<std::string> answers) : answers(std::move(answers))
    {
        // The lambda keeps a pointer to this object, so the object must stay where it is until the
        // destructor has put the former chooser back.
        previous = ServerAdminController::replaceFileChooser(
            [this](wxWindow* parent, const wxString& message, const wxString& defaultFile, const wxString& wildcard,
                   long style, const wxString& name) {
                seen.push_back({parent, message, defaultFile, wildcard, style, name});
                // The call is recorded first, so the count of calls gives the index of the answer:
                // the first call makes the size 1 and takes answer 0. Once the answers run out,
                // the empty string is returned, which is how a cancelled chooser looks.
                const size_t next = seen.size() - 1;
                return next < this->answers.size() ? wxString::FromUTF8(this->answers[next]) : wxString();
            });
    }
    ~ChooserStandIn() { ServerAdminController::replaceFileChooser(previous); }

    std::vector<SeenChooser> seen;

private:
    std::vector<std::string> answers;
    ServerAdminController::FileChooser previous;
};

// Answers the next question about a file and records what it asked.
ModalDriver::Step answerQuestion(int id, std::vector<wxString>* asked)
{
    // The step runs later, while the script waits, so the vector behind the pointer must outlive
    // the script's run.
    return [id, asked](wxDialog* dialog) {
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        // A wrong class is recorded without leaving the step, so that the dialog is still closed
        // below; left open, its modal loop would go on and the test would hang.
        EXPECT_NE(box, nullptr);
        if (box != nullptr) {
            asked->push_back(box->GetMessage());
            EXPECT_EQ(box->GetTitle(), "Halvorn");
            // Masking keeps the check to these flags, whatever others the box carries. The default
            // button is No, so a stray Enter does not grant access.
            EXPECT_EQ(box->GetMessageDialogStyle() & (wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION),
                      wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
        }
        closeModalDialog(dialog, id);
    };
}

} // namespace

class ScriptDialogs : public AdminFixture {};

TEST_F(ScriptDialogs, MessagesAreQueuedQuestionsAndPromptsAsked)
{
    std::vector<SeenMessageBox> questions;
    expectPasswordPrompt(kPassword);
    // The answers are queued in the order of the two YesNoMsgBox calls: yes gives "yes true", no
    // gives "no false".
    for (int answer : {wxID_YES, wxID_NO}) {
        driver.expect("", [answer, &questions](wxDialog* dialog) {
            auto* box = dynamic_cast<wxMessageDialog*>(dialog);
            ASSERT_NE(box, nullptr);
            questions.push_back({box->GetMessage(), box->GetTitle(), box->GetMessageDialogStyle()});
            closeModalDialog(dialog, answer);
        });
    }
    wxWindow* promptParent = nullptr;
    // The prompt steps are queued inside this step because the prompts only open during the click
    // below. One click runs buttonClicked once, which asks twice, so both steps must be waiting
    // before it.
    driver.expect("mainDialog", [&](wxDialog* dialog) {
        // Prompts come from callbacks, over the dialog shown by then.
        driver.expect("", [&](wxDialog* prompt) {
            ASSERT_NE(dynamic_cast<wxTextEntryDialog*>(prompt), nullptr);
            EXPECT_EQ(prompt->GetTitle(), "Halvorn");
            EXPECT_EQ(dynamic_cast<wxTextEntryDialog*>(prompt)->GetValue(), "old name");
            promptParent = prompt->GetParent();
            answerPrompt(prompt, "new name", wxID_OK);
        });
        // The typed text must be lost on cancel: the script gets the default it passed, "kept",
        // and neither this text nor an empty string.
        driver.expect("", [](wxDialog* prompt) { answerPrompt(prompt, "typed, then cancelled", wxID_CANCEL); });
        click(dialog, "applyButton");
        EXPECT_EQ(promptParent, dialog) << "the prompt stands over the administration dialog";
        closeDialog(dialog);
    });
    // The top level of the script runs before the main dialog's step, so the two questions are
    // answered before the button is clicked.
    construct(enciphered(kPassword, adminDescription(R"(
        ErrorMsgBox("disk full %s");
        InfoMsgBox("saved");
        Log("boxes queued");
        Log("yes " + to_string(YesNoMsgBox("Restart the hub?")));
        Log("no " + to_string(YesNoMsgBox("Really?")));
        def buttonClicked(name) {
            Log("typed " + GetTextInput("Name of the hub", "old name"));
            Log("cancelled " + GetTextInput("Again", "kept"));
        }
    )")));
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"boxes queued", "yes true", "no false", "typed new name",
                                                         "cancelled kept"}));
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].message, "Restart the hub?");
    EXPECT_EQ(questions[0].caption, "Halvorn");
    EXPECT_EQ(questions[0].style & ~wxCENTRE, 1034);

    // ErrorMsgBox and InfoMsgBox only post events and let the script go on. The events have to be
    // dispatched before their payloads can be read.
    pumpGui();
    const auto boxes = events.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 2u);
    // The percent sign comes through unchanged, so the script's text is not taken for a format
    // string.
    EXPECT_EQ(boxes[0].message, "disk full %s");
    EXPECT_EQ(boxes[0].style, 516);
    EXPECT_EQ(boxes[1].message, "saved");
    EXPECT_EQ(boxes[1].style, 2052);
}

TEST_F(ScriptDialogs, FileChoosersAndWhatTheyAreGiven)
{
    ChooserStandIn chooser({"/tmp/saved here.txt", "/tmp/firmware.bin", ""});
    runTopLevel(R"(
        Log("save " + SelectFileForSave("config.txt", "Text files (*.txt)|*.txt"));
        Log("open " + SelectFileForOpen("*.bin"));
        Log("cancelled [" + SelectFileForOpen("*") + "]");
    )");
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"save /tmp/saved here.txt", "open /tmp/firmware.bin",
                                                         "cancelled []"}));
    ASSERT_EQ(chooser.seen.size(), 3u);
    // At the top level the administration dialog is not up yet, so the chooser stands over the
    // main frame.
    EXPECT_EQ(chooser.seen[0].parent, frame);
    EXPECT_EQ(chooser.seen[0].message, "Save File");
    EXPECT_EQ(chooser.seen[0].defaultFile, "config.txt");
    EXPECT_EQ(chooser.seen[0].wildcard, "Text files (*.txt)|*.txt");
    EXPECT_EQ(chooser.seen[0].style, 6);
    EXPECT_EQ(chooser.seen[0].name, "filedlg");
    EXPECT_EQ(chooser.seen[1].message, "Select File");
    // SelectFileForOpen takes only a wildcard, so there is no file name to suggest.
    EXPECT_EQ(chooser.seen[1].defaultFile, "");
    EXPECT_EQ(chooser.seen[1].wildcard, "*.bin");
    EXPECT_EQ(chooser.seen[1].style, 17);
    EXPECT_EQ(chooser.seen[1].name, "filedlg");
}

TEST_F(ScriptDialogs, ChosenFilesAreUsedWithoutAsking)
{
    TempDir dir;
    const std::string opened = dir.file("input.bin");
    const std::string saved = dir.file("output.bin");
    // The length is given because the first byte is zero; without it the string would end there
    // and be empty.
    writeFile(opened, std::string("\x00\xff", 2));
    ChooserStandIn chooser({opened, saved});
    std::vector<wxString> asked;
    expectPasswordPrompt(kPassword);
    // Only one question is expected, for the last line of the script: the open chooser gives
    // reading alone, while the save chooser covers appending, reading and deleting.
    driver.expect("", answerQuestion(wxID_NO, &asked));
    driver.expect("mainDialog", closeDialog);
    construct(enciphered(kPassword, adminDescription(R"(
        var opened = SelectFileForOpen("*");
        Log("size " + to_string(GetFileSize(opened)));
        Log("data " + GetFileData(opened));
        var saved = SelectFileForSave("output.bin", "*");
        Log("append " + to_string(AppendFile(saved, "41620a")));
        Log("upper case " + to_string(AppendFile(saved, "4A")));
        Log("odd length " + to_string(AppendFile(saved, "434")));
        Log("not hex " + to_string(AppendFile(saved, "4g")));
        Log("data of saved " + GetFileData(saved));
        Log("delete " + to_string(DeleteFile(saved)));
        Log("delete again " + to_string(DeleteFile(saved)));
        Log("write to the opened one " + to_string(AppendFile(opened, "41")));
    )")));
    // Two hex digits make one byte, and a digit left over at the end is dropped, so "434" adds
    // only 0x43 and still reports true. "4g" is refused as a whole. Deleting a file that is
    // already gone also counts as success.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{
                                   "size 2",
                                   "data \\\\x00\\\\xff",
                                   "append true",
                                   "upper case true",
                                   "odd length true",
                                   "not hex false",
                                   "data of saved \\\\x41\\\\x62\\\\x0a\\\\x4a\\\\x43",
                                   "delete true",
                                   "delete again true",
                                   "write to the opened one false",
                               }));
    EXPECT_FALSE(exists(saved));
    EXPECT_EQ(readFile(opened), std::string("\x00\xff", 2)) << "chosen for reading only: writing needs a yes";
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("write to"), wxNOT_FOUND);
    const auto notHex = log.containing("AppendFile(" + saved + ") wrote nothing: the hex text is not valid");
    ASSERT_EQ(notHex.size(), 1u);
    EXPECT_EQ(notHex[0].level, wxLOG_Error);
}

TEST_F(ScriptDialogs, OtherFilesAreAskedForOncePerPathAndAccess)
{
    TempDir dir;
    const std::string secret = dir.file("id_rsa");
    const std::string profile = dir.file("profile");
    writeFile(secret, "private key");
    writeFile(profile, "");
    std::vector<wxString> asked;
    expectPasswordPrompt(kPassword);
    driver.expect("", answerQuestion(wxID_NO, &asked));  // read the key
    driver.expect("", answerQuestion(wxID_YES, &asked)); // write to the profile
    driver.expect("", answerQuestion(wxID_NO, &asked));  // delete the key
    driver.expect("mainDialog", closeDialog);
    // The paths are written into the script as literals and no chooser returns them, which is why
    // each new kind of access leads to a question.
    construct(enciphered(kPassword, adminDescription("var secret = \"" + secret + "\"; var profile = \"" + profile +
                                                     "\";" + R"(
        Log("read [" + GetFileData(secret) + "]");
        Log("read again [" + GetFileData(secret) + "]");
        Log("size " + to_string(GetFileSize(secret)));
        Log("write " + to_string(AppendFile(profile, "6563686f")));
        Log("write again " + to_string(AppendFile(profile, "0a")));
        Log("delete " + to_string(DeleteFile(secret)));
    )")));
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"read []", "read again []", "size 0", "write true",
                                                         "write again true", "delete false"}));
    // Six calls need three answers. The refused read also covers the second read and GetFileSize,
    // and the granted write covers both appends. Deleting the key is asked for separately,
    // although reading it was refused.
    ASSERT_EQ(asked.size(), 3u) << "once per path and kind of access";
    EXPECT_NE(asked[0].find("Lab hub"), wxNOT_FOUND);
    EXPECT_NE(asked[0].find("wants to read"), wxNOT_FOUND);
    EXPECT_NE(asked[0].find(secret), wxNOT_FOUND);
    EXPECT_NE(asked[1].find("write to"), wxNOT_FOUND);
    EXPECT_NE(asked[2].find("delete"), wxNOT_FOUND);
    EXPECT_EQ(readFile(profile), "echo\n");
    EXPECT_TRUE(exists(secret));
    const auto refused = log.containing("GetFileData(" + secret + ") refused");
    // The answer is remembered, but each refused call still logs its own error.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].level, wxLOG_Error);
    EXPECT_EQ(refused[0].function, "GetFileData");
    EXPECT_EQ(log.count("GetFileSize(" + secret + ") refused"), 1u);
    EXPECT_EQ(log.count("DeleteFile(" + secret + ") refused"), 1u);
}

TEST_F(ScriptDialogs, FilesThatWouldHangOrLieAreRefused)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    // Opening a FIFO blocks until the other end is opened too, and nothing here does that, so a
    // plain open for reading or writing would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = dir.file("sparse");
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift because 5 << 30 does not fit in a 32-bit int. The file gets
    // a length of 5368709120 bytes without any data being written, and that length is also beyond
    // 32 bits, so a narrowed size would show in the log.
    ASSERT_EQ(::ftruncate(fd, off_t(5) << 30), 0);
    ::close(fd);
    const std::string nowhere = dir.file("no/such/folder/file");
    ChooserStandIn chooser({fifo, sparse, nowhere});
    runTopLevel(R"(
        var fifo = SelectFileForSave("fifo", "*");
        Log("fifo data [" + GetFileData(fifo) + "]");
        Log("fifo append " + to_string(AppendFile(fifo, "41")));
        var sparse = SelectFileForOpen("*");
        Log("sparse size " + to_string(GetFileSize(sparse)));
        Log("sparse data [" + GetFileData(sparse) + "]");
        var nowhere = SelectFileForSave("file", "*");
        Log("missing folder " + to_string(AppendFile(nowhere, "41")));
        Log("missing size " + to_string(GetFileSize(nowhere)));
    )");
    // The size of the sparse file is still reported although its data is refused. AppendFile
    // creates no missing folders, and a file that is not there has size 0.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"fifo data []", "fifo append false",
                                                         "sparse size 5368709120", "sparse data []",
                                                         "missing folder false", "missing size 0"}));
    EXPECT_EQ(log.count("GetFileData(" + fifo + ") gives nothing: not a regular file"), 1u);
    EXPECT_EQ(log.count("AppendFile(" + fifo + ") failed: "), 1u);
    EXPECT_EQ(log.count("GetFileData(" + sparse + ") gives nothing: its 5368709120 bytes are more than"), 1u);
    EXPECT_EQ(log.count("AppendFile(" + nowhere + ") failed: error 2 ("), 1u);
}

TEST_F(ScriptDialogs, AFileWhoseTextWouldNotFitBesideWhatTheScriptHoldsIsRefused)
{
    script::Limits limits;
    // The limit is 4,194,304 bytes and has to be in force before the script starts; the scoped
    // object keeps it for the whole test.
    limits.memoryBytes = size_t(4) << 20;
    const ScopedEngineLimits scoped(limits);
    TempDir dir;
    const std::string path = dir.file("data.bin");
    {
        // The inner block closes the stream, so all the bytes are in the file before the script
        // asks for its size.
        std::ofstream out(path, std::ios::binary);
        out << std::string(600000, 'a');
    }
    ChooserStandIn chooser({path, path});
    // 600,000 bytes are 3 MB of text: they fit alone, not beside 2 MiB held.
    runTopLevel(R"(
        var file = SelectFileForOpen("*");
        Log("alone " + to_string(GetFileData(file).size()));
        var held = "x";
        while (held.size() < 2097152) { held += held; }
        Log("beside [" + GetFileData(file) + "]");
    )");
    // Each byte becomes five characters of text, hence 3,000,000 for 600,000 bytes. Doubling "x"
    // 21 times gives 2,097,152 characters, and both together are 5,097,152, above the limit. The
    // script gets an empty string and carries on instead of being stopped by the engine.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"alone 3000000", "beside []"}));
    EXPECT_EQ(log.count("GetFileData(" + path + ") gives nothing: its 600000 bytes are more than"), 1u);
}

TEST_F(ScriptDialogs, PopupMenus)
{
    const std::string script = R"(
        Log("no such menu [" + ShowPopupMenu("noSuchMenu") + "]");
        def buttonClicked(name) { Log("chosen " + ShowPopupMenu("actionMenu")); }
    )";
    runScript(script, [](wxDialog* dialog) {
        // The simulated keys go to whichever window has the focus, so the dialog must be in front
        // before the menu opens.
        bringToFront(dialog);
        // Runs inside the menu's own loop: the second item.
        wxTheApp->CallAfter([] {
            wxUIActionSimulator keys;
            keys.Char(WXK_DOWN);
            keys.Char(WXK_DOWN);
            keys.Char(WXK_RETURN);
        });
        // The click does not return until the menu is closed, so the keys have to be scheduled
        // before it. The first Down marks the first item, the second Down the second one, and
        // Return chooses it.
        click(dialog, "applyButton");
        closeDialog(dialog);
    });
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"no such menu []", "chosen resetItem"}));
}
