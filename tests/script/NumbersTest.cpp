// Number text and conversions that the corpus cannot show: independence from
// the C library's locale, and the deterministic results where C++ leaves a
// conversion undefined.
#include "script/Engine.h"
#include "script/Numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Switches the process to a locale compiled for the test (the machine may
// have only C installed) and back when it goes.
class CommaLocale {
public:
    CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr))
    {
        char pattern[] = "/tmp/qxscript-locale-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir_ = pattern;
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            return;
        setenv("LOCPATH", dir_.c_str(), 1);
        ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~CommaLocale()
    {
        std::setlocale(LC_ALL, saved_.c_str());
        unsetenv("LOCPATH");
        if (!dir_.empty())
            std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string saved_, dir_;
    bool ok_ = false;
};

TEST(Numbers, TextDoesNotDependOnTheLocale)
{
    CommaLocale locale;
    if (!locale.ok())
        GTEST_SKIP() << "no de_DE locale could be compiled (package locales)";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", 2.5);
    ASSERT_STREQ(buf, "2,5") << "the test locale writes a decimal comma";

    std::ostringstream out;
    script::Engine engine(script::Limits{}, out);
    engine.eval("print(2.5)\nprint(to_double(\"1.25\") * 2)\nprint(1.5e3)\nprint(to_json([0.5]))\n"
                "print(from_json(\"[2.75]\")[0])",
                "t");
    EXPECT_EQ(out.str(), "2.5\n2.5\n1500\n[0.500000]\n2.75\n");
}

TEST(Numbers, FloatingToIntegerConversionsAreDeterministic)
{
    // C++ leaves these undefined; the script gets saturation and NaN as 0.
    struct Case {
        long double from;
        script::NT to;
        const char* want;
    };
    const long double inf = std::numeric_limits<long double>::infinity();
    const Case cases[] = {
        {std::nanl(""), script::NT::Int, "0"},
        {inf, script::NT::Int, "2147483647"},
        {-inf, script::NT::Int, "-2147483648"},
        {1e20L, script::NT::Long, "9223372036854775807"},
        {-1e20L, script::NT::Long, "-9223372036854775808"},
        {1e20L, script::NT::ULong, "18446744073709551615"},
        {-5.5L, script::NT::UInt, "0"},
        {300.7L, script::NT::UChar, "255"},
        {-2.9L, script::NT::Int, "-2"},
        {2.9L, script::NT::Short, "2"},
    };
    for (const Case& c : cases) {
        const script::Num n = script::convert(script::Num::ofFloat(script::NT::LDouble, c.from), c.to);
        const script::Num shown = script::convert(n, script::isSignedInt(c.to) ? script::NT::Long : script::NT::ULong);
        EXPECT_EQ(script::formatNum(shown), c.want) << static_cast<double>(c.from);
    }
}

} // namespace
