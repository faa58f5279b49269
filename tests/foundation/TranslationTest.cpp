/*
 * Tests the embedded resources and the string table behind the program's translated texts.
 * readTable splits language.txt into one Section per language, and the resource tests compare
 * those sections with kLanguages and kKeys by position, so both arrays also state the order
 * expected of the table. The lookup tests call setLanguage and then translate or translateText,
 * which depend on one shared current language; LanguageGuard resets it after each of them. The
 * last test sends the whole dialog description down the same path and parses the outcome as XML.
 */
#include "foundation/Translation.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <regex>
#include <set>

namespace {

// Every key the program may ask for, in the order of the string table.
const char* const kKeys[] = {
    "AUTO_FIND_HUBS_MENU_ITEM",
    "SPECIFY_HUBS_MENU_ITEM",
    "AUTOUSE_ALL_DEVICES_MENU_ITEM",
    "START_MINIMIZED_MENU_ITEM",
    "ALWAYS_ON_TOP_MENU_ITEM",
    "SYSTEM_MESSAGES_MENU_ITEM",
    "INSTALL_SERVICE_TEXT",
    "UNINSTALL_SERVICE_TEXT",
    "DEBUG_MODE_MENU_ITEM",
    "SETTINGS_MENU_ITEM",
    "ABOUT_MENU_ITEM",
    "EXIT_MENU_ITEM",
    "SETTINGS_DIALOG_TITLE",
    "AUTO_USE_DEVICES_ON_HUB_MENU_ITEM",
    "USE_DEVICES_ON_HUB_MENU_ITEM",
    "RENAME_SERVER_MENU_ITEM",
    "REVERSE_CLIENTS_MENU_ITEM",
    "PROPERTIES_MENU_ITEM",
    "USE_MENU_ITEM",
    "STOP_USING_MENU_ITEM",
    "DEVICE_IN_USE_MENU_ITEM",
    "DISCONNECT_USER_MENU_ITEM",
    "AUTO_USE_DEVICE_MENU_ITEM",
    "AUTO_USE_PORT_MENU_ITEM",
    "AUTO_USE_DEVICE_PORT_MENU_ITEM",
    "RENAME_DEVICE_MENU_ITEM",
    "IGNORE_DEVICE_MENU_ITEM",
    "CUSTOM_EVENT_HANDLER_MENU_ITEM",
    "HOTKEYS_EVENT_HANDLER_MENU_ITEM",
    "ABOUT_DIALOG_TITLE",
    "ABOUT_LICENSE_LABEL",
    "CLOSE_BUTTON_LABEL",
    "STATISTICS_BUTTON_LABEL",
    "SPECIFY_HUBS_DIALOG_TITLE",
    "HUBS_TAB_TITLE",
    "HOTKEYS_DIALOG_TITLE",
    "ADD_BUTTON_LABEL",
    "REMOVE_BUTTON_LABEL",
    "SPECIFY_HUBS_ADVANCED_TAB_LABEL",
    "SPECIFY_HUBS_ENABLE_REVERSE_LABEL",
    "SPECIFY_HUBS_ENABLE_SSL_REVERSE_LABEL",
    "SPECIFY_REVERSE_CLIENTS_DIALOG_TITLE",
    "SYSTEM_MESSAGES_DIALOG_TITLE",
    "CLEAR_SYSTEM_MESSAGES_BUTTON_LABEL",
    "COPY_TO_CLIPBOARD_BUTTON_LABEL",
    "OK_BUTTON_LABEL",
    "CANCEL_BUTTON_LABEL",
    "SAVE_PASSWORD_LABEL",
    "DEVICE_PROPERTIES_DIALOG_TITLE",
    "DEVICE_PROPERTIES_NAME_LABEL",
    "DEVICE_PROPERTIES_VENDOR_LABEL",
    "DEVICE_PROPERTIES_PRODUCT_LABEL",
    "DEVICE_PROPERTIES_VENDOR_ID_LABEL",
    "DEVICE_PROPERTIES_PRODUCT_ID_LABEL",
    "DEVICE_PROPERTIES_SERIAL_LABEL",
    "DEVICE_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_DIALOG_TITLE",
    "SERVER_PROPERTIES_NAME_LABEL",
    "SERVER_PROPERTIES_VERSION_LABEL",
    "SERVER_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_CONNECTED_FOR_LABEL",
    "SERVER_PROPERTIES_CONNECTION_ID_LABEL",
    "SERVER_PROPERTIES_SERIAL_NUMBER_LABEL",
    "SERVER_PROPERTIES_SERVER_NET_INT_LABEL",
    "SERVER_PROPERTIES_STATE_LABEL",
    "SERVER_PROPERTIES_FINDWELL_LABEL",
    "IGNORE_DEVICE_QUESTION",
    "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION",
    "AUTO_USE_OFF_FOR_DEVICE_PORT",
    "AUTO_USE_OFF_FOR_DEVICE",
    "AUTO_USE_OFF_FOR_PORT",
    "AUTO_USE_OFF_FOR_HUB",
    "AUTO_USE_OFF",
    "ERROR_USING_DEVICE",
    "NOT_AUTHORIZED",
    "UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
    "QUIT_WHILE_USING_MSG",
    "INSTALL_SERVICE_BUSY_USING_MSG",
    "LOG_REDIRECTED_MSG",
    "LOGFILE_OPEN_ERROR_MSG",
    "TREE_ROOT_LABEL",
    "STOP_USING_BEFORE_IGNORE_MSG",
    "CHECKING_FOR_UPDATES_MSG",
    "CLIENT_UPDATE_AVAILABLE",
    "YOU_HAVE_LATEST_CLIENT_MSG",
    "ERROR_CHECKING_FOR_UPDATE",
    "PLEASE_ENTER_NICKNAME_FOR_DEVICE",
    "NICKNAME_COMMA_ERROR",
    "RENAME_SERVER_MSG",
    "YOU_ARE_USING_THIS_DEVICE",
    "DEVICE_INUSE_ELSEWHERE",
    "NO_ONE_IS_USING_THIS_DEVICE",
    "ENTER_PASSWORD",
    "CONNECTING_HUB",
    "FAILED_TO_OPEN_CLIPBOARD",
    "GET_HUB_TO_ADD",
    "PLEASE_SELECT_BEFORE_DELETE",
    "GET_SSL_PASSWORD",
    "SHOW_MENU_ITEM",
    "HOTKEY_TO_USE",
    "HOTKEY_TO_STOP_USING",
    "BROWSE_FOR_FILE",
    "AUTOFIND_BONJOUR_INSTALL_QUESTION",
    "SERVICE_INSTALL_SUCCESS",
    "SUCCESS_REMOVE_SERVICE",
    "RENAME_LINK",
    "LATENCY_LINK",
    "ENABLE_LINK",
    "DISABLE_LINK",
    "LATENCY_GRAPH_TITLE",
    "LATENCY_NOW",
    "LATENCY_NSEC_AGO",
    "SECS_LABEL",
    "SAVE_BUTTON_LABEL",
    "RESTORE_DEFAULT_SETTINGS",
    "FINDWELL_IS_DISABLED",
    "FINDWELL_UNAVAILABLE_FROM_SERVER",
    "CLIENT_CERTIFICATE_FILE",
    "CERTIFICATE_AUTHORITY_FILE",
    "AUTOUSE_TAB_HEADING",
    "QUALIFY_AUTOUSE_BY_SERVER_NAME",
    "QUALIFY_AUTOUSE_BY_NETWORK_INTERFACE",
    "AUTOUSE_DELAY",
    "AUTOUSE_RETRY_DELAY",
    "PING_TAB_HEADING",
    "SERVER_PING_PERIOD",
    "SERVER_PING_TIMEOUT",
    "TRANSPORT_TAB_HEADING",
    "COMPRESSION_THRESHOLD",
    "BYTES_LABEL",
    "LOOKUP_TAB_HEADING",
    "LOOK_FOR_SERVERS_EVERY",
    "LISTEN_FOR_SERVERS_FOR",
    "WAIT_FOR_RESOLUTION_FOR",
    "DEFAULTS_TAB_HEADING",
    "OR_AN_FINDWELL_ADDRESS",
    "AUTOFIND_UNAVAILABLE_MESSAGE",
    "PLEASE_WAIT_SEARCHING_HUBS",
    "HOTKEYS_NONE",
    "ASK_FOR_REVERSE_CLIENT",
    "SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG",
    "IGNORE_ALL_BUTTON_LABEL",
    "IGNORE_JUST_THIS_BUTTON_LABEL",
    "IN_USE_BY_AT",
    "IN_USE_BY_YOU",
    "IN_USE_ELSEWHERE",
    "LANGUAGE_TAB_HEADING",
    "LANGUAGE_SIZER_HEADING",
    "CLEAR_SETTINGS_TO_DEFAULTS_QUESTION",
    "SAVE_SETTINGS_RESTART_QUESTION",
    "IGNORED_DEVICES_LABEL",
    "MANAGE_IGNORED_DEVICES_LINK_LABEL",
    "MANAGE_IGNORES_DIALOG_TITLE",
    "MANAGE_IGNORES_COLUMN_HEADINGS",
    "UNIGNORE_BUTTON_LABEL",
    "KICK_DEVICE_USER_QUESTION",
    "USERNAME_LABEL",
    "PASSWORD_LABEL",
    "INSUFFICIENT_PERMISSIONS_MSG",
    "SSL_PORT_LABEL",
    "YES_BUTTON_LABEL",
    "NO_BUTTON_LABEL",
    "YES_NEVER_PROMPT_BUTTON_LABEL",
    "LOG_TO_FILE_LABEL",
    "LOGGING_DATA_TO",
    "IMAGE_FORMAT_LABEL",
};

// In the order of the table's sections: section s must carry the code kLanguages[s]. A new
// language goes in at the same position in both, and the section count asserted below changes with
// it.
const char* const kLanguages[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

// One language's part of the table. The entries are a vector of pairs and not a map, so that a key
// out of order or present twice stays visible to the comparison with kKeys.
struct Section {
    std::string code;
    std::vector<std::pair<std::string, std::string>> entries;
};

// Reads the table as the format says: a code line, key lines, an empty line.
std::vector<Section> readTable(const std::string& table, std::string& problem)
{
    std::vector<Section> sections;
    size_t start = 0;
    // True at the start and after each empty line: the next line is then taken as a language code,
    // whatever it holds.
    bool expectCode = true;
    while (start < table.size()) {
        const size_t end = table.find('\n', start);
        // Each line must end in a line feed, the last one too. So start is one past a line feed
        // after every round and equals table.size() when the table is used up.
        if (end == std::string::npos) {
            problem = "the last line has no line feed";
            return sections;
        }
        const std::string line = table.substr(start, end - start);
        start = end + 1;
        if (expectCode) {
            // The code is not checked here. Two empty lines in a row make a section with an empty
            // code, which then fails the comparison with kLanguages.
            sections.push_back(Section{line, {}});
            expectCode = false;
            continue;
        }
        if (line.empty()) {
            expectCode = true;
            continue;
        }
        // Key, one or more tabs, an equals sign, then the value. "KEY\t\t=Use" gives "KEY" and
        // "Use"; "KEY\t= Use" is refused for the blank after the equals sign. An empty value is
        // accepted here, so that the test can report it with its language and key.
        static const std::regex keyLine(R"(([A-Z0-9_]+)\t+=([^ \r].*|))");
        std::smatch m;
        if (!std::regex_match(line, m, keyLine)) {
            problem = "malformed line: " + line;
            return sections;
        }
        // back() has a section to return: expectCode starts as true, so the first line has pushed
        // one before a key line can get this far.
        sections.back().entries.emplace_back(m[1], m[2]);
    }
    // Still waiting for a code means that the table ended in an empty line or held nothing at all.
    // The empty line stands between sections and does not close the last one.
    if (expectCode)
        problem = "the last section is followed by an empty line";
    return sections;
}

// Lists the printf-style conversions of a text in their order, so that two texts can be compared
// by number, type and sequence. "The log file %s cannot be opened (%s)" gives "%s", "%s". A
// doubled percent sign counts as an entry too, and since a blank is a valid flag, "5 % of" gives
// "% o".
std::vector<std::string> placeholders(const std::string& text)
{
    static const std::regex placeholder(R"(%[-+ #0]*\d*(\.\d+)?(hh|h|ll|l|z)?[diouxXsfcp%])");
    std::vector<std::string> result;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it)
        result.push_back(it->str());
    return result;
}

// For tests that switch the language. The choice outlives a test, so TearDown sets the empty code
// again, even after a failed ASSERT has left the test body early.
class LanguageGuard : public ::testing::Test {
protected:
    void TearDown() override { setLanguage(""); }
};

// Each file must come back non-empty; the SVG icons must also declare a size of 96 by 96 pixels,
// hold plain ASCII and parse as XML.
TEST(Resources, EveryFileIsServedByItsExactName)
{
    const char* const names[] = {
        "UserInterface.xrc", "language.txt", "license.txt", "usb.png", "usb_vert1.png", "usb_vert2.png",
        "usb_vert3.png", "bullet_red.svg", "bullet_orange.svg", "bullet_green.svg", "lock_yellow.svg",
        "star.svg", "webcam.svg", "iphone.svg", "mass_storage.svg", "printer.svg", "bluetooth.svg",
        "keyboard.svg", "mouse.svg", "connect.svg", "audio.svg", "monitor_link.svg", "smartcard.svg",
        "sign-error-icon.svg", "sign-warning-icon.svg", "sign-info-icon.svg", "serial.svg", "wheel.svg",
        "ilok.svg"};
    for (const char* name : names) {
        const wxString text = getEmbeddedResource(name);
        EXPECT_FALSE(text.empty()) << name;
        const std::string n(name);
        // The length is tested first: for a name shorter than four characters n.size() - 4 would
        // wrap around and substr would throw.
        if (n.size() > 4 && n.substr(n.size() - 4) == ".svg") {
            // Latin-1 maps each character up to 0xFF to the byte of the same value, so the checks
            // below work on bytes.
            const std::string bytes(text.mb_str(wxConvISO8859_1));
            EXPECT_NE(bytes.find("width=\"96px\""), std::string::npos) << name;
            EXPECT_NE(bytes.find("height=\"96px\""), std::string::npos) << name;
            // unsigned char matters: where plain char is signed, a byte such as 0xC3 would be
            // negative and pass as less than 0x80.
            for (unsigned char c : bytes)
                ASSERT_LT(c, 0x80) << name << " is not plain ASCII";
            tinyxml2::XMLDocument svg;
            EXPECT_EQ(svg.Parse(bytes.c_str(), bytes.size()), tinyxml2::XML_SUCCESS) << name;
        }
    }
    // Near misses must find nothing: the name is compared with its case, and a trailing blank is
    // not trimmed away.
    EXPECT_TRUE(getEmbeddedResource("USB.PNG").empty());
    EXPECT_TRUE(getEmbeddedResource("").empty());
    EXPECT_TRUE(getEmbeddedResource("usb.png ").empty());
}

// Binary files come through the same text call as the others. Converting the text back through
// Latin-1 must give the PNG again, zero bytes included.
TEST(Resources, ImagesComeBackBytePerCharacter)
{
    for (const char* name : {"usb.png", "usb_vert1.png", "usb_vert2.png", "usb_vert3.png"}) {
        const wxString text = getEmbeddedResource(name);
        const wxScopedCharBuffer bytes = text.mb_str(wxConvISO8859_1);
        // A character lost or cut off in the conversion would show as a difference in length.
        ASSERT_EQ(bytes.length(), text.length()) << name;
        // The reads below go as far as byte 23: 8 bytes of signature, 4 of chunk length, 4 of
        // chunk type, then 4 each of width and height. ASSERT ends the test before they could
        // leave a shorter buffer.
        ASSERT_GT(bytes.length(), 24u);
        EXPECT_EQ(std::string(bytes.data(), 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
        // IHDR width and height, big-endian.
        const unsigned char* header = reinterpret_cast<const unsigned char*>(bytes.data()) + 16;
        // 128 is stored as 00 00 00 80, so only the last of the four bytes adds to the sum.
        EXPECT_EQ((header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3], 128) << name;
        EXPECT_EQ((header[4] << 24) | (header[5] << 16) | (header[6] << 8) | header[7], 128) << name;
    }
}

TEST(Resources, EverySectionHoldsEveryKeyInOrderWithTheSamePlaceholders)
{
    const std::string table(getEmbeddedResource("language.txt").utf8_str());
    // With CRLF line ends the separating line would be "\r" and not empty, and each code would end
    // in "\r". Checked first, so that the cause is reported and not a malformed line further on.
    ASSERT_EQ(table.find('\r'), std::string::npos);
    std::string problem;
    const std::vector<Section> sections = readTable(table, problem);
    // On a fault readTable returns the sections read so far, so they are worth comparing only once
    // problem is known to be empty.
    ASSERT_EQ(problem, "");
    ASSERT_EQ(sections.size(), 7u);

    const std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
    for (size_t s = 0; s < sections.size(); ++s) {
        const Section& section = sections[s];
        EXPECT_EQ(section.code, kLanguages[s]);
        // Equal sizes keep entries[i] in range below. Section 0 passes this in the first round,
        // which also covers the use of sections[0] in the later ones.
        ASSERT_EQ(section.entries.size(), keys.size()) << section.code;
        for (size_t i = 0; i < keys.size(); ++i) {
            // One misplaced key usually shifts those after it, so the first mismatch ends the
            // test.
            ASSERT_EQ(section.entries[i].first, keys[i]) << section.code;
            EXPECT_FALSE(section.entries[i].second.empty()) << section.code << " " << keys[i];
            // The first section, EN-US, is the reference. Where it has two %s, each language needs
            // two %s; a text with %d before %s fails against one with %s before %d. A numbered
            // form such as "%1$s" is not recognised and counts as absent.
            EXPECT_EQ(placeholders(section.entries[i].second), placeholders(sections[0].entries[i].second))
                << section.code << " " << keys[i];
        }
    }
}

// A key that is not found, or a language that is not in the table, gives the key itself back; the
// empty language code gives the English text.
TEST_F(LanguageGuard, TranslateLooksUpWholeKeysInTheCurrentSection)
{
    struct Case {
        const char* language;
        const char* key;
        const char* expected; // null: compare with the key itself
    };
    // "PASSWORD" is only a piece of longer keys, so a plain text search would wrongly find it. The
    // last row expects real line feeds, which an entry cannot hold as such because it is a single
    // line of the table.
    const Case cases[] = {
        {"EN-US", "LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
        {"", "LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
        {"EN-US", "GET_SSL_PASSWORD", "Enter the SSL certificate password:"},
        {"EN-US", "PLEASE_WAIT_SEARCHING_HUBS", "(Please wait, searching for hubs...)"},
        {"XX-XX", "LOGFILE_OPEN_ERROR_MSG", nullptr},
        {"EN-US", "NO_SUCH_KEY", nullptr},
        {"EN-US", "PASSWORD", nullptr},
        {"EN-US", "", nullptr},
        {"EN-US", "QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
    };
    for (const Case& c : cases) {
        setLanguage(c.language);
        EXPECT_EQ(translate(c.key), wxString::FromUTF8(c.expected != nullptr ? c.expected : c.key))
            << c.language << " " << c.key;
    }

    setLanguage("EN-US");
    // PASSWORD_LABEL is the tail of SAVE_PASSWORD_LABEL, which stands earlier in the table. A
    // search that ignored where a key begins would stop there and give the same text for both.
    EXPECT_NE(translate("PASSWORD_LABEL"), translate("SAVE_PASSWORD_LABEL"));
    EXPECT_NE(translate("MANAGE_IGNORES_COLUMN_HEADINGS").Find("\\t"), wxNOT_FOUND)
        << "backslash-t stays for its user to split on";
    // As a failed lookup returns the key, any other result shows that the language has a text for
    // it.
    for (const char* language : kLanguages) {
        setLanguage(language);
        for (const char* key : kKeys)
            EXPECT_NE(translate(key), key) << language << " " << key;
    }
}

TEST_F(LanguageGuard, TranslateTextReplacesWholeKeysOnlyAndEscapesForXml)
{
    setLanguage("EN-US");
    // In each pair the first key is the tail of the second. Replacing it inside the longer one
    // would leave, for instance, "UN" in front of the translated INSTALL_SERVICE_TEXT.
    const wxString pairs[][2] = {
        {"INSTALL_SERVICE_TEXT", "UNINSTALL_SERVICE_TEXT"},
        {"USE_MENU_ITEM", "DEVICE_IN_USE_MENU_ITEM"},
        {"IGNORE_DEVICE_QUESTION", "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION"},
        {"PASSWORD_LABEL", "SAVE_PASSWORD_LABEL"},
        {"USE_DEVICES_ON_HUB_MENU_ITEM", "AUTO_USE_DEVICES_ON_HUB_MENU_ITEM"},
    };
    // Builds the expected form of a translation independently of translateText. The text is taken
    // by value because Trim and Replace change it in place.
    auto escaped = [](wxString text) {
        text.Trim(true).Trim(false);
        // The ampersand goes first. Done last, it would also hit the entities just written and
        // turn "&lt;" into "&amp;lt;".
        text.Replace("&", "&amp;");
        text.Replace("<", "&lt;");
        text.Replace(">", "&gt;");
        text.Replace("\"", "&quot;");
        text.Replace("'", "&apos;");
        // Line feeds go back to a backslash and an n, the way XRC writes them in its texts.
        text.Replace("\n", "\\n");
        return text;
    };
    for (const auto& pair : pairs) {
        const wxString text = "<a>" + pair[0] + "</a><b>" + pair[1] + "</b>";
        EXPECT_EQ(translateText(text), "<a>" + escaped(translate(pair[0])) + "</a><b>" + escaped(translate(pair[1])) + "</b>")
            << pair[0];
    }
    // A letter directly before or after a key, lower case included, makes it another word that
    // must stay as it is.
    EXPECT_EQ(translateText("no keys here, not even PASSWORD_LABELS or xPASSWORD_LABEL"),
              "no keys here, not even PASSWORD_LABELS or xPASSWORD_LABEL");
    EXPECT_EQ(translateText(""), "");
}

TEST_F(LanguageGuard, TheDialogDescriptionTranslatesToWellFormedXmlInEveryLanguage)
{
    const wxString description = getEmbeddedResource("UserInterface.xrc");
    ASSERT_FALSE(description.empty());
    const std::set<std::string> keys(std::begin(kKeys), std::end(kKeys));
    for (const char* language : kLanguages) {
        setLanguage(language);
        const std::string text(translateText(description).utf8_str());
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS) << language;
        // Finds runs of four or more capitals, digits and underscores that begin with a letter.
        // Other words in capitals may remain in the text; only a run equal to a key counts as left
        // untranslated.
        static const std::regex word(R"([A-Z][A-Z0-9_]{3,})");
        for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
            EXPECT_EQ(keys.count(it->str()), 0u) << language << " leaves " << it->str();
    }
}

} // namespace
