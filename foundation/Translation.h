#pragma once
// The files compiled into the program and the translation of user-visible
// texts through the embedded string table (language.txt).
#include <wx/string.h>

// The embedded file of exactly that name (case-sensitive): the text files
// decoded from UTF-8, images byte per character (ISO-8859-1). Any other name
// gives an empty text.
wxString getEmbeddedResource(const wxString& name);

// Makes code ("EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR")
// the current language. Until it is called the first section (EN-US) is used.
void setLanguage(const wxString& code);
wxString currentLanguage();

// The key's text in the current language, with each backslash-n pair turned
// into a line feed; the key itself when the language or the key is unknown.
wxString translate(const wxString& key);

// The text with every key of the current language replaced by its text.
// Only whole keys are replaced (a key inside a longer word is left alone),
// and the replacements are XML-escaped: the text is a dialog description.
wxString translateText(const wxString& text);
