// to_json and from_json. Both bound their nesting, so a deep or
// self-containing value, or a hostile text, is an error and not a crash.
#include "script/Interp.h"

#include "script/Stack.h"

#include <charconv>

namespace script {

namespace {

// The outermost value has depth 0, so depths 0 to 256 are accepted and 257 is refused, when
// writing as well as when reading.
constexpr int kMaxJsonDepth = 256;

void quote(std::string& out, const std::string& s)
{
    out += '"';
    // The bytes are taken as unsigned. As signed values, those from 0x80 up would be negative and
    // fall under the control character test; this way UTF-8 sequences pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Appends to one shared string through the whole recursion. indent is the column of the enclosing
// object; depth counts nested values, and containers pass it on increased by one.
void toJson(Interp& I, const BoxRef& v, std::string& out, int indent, int depth)
{
    if (depth > kMaxJsonDepth)
        throw EvalError("Nesting too deep: more than 256 nested values in to_json");
    checkStack();
    // Runs for each value, so a growing text is held against the memory limit while it is being
    // written.
    I.heap.reserve(out.size());
    // Shared by Maps and objects. Each key goes on its own line, two columns further in than the
    // braces, in the order of the std::map, that is sorted by key. One entry a = 1 at indent 0
    // gives an opening brace, the line "a" : 1 behind two spaces, and a closing brace in column 0.
    auto object = [&](const std::map<std::string, BoxRef>& items) {
        if (items.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& kv : items) {
            if (!first)
                out += ",\n";
            first = false;
            out.append(static_cast<size_t>(indent + 2), ' ');
            quote(out, kv.first);
            out += " : ";
            // A null reference in the map is written as null, because toJson looks into the box it
            // is given.
            toJson(I, kv.second ? kv.second : makeUndef(), out, indent + 2, depth + 1);
        }
        out += "\n";
        out.append(static_cast<size_t>(indent), ' ');
        out += "}";
    };
    switch (v->kind()) {
    case K::Undef: out += "null"; return;
    case K::Bool: out += std::get<bool>(v->v) ? "true" : "false"; return;
    case K::Str: quote(out, std::get<std::string>(v->v)); return;
    case K::Num:
    // A CharRef goes through numOf as well, so it is written as a number and not as a string.
    case K::CharRef: {
        const Num n = I.numOf(*v);
        // Signed and unsigned integers take different paths, since an unsigned 64-bit value above
        // the signed maximum would come out negative through asInt64.
        out += isFloating(n.t) ? formatFloating(n.f, 6, true)
                               : (isSignedInt(n.t) ? std::to_string(n.asInt64()) : std::to_string(n.asUInt64()));
        return;
    }
    case K::Vec: {
        const std::vector<BoxRef> items = std::get<VecData>(v->v).items;
        out += "[";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += ", ";
            // An array stays on one line and passes indent on unchanged, so an object inside it
            // lines up with the object around the array.
            toJson(I, items[i], out, indent, depth + 1);
        }
        out += "]";
        return;
    }
    case K::Map: object(std::get<MapData>(v->v).items); return;
    // Only the attributes are written and not the class name, so reading the text back gives a
    // Map.
    case K::Obj: object(std::get<std::unique_ptr<ObjData>>(v->v)->attrs.items); return;
    default: break;
    }
    // Reached by kinds that have no case above, such as a Range.
    throw EvalError("Unknown object type to convert to JSON");
}

// A recursive descent reader with one cursor, pos. Each reading method starts at the first
// character of its piece and leaves pos just behind the last one, and the methods rely on this
// when they call each other. An error leaves through fail, which does not return.
class JsonReader {
public:
    JsonReader(Interp& I, const std::string& s) : I(I), s(s) {}

    BoxRef document()
    {
        // Only blanks may follow the outermost value, so "1 2" is refused with the offset of the
        // 2.
        BoxRef v = value(0);
        blanks();
        if (pos != s.size())
            fail("unexpected text after the value");
        return v;
    }

private:
    Interp& I;
    // Held by reference: the text must outlive the reader and stay unchanged while it is read.
    const std::string& s;
    size_t pos = 0;

    // The offset is where pos stands at that moment, which can be just behind the offending
    // character, as string and hex4 move on before they test.
    [[noreturn]] void fail(const std::string& why)
    {
        I.throwRuntime("JSON parse error at offset " + std::to_string(pos) + ": " + why);
    }

    void blanks()
    {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
            ++pos;
    }

    // Moves pos only on a match, so the caller can try one word after another. What follows is not
    // looked at: "truex" matches true and leaves the x for the caller to refuse.
    bool literal(const char* word)
    {
        const size_t n = std::char_traits<char>::length(word);
        if (s.compare(pos, n, word) != 0)
            return false;
        pos += n;
        return true;
    }

    BoxRef value(int depth)
    {
        if (depth > kMaxJsonDepth)
            fail("nesting too deep");
        checkStack();
        // Each value costs a step, so parsing a large text counts towards the same limit as
        // running script.
        if (--I.stepsLeft == 0)
            I.stepLimit();
        blanks();
        if (pos >= s.size())
            fail("unexpected end");
        const char c = s[pos];
        if (c == '{')
            return object(depth);
        if (c == '[')
            return array(depth);
        // The boxes made while reading get flags 0, as suits elements stored in a container;
        // from_json marks only the outermost one as a temporary.
        if (c == '"')
            return makeStr(string(), 0);
        if (literal("true"))
            return makeBool(true, 0);
        if (literal("false"))
            return makeBool(false, 0);
        if (literal("null"))
            return makeUndef();
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        fail("unexpected character");
    }

    BoxRef object(int depth)
    {
        ++pos;
        MapData m;
        blanks();
        // The empty object is handled ahead of the loop, because the loop insists on a key. For
        // the same reason a trailing comma, as in {"a":1,}, fails with "expected a key".
        if (pos < s.size() && s[pos] == '}') {
            ++pos;
            return makeBox(std::move(m), 0);
        }
        for (;;) {
            blanks();
            if (pos >= s.size() || s[pos] != '"')
                fail("expected a key");
            std::string key = string();
            blanks();
            if (pos >= s.size() || s[pos] != ':')
                fail("expected ':'");
            ++pos;
            // The depth check happens inside value, on the way down. Writing into the key's slot
            // means that the last of several equal keys wins.
            m.slot(key) = value(depth + 1);
            I.heap.reserve(m.items.size() * 64);
            blanks();
            if (pos < s.size() && s[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < s.size() && s[pos] == '}') {
                ++pos;
                return makeBox(std::move(m), 0);
            }
            fail("expected ',' or '}'");
        }
    }

    BoxRef array(int depth)
    {
        ++pos;
        std::vector<BoxRef> items;
        blanks();
        if (pos < s.size() && s[pos] == ']') {
            ++pos;
            return makeBox(VecData{std::move(items)}, 0);
        }
        for (;;) {
            // After '[' or a comma a value must follow, so [1,] fails inside value, which does not
            // accept ']'.
            items.push_back(value(depth + 1));
            I.heap.reserve(items.size() * sizeof(BoxRef));
            blanks();
            if (pos < s.size() && s[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < s.size() && s[pos] == ']') {
                ++pos;
                return makeBox(VecData{std::move(items)}, 0);
            }
            fail("expected ',' or ']'");
        }
    }

    // Writes one to four bytes: the lead byte carries the length and the top bits, and each
    // further byte carries six bits. 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    static void utf8(std::string& out, uint32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Expects pos just behind the u and consumes four digits, shifting in four bits for each: 00e9
    // runs through 0, 0, 0xe and 0xe9.
    uint32_t hex4()
    {
        if (pos + 4 > s.size())
            fail("bad \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s[pos++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= uint32_t(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= uint32_t(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= uint32_t(h - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }

    // Called with pos on the opening quote, for keys as well as values, and returns with pos
    // behind the closing one.
    std::string string()
    {
        ++pos; // opening quote
        std::string out;
        for (;;) {
            if (pos >= s.size())
                fail("unclosed string");
            const char c = s[pos++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos >= s.size())
                fail("unclosed string");
            const char e = s[pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
                    pos += 2;
                    const uint32_t low = hex4();
                    if (low >= 0xDC00 && low < 0xE000)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8(out, cp);
                break;
            }
            default:
                fail("bad escape");
            }
        }
    }

    // First finds the extent of the number, then lets parseNum convert that text. A point or an
    // exponent makes it a Double, so 12 is read as Long while 12.0 and 1e3 are Doubles.
    BoxRef number()
    {
        const size_t from = pos;
        bool floating = false;
        if (s[pos] == '-')
            ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
            ++pos;
        if (pos < s.size() && s[pos] == '.') {
            floating = true;
            ++pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
                ++pos;
        }
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            floating = true;
            ++pos;
            if (pos < s.size() && (s[pos] == '+' || s[pos] == '-'))
                ++pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
                ++pos;
        }
        const std::string text = s.substr(from, pos - from);
        // A minus sign without digits passes the scan above and has to be refused here.
        if (text == "-" || text.empty())
            fail("bad number");
        if (floating)
            return makeNum(parseNum(text, NT::Double), 0);
        return makeNum(parseNum(text, NT::Long), 0);
    }
};

} // namespace

void addJsonLibrary(Interp& I)
{
    I.addNative("to_json", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        std::string out;
        toJson(I, a[0], out, 0, 0);
        return makeStr(std::move(out));
    }, {spec::any()});
    I.addNative("from_json", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        BoxRef v = JsonReader(I, std::get<std::string>(a[0]->v)).document();
        // Marking the outermost box as a temporary lets a receiver such as pushInto take it over
        // without copying the whole tree.
        v->flags |= kTemp;
        return v;
    }, {spec::exact(T().str)});
}

} // namespace script
