/*
 * Looks up embedded files by name and translates text through the table parsed from one of them.
 * parseTable turns language.txt into sections once, on first use; after that the table is only
 * read. The mutex therefore guards just the language code, which setLanguage may change while
 * another thread translates. Both translate and translateText pick their section through
 * currentSection and hand the input back unchanged when there is none.
 */
#include "foundation/Translation.h"

#include "resources/EmbeddedFiles.h"

#include <wx/hashmap.h>
#include <wx/strconv.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// One language section of the string table, in table order.
struct Section {
    wxString code;
    // Text is everything after the first '=', untrimmed; translate returns it that way, while
    // translateText trims it.
    std::vector<std::pair<wxString, wxString>> entries; // key, text as written
    // Maps a key to its position in entries, so the two must grow together.
    std::unordered_map<wxString, size_t, wxStringHash, wxStringEqual> index;
};

wxString trimmed(wxString text)
{
    return text.Trim(true).Trim(false);
}

// A section is a line holding its code, then key lines "KEY<tabs>=text",
// up to the first line without '='.
std::vector<Section> parseTable(const wxString& table)
{
    std::vector<Section> sections;
    Section* current = nullptr;
    size_t start = 0;
    while (start < table.length()) {
        size_t end = table.find('\n', start);
        if (end == wxString::npos)
            end = table.length();
        const wxString line = table.substr(start, end - start);
        start = end + 1;

        const size_t equals = line.find('=');
        if (equals == wxString::npos) {
            const wxString code = trimmed(line);
            if (code.empty()) {
                // A blank line closes the section: key lines after it are skipped until the next
                // code line.
                current = nullptr;
            } else {
                sections.push_back(Section{code, {}, {}});
                // push_back may move the sections, so the pointer is taken again after each one.
                current = &sections.back();
            }
            continue;
        }
        if (current == nullptr)
            continue;
        const wxString key = trimmed(line.substr(0, equals));
        // The first of two equal keys wins; a line with nothing before '=' is dropped.
        if (key.empty() || current->index.count(key) != 0)
            continue;
        // The size before the append is the position the new entry gets. For "OK<tab>=a=b" the key
        // is "OK" and the text "a=b".
        current->index[key] = current->entries.size();
        current->entries.emplace_back(key, line.substr(equals + 1));
    }
    return sections;
}

const std::vector<Section>& languageTable()
{
    // Initialised once even with several threads calling, and never changed, so pointers into it
    // stay valid.
    static const std::vector<Section> sections = parseTable(getEmbeddedResource("language.txt"));
    return sections;
}

std::mutex languageMutex;
wxString languageCode;

// The current language's section; null when no section bears its code.
const Section* currentSection()
{
    // Works on a copy, so the lock is not held during the search.
    const wxString code = currentLanguage();
    const std::vector<Section>& sections = languageTable();
    if (code.empty())
        return sections.empty() ? nullptr : &sections.front();
    for (const Section& section : sections) {
        if (section.code == code)
            return &section;
    }
    return nullptr;
}

bool isKeyCharacter(wxUniChar c)
{
    // ASCII only: a key with any other character, such as '-', is found by translate but never by
    // translateText.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

wxString xmlEscaped(const wxString& text)
{
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text) {
        // One pass over the input, so the '&' of an inserted entity is not escaped again.
        switch (c.GetValue()) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

wxString getEmbeddedResource(const wxString& name)
{
    for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
        const EmbeddedFile& file = kEmbeddedFiles[i];
        if (name != file.name)
            continue;
        const char* bytes = reinterpret_cast<const char*>(file.bytes);
        if (file.encoding == EmbeddedEncoding::Utf8)
            return wxString::FromUTF8(bytes, file.size);
        // One character per byte, so no byte of an image is lost or merged in decoding.
        return wxString(bytes, wxConvISO8859_1, file.size);
    }
    return wxString();
}

void setLanguage(const wxString& code)
{
    std::lock_guard<std::mutex> lock(languageMutex);
    languageCode = code;
}

wxString currentLanguage()
{
    std::lock_guard<std::mutex> lock(languageMutex);
    return languageCode;
}

wxString translate(const wxString& key)
{
    const Section* section = currentSection();
    if (section == nullptr)
        return key;
    auto it = section->index.find(key);
    if (it == section->index.end())
        return key;
    // A copy: the replacement below must not alter the shared table.
    wxString text = section->entries[it->second].second;
    text.Replace("\\n", "\n");
    return text;
}

wxString translateText(const wxString& text)
{
    const Section* section = currentSection();
    if (section == nullptr)
        return text;

    wxString result;
    result.reserve(text.length());
    const size_t length = text.length();
    size_t i = 0;
    while (i < length) {
        if (!isKeyCharacter(text[i])) {
            result += text[i++];
            continue;
        }
        // Takes the longest run of key characters, so "OK" is not replaced inside "OK_BUTTON". Tag
        // and attribute names are looked up as well, so no key may be spelled like one.
        size_t end = i;
        while (end < length && isKeyCharacter(text[end]))
            ++end;
        const wxString word = text.substr(i, end - i);
        auto it = section->index.find(word);
        if (it != section->index.end())
            result += xmlEscaped(trimmed(section->entries[it->second].second));
        else
            result += word;
        // Goes on after the word in the source text; a replacement is not searched for further
        // keys.
        i = end;
    }
    return result;
}
