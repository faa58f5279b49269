/*
 * Carries out the script's number arithmetic, from reading a number text to printing a result. A
 * value is a type tag with either 64 integer bits or a long double, and the type's row in kProps
 * gives the width and sign that apply. An operation takes its result type from commonType() or
 * promotedType(), brings the operands there with convert(), computes in 64 bits or in long double,
 * and cuts the result back with normalize() or roundTo(). Because values are kept in that cut
 * form, comparisons and divisions can work on the stored bits directly. parseNum() and
 * literalNum() build their values through the same makers, Num::ofInt(), ofUnsigned() and
 * ofFloat().
 */
#include "script/Numbers.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <limits>

namespace script {

namespace {

// What the conversions need to know about one type. The types that integralPromotion() replaces
// carry rank 0, since they are promoted before ranks are compared; only int and the types above it
// need an order among themselves.
struct TypeProps {
    const char* name;
    int width;     // bits; 0 for floating types
    bool isSigned;
    int rank;      // conversion rank of the promoted integer types
};

// Indexed by the value of NT, so the rows must stay in the order of the enum: a row out of place
// would give a type another one's width, sign and name. The array size refuses surplus rows, but a
// missing one would be zero-filled, with a null name.
const TypeProps kProps[kNumTypes] = {
    {"char", 8, true, 0},        {"int8_t", 8, true, 0},     {"uint8_t", 8, false, 0},
    {"int16_t", 16, true, 0},    {"uint16_t", 16, false, 0}, {"int", 32, true, 1},
    {"uint32_t", 32, false, 1},  {"int64_t", 64, true, 2},   {"size_t", 64, false, 2},
    {"long_long", 64, true, 3},  {"unsigned_long_long", 64, false, 3},
    {"wchar_t", 32, true, 0},    {"char16_t", 16, false, 0}, {"char32_t", 32, false, 0},
    {"float", 0, true, 0},       {"double", 0, true, 0},     {"long_double", 0, true, 0},
};

const TypeProps& props(NT t) { return kProps[int(t)]; }

// Keeps the low bits of the type's width and, for a signed type, copies the top one of them
// upwards. The byte 200 as Char has bit 7 set, so the upper 56 bits are set too and it reads as
// -56; as UChar it stays 200. Widths 64 and 0 leave early, also because a shift by 64 would be
// undefined.
uint64_t normalize(uint64_t bits, NT t)
{
    const int w = props(t).width;
    if (w == 64 || w == 0)
        return bits;
    const uint64_t mask = (uint64_t(1) << w) - 1;
    bits &= mask;
    if (props(t).isSigned && (bits >> (w - 1)) & 1)
        bits |= ~mask;
    return bits;
}

// A float or double is held in a long double, so each result must be rounded to its own type here;
// otherwise it would keep digits the type cannot hold. As Float, 1 + 1e-10 becomes exactly 1.
long double roundTo(NT t, long double v)
{
    if (t == NT::Float)
        return static_cast<float>(v);
    if (t == NT::Double)
        return static_cast<double>(v);
    return v;
}

NT unsignedOf(NT t)
{
    switch (t) {
    case NT::Int: return NT::UInt;
    case NT::Long: return NT::ULong;
    case NT::LLong: return NT::ULLong;
    default: return t;
    }
}

// The language computes long long results as long.
NT reported(NT t)
{
    if (t == NT::LLong)
        return NT::Long;
    if (t == NT::ULLong)
        return NT::ULong;
    return t;
}


} // namespace

// Relies on the three floating types standing last in the enum; an integer type added behind them
// would be taken for a floating one.
bool isFloating(NT t) { return t >= NT::Float; }
bool isSignedInt(NT t) { return !isFloating(t) && props(t).isSigned; }
int bitWidth(NT t) { return props(t).width; }
const char* numTypeName(NT t) { return props(t).name; }

// A negative value wraps for an unsigned type: -1 as UChar is 255. For a floating type the value
// itself is kept, rounded to that type.
Num Num::ofInt(NT t, int64_t v)
{
    Num n;
    n.t = t;
    if (isFloating(t))
        n.f = roundTo(t, static_cast<long double>(v));
    else
        n.bits = normalize(static_cast<uint64_t>(v), t);
    return n;
}

// For a signed type the value is taken as a bit pattern: 0x80000000 as Int is sign-extended to
// -2147483648. parseInteger() builds its negative results and its lower limit this way.
Num Num::ofUnsigned(NT t, uint64_t v)
{
    Num n;
    n.t = t;
    if (isFloating(t))
        n.f = roundTo(t, static_cast<long double>(v));
    else
        n.bits = normalize(v, t);
    return n;
}

// Goes through LDouble and convert(), so an integer target gets the rules for NaN and for values
// out of range as well.
Num Num::ofFloat(NT t, long double v)
{
    Num n;
    n.t = NT::LDouble;
    n.f = v;
    return convert(n, t);
}

int64_t Num::asInt64() const { return convert(*this, NT::Long).bits; }
uint64_t Num::asUInt64() const { return convert(*this, NT::ULong).bits; }

long double Num::asLongDouble() const
{
    if (isFloating(t))
        return f;
    // The signed reading has to come before the conversion: -1 is stored as 64 set bits, which
    // read as unsigned would give 2^64 - 1.
    if (props(t).isSigned)
        return static_cast<long double>(static_cast<int64_t>(bits));
    return static_cast<long double>(bits);
}

bool Num::isZero() const { return isFloating(t) ? f == 0 : bits == 0; }

Num convert(const Num& n, NT to)
{
    Num r;
    r.t = to;
    if (isFloating(to)) {
        r.f = roundTo(to, n.asLongDouble());
        return r;
    }
    // Between integer types the bits are only cut or extended, so values wrap here, while floating
    // ones saturate below: the Int -5 becomes 251 as UChar, but the Double -5 becomes 0.
    if (!isFloating(n.t)) {
        r.bits = normalize(n.bits, to);
        return r;
    }
    const long double v = n.f;
    // Must come before the range tests, since each comparison with NaN is false and the value
    // would reach the cast to an integer, which is undefined for it.
    if (std::isnan(v)) {
        r.bits = 0;
        return r;
    }
    const int w = props(to).width;
    if (props(to).isSigned) {
        // The range is lo up to, but not including, hi; for Int that is -2147483648 and
        // 2147483648. So 3e9 gives 2147483647, and what passes both tests fits into int64_t after
        // truncation. Both limits are powers of two and therefore exact in long double.
        const long double lo = -std::ldexp(1.0L, w - 1);
        const long double hi = std::ldexp(1.0L, w - 1); // exclusive
        if (v <= lo)
            r.bits = normalize(uint64_t(1) << (w - 1), to);
        else if (v >= hi)
            r.bits = normalize((uint64_t(1) << (w - 1)) - 1, to);
        else
            r.bits = normalize(static_cast<uint64_t>(static_cast<int64_t>(std::trunc(v))), to);
    } else {
        const long double hi = std::ldexp(1.0L, w);
        // The fraction is dropped before the sign counts: -0.5 truncates to 0, and anything from
        // -1 downwards is cut to 0 as well. The cast in the last branch thus sees only values from
        // 1 up to below 2^w.
        if (v <= -1 || std::trunc(v) == 0)
            r.bits = 0; // negative values saturate at 0
        else if (v >= hi)
            r.bits = w == 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1;
        else
            r.bits = static_cast<uint64_t>(std::trunc(v));
    }
    return r;
}

// Integral promotion: types smaller than int compute as int (char32_t, whose
// values int cannot all hold, as unsigned int).
NT integralPromotion(NT t)
{
    switch (t) {
    case NT::Char: case NT::SChar: case NT::UChar: case NT::Short: case NT::UShort:
    case NT::WChar: case NT::Char16:
        return NT::Int;
    case NT::Char32:
        return NT::UInt;
    default:
        return t;
    }
}

NT promotedType(NT a)
{
    // A floating type stays as it is, and long long comes out as long, as it does for two
    // operands.
    return isFloating(a) ? a : reported(integralPromotion(a));
}

namespace {

// Declared ahead because the table's constructor calls it, while its definition follows
// commonType().
NT computeCommonType(NT a, NT b);

// Every numeric operation asks: the answers are worked out once.
struct CommonTypes {
    NT t[kNumTypes][kNumTypes];
    CommonTypes()
    {
        for (int a = 0; a < kNumTypes; ++a)
            for (int b = 0; b < kNumTypes; ++b)
                t[a][b] = computeCommonType(NT(a), NT(b));
    }
};

} // namespace

NT commonType(NT a, NT b)
{
    // Filled on the first call; the language makes the initialization of a local static safe when
    // several threads arrive together. Afterwards a lookup is two array indexes.
    static const CommonTypes table;
    return table.t[int(a)][int(b)];
}

namespace {

NT computeCommonType(NT a, NT b)
{
    // The widest floating type among the two wins, whatever the other operand is: an int64_t with
    // a float computes as float.
    if (a == NT::LDouble || b == NT::LDouble)
        return NT::LDouble;
    if (a == NT::Double || b == NT::Double)
        return NT::Double;
    if (a == NT::Float || b == NT::Float)
        return NT::Float;
    const NT pa = integralPromotion(a), pb = integralPromotion(b);
    if (pa == pb)
        return reported(pa);
    const TypeProps &A = props(pa), &B = props(pb);
    if (A.isSigned == B.isSigned)
        return reported(A.rank >= B.rank ? pa : pb);
    // Here the signs differ. Int with UInt has equal ranks and gives UInt, so -1 < 1u compares
    // 4294967295 with 1 and is false. Long with UInt gives Long, since 64 bits hold each 32-bit
    // value. LLong with ULong passes both tests, having the higher rank but no more width, and
    // ends at the unsigned partner of LLong, reported as ULong.
    const NT u = A.isSigned ? pb : pa;
    const NT s = A.isSigned ? pa : pb;
    if (props(u).rank >= props(s).rank)
        return reported(u);
    if (props(s).width > props(u).width)
        return reported(s);
    return reported(unsignedOf(s));
}

} // namespace

// Computes in the common type of both operands. When it returns an error, out already has that
// type and the value 0.
NumStatus numBinary(NumOp op, const Num& a, const Num& b, Num& out)
{
    const NT t = commonType(a.t, b.t);
    // Both operands are copied before out is cleared, so out may be the same object as a or b, as
    // an assignment such as a += b may need.
    const Num x = convert(a, t), y = convert(b, t);
    out = Num();
    out.t = t;
    if (isFloating(t)) {
        const long double p = x.f, q = y.f;
        long double r;
        switch (op) {
        case NumOp::Add: r = p + q; break;
        case NumOp::Sub: r = p - q; break;
        case NumOp::Mul: r = p * q; break;
        case NumOp::Div: r = p / q; break;
        // The remainder, shifts and bit operations exist for integers only. A floating division by
        // zero is no error here: it gives an infinity or NaN.
        default: return NumStatus::NotInteger;
        }
        out.f = roundTo(t, r);
        return NumStatus::Ok;
    }
    const bool sig = props(t).isSigned;
    const int w = props(t).width;
    const uint64_t p = x.bits, q = y.bits;
    uint64_t r = 0;
    switch (op) {
    // Sums, differences and products use unsigned arithmetic, where overflow is defined; the low
    // bits are the same for signed operands. normalize() then wraps them: the Int 2147483647 + 1
    // gives 0x80000000, which reads as -2147483648.
    case NumOp::Add: r = p + q; break;
    case NumOp::Sub: r = p - q; break;
    case NumOp::Mul: r = p * q; break;
    case NumOp::Div:
    case NumOp::Mod:
        if (q == 0)
            return NumStatus::DivideByZero;
        if (sig) {
            const int64_t sp = static_cast<int64_t>(p), sq = static_cast<int64_t>(q);
            // The smallest value divided by -1 traps on x86: give the wrapped
            // quotient (the value itself) and remainder 0.
            if (sq == -1)
                r = op == NumOp::Div ? 0 - p : 0;
            else
                r = static_cast<uint64_t>(op == NumOp::Div ? sp / sq : sp % sq);
        } else {
            r = op == NumOp::Div ? p / q : p % q;
        }
        break;
    // With 32 bits the count is masked with 31: 1 << 33 shifts by 1 and gives 2, and a count of -1
    // shifts by 31. The count's type takes part in the common type, so an int shifted by an
    // int64_t count is computed in 64 bits.
    case NumOp::Shl: r = p << (q & uint64_t(w - 1)); break;
    case NumOp::Shr:
        // Counts are masked to the width, as x86 does; signed values shift
        // arithmetically.
        if (sig)
            r = static_cast<uint64_t>(static_cast<int64_t>(p) >> (q & uint64_t(w - 1)));
        else
            r = p >> (q & uint64_t(w - 1));
        break;
    case NumOp::And: r = p & q; break;
    case NumOp::Or: r = p | q; break;
    case NumOp::Xor: r = p ^ q; break;
    }
    out.bits = normalize(r, t);
    return NumStatus::Ok;
}

// Compares in the common type and reduces the outcome to one number, which the operators then
// test. With a NaN on either side that number is 2, so Ne is true and the other five are false, Eq
// included, even for a value compared with itself.
bool numCompare(NumCmp op, const Num& a, const Num& b)
{
    const NT t = commonType(a.t, b.t);
    const Num x = convert(a, t), y = convert(b, t);
    int c; // -1, 0, 1; 2 = unordered
    if (isFloating(t)) {
        if (std::isnan(x.f) || std::isnan(y.f))
            c = 2;
        else
            c = x.f < y.f ? -1 : (x.f > y.f ? 1 : 0);
    } else if (props(t).isSigned) {
        const int64_t p = static_cast<int64_t>(x.bits), q = static_cast<int64_t>(y.bits);
        c = p < q ? -1 : (p > q ? 1 : 0);
    } else {
        c = x.bits < y.bits ? -1 : (x.bits > y.bits ? 1 : 0);
    }
    switch (op) {
    case NumCmp::Eq: return c == 0;
    case NumCmp::Ne: return c != 0;
    case NumCmp::Lt: return c == -1;
    case NumCmp::Le: return c == -1 || c == 0;
    case NumCmp::Gt: return c == 1;
    case NumCmp::Ge: return c == 1 || c == 0;
    }
    return false;
}

// Promotes first, so the negative of the uint8_t 200 is the int -200. An unsigned type of 32 or 64
// bits wraps instead: -1u is 4294967295. The smallest int negates to itself.
NumStatus numNegate(const Num& a, Num& out)
{
    const NT t = promotedType(a.t);
    out = convert(a, t);
    if (isFloating(t))
        out.f = -out.f;
    else
        out.bits = normalize(0 - out.bits, t);
    return NumStatus::Ok;
}

// Promotes before inverting: the complement of the uint8_t 0 is the int -1, not 255.
NumStatus numComplement(const Num& a, Num& out)
{
    const NT t = promotedType(a.t);
    if (isFloating(t))
        return NumStatus::NotInteger;
    out = convert(a, t);
    out.bits = normalize(~out.bits, t);
    return NumStatus::Ok;
}

Num numPlus(const Num& a) { return convert(a, promotedType(a.t)); }

// No promotion here, so the variable wraps in its own width: a uint8_t of 255 stepped by 1 becomes
// 0. The step is widened as a signed number first, so that -1 subtracts 1 from all 64 bits.
void numStep(Num& a, int delta)
{
    if (isFloating(a.t))
        a.f = roundTo(a.t, a.f + delta);
    else
        a.bits = normalize(a.bits + static_cast<uint64_t>(static_cast<int64_t>(delta)), a.t);
}

std::string formatFloating(long double v, int precision, bool fixed)
{
    // NaN is handled ahead of to_chars, which may write a sign with it.
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[128];
    // to_chars is specified to write as printf does in the C locale.
    const auto res = std::to_chars(buf, buf + sizeof buf, v,
                                   fixed ? std::chars_format::fixed : std::chars_format::general, precision);
    // A text that does not fit into the buffer gives "?", for instance 1e200 in fixed form, which
    // needs over 200 digits. In general form the exponent keeps such a value short.
    if (res.ec != std::errc())
        return "?";
    return std::string(buf, res.ptr);
}

std::string formatNum(const Num& n)
{
    switch (n.t) {
    case NT::Char: case NT::SChar: case NT::UChar:
        return std::string(1, static_cast<char>(n.bits));
    case NT::Float:
        return formatFloating(static_cast<float>(n.f));
    case NT::Double:
        return formatFloating(static_cast<double>(n.f));
    case NT::LDouble:
        return formatFloating(n.f);
    default:
        break;
    }
    if (props(n.t).isSigned)
        return std::to_string(static_cast<int64_t>(n.bits));
    return std::to_string(n.bits);
}

namespace {

size_t skipBlanks(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                            s[i] == '\f'))
        ++i;
    return i;
}

// Reads blanks, an optional sign and decimal digits, and stops at the first other character: "
// -12abc" gives -12.
Num parseInteger(std::string_view s, NT to)
{
    size_t i = skipBlanks(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const size_t digitsFrom = i;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        const uint64_t d = uint64_t(s[i] - '0');
        // Tests before multiplying, so the accumulator never wraps. After an overflow the
        // remaining digits are still read, though the result is already settled as the type's
        // limit.
        if (value > (~uint64_t(0) - d) / 10)
            overflow = true;
        else
            value = value * 10 + d;
    }
    if (i == digitsFrom)
        return Num::ofInt(to, 0);
    const int w = bitWidth(to);
    if (isSignedInt(to)) {
        // The negative side reaches one further than the positive one: for int8_t maxPos is 127,
        // so "-128" is kept, "-129" gives -128 and "128" gives 127.
        const uint64_t maxPos = (uint64_t(1) << (w - 1)) - 1;
        if (negative) {
            if (overflow || value > maxPos + 1)
                return Num::ofUnsigned(to, uint64_t(1) << (w - 1));
            return Num::ofUnsigned(to, 0 - value);
        }
        if (overflow || value > maxPos)
            return Num::ofUnsigned(to, maxPos);
        return Num::ofUnsigned(to, value);
    }
    const uint64_t maxVal = w == 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1;
    if (overflow || value > maxVal)
        return Num::ofUnsigned(to, maxVal);
    // Like strtoul, a minus sign negates in the unsigned type.
    return Num::ofUnsigned(to, negative ? 0 - value : value);
}

// Rough decimal exponent of a number text, to tell an overflow from an
// underflow when the conversion reports the value out of range.
long long decimalMagnitude(std::string_view s)
{
    // Counts from the first nonzero digit to the decimal point and adds the exponent. "123.4"
    // gives 3, "0.001" gives -3 and "1e400" gives 401. Only the sign is used, so a result off by
    // one does no harm at magnitudes where a conversion fails.
    const size_t dot = std::min(s.find('.'), s.find_first_of("eE"));
    const size_t intEnd = dot == std::string_view::npos ? s.size() : dot;
    long long mag = 0;
    const size_t first = s.substr(0, s.find_first_of("eE")).find_first_of("123456789");
    if (first != std::string_view::npos && first < intEnd)
        mag = static_cast<long long>(intEnd - first);
    else if (first != std::string_view::npos)
        mag = -static_cast<long long>(first - intEnd);
    const size_t e = s.find_first_of("eE");
    if (e != std::string_view::npos) {
        long long ev = 0;
        size_t k = e + 1;
        const bool neg = k < s.size() && s[k] == '-';
        if (k < s.size() && (s[k] == '-' || s[k] == '+'))
            ++k;
        // Stops once the exponent has reached a million, so a long row of digits cannot overflow
        // it.
        for (; k < s.size() && isDigit(s[k]) && ev < 1000000; ++k)
            ev = ev * 10 + (s[k] - '0');
        mag += neg ? -ev : ev;
    }
    return mag;
}

// Finds the longest valid prefix by hand and passes just that to from_chars, which would also
// accept words such as "inf". An exponent counts only if a digit follows: "2e+" reads as 2.
Num parseFloating(std::string_view s, NT to)
{
    size_t i = skipBlanks(s);
    const size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    const size_t mantissa = i;
    while (i < s.size() && isDigit(s[i]))
        ++i;
    size_t digits = i - mantissa;
    if (i < s.size() && s[i] == '.') {
        const size_t f = ++i;
        while (i < s.size() && isDigit(s[i]))
            ++i;
        digits += i - f;
    }
    if (digits == 0)
        return Num::ofInt(to, 0);
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            ++j;
        if (j < s.size() && isDigit(s[j])) {
            while (j < s.size() && isDigit(s[j]))
                ++j;
            i = j;
        }
    }
    const bool negative = s[start] == '-';
    // from_chars takes no plus sign, so either sign is stepped over and a minus is applied to the
    // result.
    const size_t from = s[start] == '+' || s[start] == '-' ? start + 1 : start;
    long double v = 0;
    const auto res = std::from_chars(s.data() + from, s.data() + i, v);
    if (res.ec == std::errc::result_out_of_range)
        v = decimalMagnitude(s.substr(from, i - from)) < 0 ? 0 : std::numeric_limits<long double>::max();
    Num n = Num::ofFloat(NT::LDouble, negative ? -v : v);
    // A value that long double holds may still be too large for the target. It then becomes the
    // largest finite value, not infinity: "1e39" as Float gives about 3.4e38.
    if (to == NT::Float && std::isinf(static_cast<float>(n.f)))
        return Num::ofFloat(to, negative ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max());
    if (to == NT::Double && std::isinf(static_cast<double>(n.f)))
        return Num::ofFloat(to, negative ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max());
    return convert(n, to);
}

} // namespace

Num parseNum(std::string_view text, NT to)
{
    if (isFloating(to))
        return parseFloating(text, to);
    if (to == NT::Char || to == NT::SChar || to == NT::UChar) {
        // Character types read one character, as stream extraction does.
        const size_t i = skipBlanks(text);
        // The text "7" gives the character with code 55, not the number 7. A text of blanks alone
        // gives 0.
        return Num::ofInt(to, i < text.size() ? static_cast<signed char>(text[i]) : 0);
    }
    return parseInteger(text, to);
}

Num literalNum(std::string_view text)
{
    // Float forms: digits '.' digits, digits exponent, '.' digits.
    size_t i = 0;
    const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const bool bin = text.size() > 1 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B');
    // Floating forms are tried before octal ones, so "010.5" is 10.5 although "010" is 8. The scan
    // also finds where the suffix letters begin.
    if (!hex && !bin) {
        bool isFloat = false;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        if (i < text.size() && text[i] == '.') {
            isFloat = true;
            ++i;
            while (i < text.size() && isDigit(text[i]))
                ++i;
        }
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            isFloat = true;
            ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-'))
                ++i;
            while (i < text.size() && isDigit(text[i]))
                ++i;
        }
        if (isFloat) {
            NT t = NT::Double;
            for (size_t k = i; k < text.size(); ++k) {
                if (text[k] == 'f' || text[k] == 'F')
                    t = NT::Float;
                else if (text[k] == 'l' || text[k] == 'L')
                    t = NT::LDouble;
            }
            long double v = 0;
            const auto res = std::from_chars(text.data(), text.data() + i, v);
            if (res.ec == std::errc::result_out_of_range)
                v = std::numeric_limits<long double>::infinity();
            return Num::ofFloat(t, v);
        }
    }
    // Integers.
    uint64_t value = 0;
    bool tooBig = false;
    bool decimal = false;
    size_t end;
    if (hex || bin) {
        const unsigned base = hex ? 16 : 2;
        for (i = 2; i < text.size(); ++i) {
            const char c = text[i];
            unsigned d;
            if (isDigit(c))
                d = unsigned(c - '0');
            else if (hex && c >= 'a' && c <= 'f')
                d = unsigned(c - 'a' + 10);
            else if (hex && c >= 'A' && c <= 'F')
                d = unsigned(c - 'A' + 10);
            else
                break;
            if (d >= base)
                break;
            if (value > (~uint64_t(0) - d) / base)
                tooBig = true;
            else
                value = value * base + d;
        }
        end = i;
    } else if (text.size() > 1 && text[0] == '0') {
        // A leading zero makes the literal octal; 8 and 9 end it early.
        for (i = 1; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i) {
            const unsigned d = unsigned(text[i] - '0');
            if (value > (~uint64_t(0) - d) / 8)
                tooBig = true;
            else
                value = value * 8 + d;
        }
        end = i;
    } else {
        decimal = true;
        for (i = 0; i < text.size() && isDigit(text[i]); ++i) {
            const unsigned d = unsigned(text[i] - '0');
            if (value > (~uint64_t(0) - d) / 10)
                tooBig = true;
            else
                value = value * 10 + d;
        }
        end = i;
    }
    bool u = false;
    int l = 0;
    for (size_t k = end; k < text.size(); ++k) {
        if (text[k] == 'u' || text[k] == 'U')
            u = true;
        else if (text[k] == 'l' || text[k] == 'L')
            ++l;
    }
    // Suffixes no longer matter for a literal beyond 64 bits: it becomes the largest signed 64-bit
    // value.
    if (tooBig)
        return Num::ofUnsigned(NT::LLong, uint64_t(std::numeric_limits<int64_t>::max()));
    // The type is the first one that holds the value, and only hexadecimal, binary and octal
    // literals may turn unsigned without a u. So 4294967295 is a Long while 0xFFFFFFFF is a UInt,
    // and 2147483648 is a Long while 0x80000000 is a UInt.
    const bool nonDecimal = !decimal;
    if (!u && l == 0 && value <= uint64_t(std::numeric_limits<int32_t>::max()))
        return Num::ofUnsigned(NT::Int, value);
    if ((u || nonDecimal) && l == 0 && value <= std::numeric_limits<uint32_t>::max())
        return Num::ofUnsigned(NT::UInt, value);
    if (!u && l < 2 && value <= uint64_t(std::numeric_limits<int64_t>::max()))
        return Num::ofUnsigned(NT::Long, value);
    if ((u || nonDecimal) && l < 2)
        return Num::ofUnsigned(NT::ULong, value);
    if (!u && value <= uint64_t(std::numeric_limits<int64_t>::max()))
        return Num::ofUnsigned(NT::LLong, value);
    if (!u && l < 2)
        return Num::ofUnsigned(NT::ULong, value); // too large for signed 64 bit
    return Num::ofUnsigned(NT::ULLong, value);
}

} // namespace script
