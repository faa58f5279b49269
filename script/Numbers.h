// The script's arithmetic types: C++ semantics (usual arithmetic conversions,
// two's-complement wrap) made deterministic where C++ leaves things undefined,
// and text conversions that never depend on the C library's locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace script {

enum class NT : uint8_t {
    Char, SChar, UChar, Short, UShort, Int, UInt, Long, ULong, LLong, ULLong,
    WChar, Char16, Char32, Float, Double, LDouble,
};
constexpr int kNumTypes = int(NT::LDouble) + 1;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isFloating(NT t);
bool isSignedInt(NT t);
int bitWidth(NT t);
// The type's script name (type_name), e.g. "int", "size_t", "uint32_t".
const char* numTypeName(NT t);

struct Num {
    NT t = NT::Int;
    // Integers live in `bits`, normalised to their width (signed types
    // sign-extended); floating values of every width live in `f`.
    uint64_t bits = 0;
    long double f = 0;

    static Num ofInt(NT t, int64_t v);
    static Num ofUnsigned(NT t, uint64_t v);
    static Num ofFloat(NT t, long double v);

    int64_t asInt64() const;     // converted like static_cast<int64_t>
    uint64_t asUInt64() const;
    long double asLongDouble() const;
    bool isZero() const;
};

// Converts like static_cast, except that NaN gives 0 and floating values out
// of an integer type's range saturate (C++ leaves both undefined).
Num convert(const Num& n, NT to);

// Type of a binary operation's result (usual arithmetic conversions; long long
// results are computed and reported as long, as the language does).
NT commonType(NT a, NT b);
NT promotedType(NT a); // for the prefix operators

enum class NumOp : uint8_t { Add, Sub, Mul, Div, Mod, Shl, Shr, And, Or, Xor };
enum class NumCmp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

enum class NumStatus : uint8_t { Ok, DivideByZero, NotInteger };
NumStatus numBinary(NumOp op, const Num& a, const Num& b, Num& out);
bool numCompare(NumCmp op, const Num& a, const Num& b);
NumStatus numNegate(const Num& a, Num& out);
NumStatus numComplement(const Num& a, Num& out);
Num numPlus(const Num& a);
// ++/--: in place, keeping the type.
void numStep(Num& a, int delta);

// Text as the script prints it: chars as the character, integers in decimal,
// floating values as %g with six significant digits, "nan" for every NaN.
std::string formatNum(const Num& n);
std::string formatFloating(long double v, int precision = 6, bool fixed = false);

// Parsers of the to_int ... to_uint64_t family: blanks skipped, the longest
// valid prefix read, 0 when nothing can be read, saturating on overflow.
Num parseNum(std::string_view text, NT to);

// Number literal of the source. `text` is exactly the literal's characters.
Num literalNum(std::string_view text);

} // namespace script
