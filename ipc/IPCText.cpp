/*
 * Converts between the link's raw bytes and wxString: the decoder walks the buffer by the lengths
 * sequenceAt reports, and the encoder leaves the work to wxWidgets.
 */
#include "ipc/IPCText.h"

namespace {

// Length of the valid UTF-8 sequence at data (0 when there is none) and
// its code point.
size_t sequenceAt(const unsigned char* data, size_t size, uint32_t& codePoint)
{
    // Read before any size check, so size must be at least 1; the decoder's loop condition ensures
    // it.
    const unsigned char lead = data[0];
    size_t length = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (length > size)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((data[i] & 0xc0) != 0x80)
            return 0;
        // For C3 A9: (0x03 << 6) | 0x29 = 0xE9.
        value = (value << 6) | (data[i] & 0x3f);
    }
    // Overlong forms fail here: C0 AF gives 0x2F, below the minimum 0x80.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    codePoint = value;
    return length;
}

} // namespace

wxString decodeIPCText(const char* data, size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    wxString text;
    text.reserve(size);
    for (size_t i = 0; i < size;) {
        uint32_t codePoint = 0;
        const size_t length = sequenceAt(bytes + i, size - i, codePoint);
        if (length == 0) {
            text += wxUniChar(static_cast<unsigned>(bytes[i]));
            // Advances one byte only, so a valid sequence right after a stray byte is still
            // recognised.
            ++i;
        } else {
            text += wxUniChar(codePoint);
            i += length;
        }
    }
    return text;
}

std::string encodeIPCText(const wxString& text)
{
    // A byte decoded singly does not come back as itself: E9 returns as C3 A9.
    return text.utf8_string();
}
