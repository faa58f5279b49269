/*
 * Gives tests repeatable bytes, whole-file reading and writing, and an XML check, each as a
 * function without shared state.
 */
#include "tests/support/TestData.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include <fstream>
#include <random>
#include <sstream>

std::vector<uint8_t> randomBytes(size_t size, unsigned seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every
    // platform.
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

bool isWellFormedXml(const std::string& document)
{
    // Silences the parser's error messages until the function returns.
    wxLogNull quiet;
    wxMemoryInputStream in(document.data(), document.size());
    wxXmlDocument parsed;
    return parsed.Load(in);
}
