// The engine interface as a host (the administration dialog) uses it: natives
// with host types and base classes, errors, callables, re-entrancy, limits.
#include "script/Engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// A small host hierarchy. Leaf has two bases, so its Second part lives at
// another address than the Leaf itself.
struct First {
    virtual ~First() = default;
    int first = 1;
};
struct Second {
    virtual ~Second() = default;
    int second = 2;
    unsigned long page = 0;
};
struct Middle : First {
    int middle = 3;
};
struct Leaf : Middle, Second {
    int leaf = 4;
};
struct Unrelated {
    int unrelated = 5;
};
// A host value type, held by value like the dialog's wxString.
struct Text {
    std::string s;
};

// The natives capture this or point into the members, so a Host must stay where it was built. The
// engine is declared last: it needs out when it is constructed, and it is destroyed first, while
// leaf, other and out still exist.
struct Host {
    Leaf leaf;
    Unrelated other;
    int refCalls = 0;
    std::ostringstream out;
    script::Engine engine{script::Limits{}, out};

    Host()
    {
        // Only direct steps are registered. Leaf reaches First by way of Middle, which the
        // FirstOf(GetLeaf()) cases depend on.
        engine.addBaseClass<Middle, First>();
        engine.addBaseClass<Leaf, Middle>();
        engine.addBaseClass<Leaf, Second>();
        engine.addType<First>("First");
        engine.addType<Second>("Second");
        engine.addType<Middle>("Middle");
        engine.addType<Leaf>("Leaf");
        engine.addType<Unrelated>("Unrelated");
        engine.addType<Text>("Text");
        // Two separate tables: a type and a function may share a name.
        engine.addFunction("Text", [](const std::string& s) { return Text{s}; });
        engine.addFunction("TextLen", [](const Text& t) { return static_cast<int>(t.s.size()); });
        engine.addFunction("Append", [](Text& t, const std::string& s) { t.s += s; });
        engine.addFunction("StdString", [](Text t) { return t.s; });

        engine.addFunction("GetLeaf", [this]() { return &leaf; });
        // The explicit return type keeps the null typed as Leaf*. A plain nullptr would be deduced
        // as std::nullptr_t, and Kind(NoLeaf()) could no longer pick the Leaf overload by type.
        engine.addFunction("NoLeaf", []() -> Leaf* { return nullptr; });
        engine.addFunction("GetOther", [this]() { return &other; });
        // FirstOf and SecondOf raise refCalls, so a test can tell a call refused during dispatch
        // from one whose body ran.
        engine.addFunction("FirstOf", [this](const First& f) {
            ++refCalls;
            return f.first;
        });
        engine.addFunction("SecondOf", [this](Second& s) {
            ++refCalls;
            return s.second;
        });
        engine.addFunction("SecondOrNone", [](Second* s) { return s ? s->second : -1; });
        engine.addFunction("UnrelatedOf", [](Unrelated& u) { return u.unrelated; });
        // For SetPage(GetLeaf(), 3) neither overload fits exactly: this one matches the object
        // through a base but wants unsigned long, the next one takes the int but an unrelated
        // class. The call must settle on this one by converting the number.
        engine.addFunction("SetPage", [](Second& s, unsigned long page) { s.page = page; });
        engine.addFunction("SetPage", [](Unrelated&, int) {});
        // A Leaf pointer fits both overloads, so the returned word shows which one dispatch
        // preferred.
        engine.addFunction("Kind", [](First*) { return std::string("first"); });
        engine.addFunction("Kind", [](Leaf*) { return std::string("leaf"); });
        engine.addFunction("Count", [](int) { return 1; });
        engine.addFunction("Count", [](int, int) { return 2; });
        // Going through long extends the sign first, so with a 64-bit long -1 becomes
        // 18446744073709551615, a value that an int or a signed result could not carry back to the
        // script.
        engine.addFunction("Widen", [](int v) { return static_cast<unsigned long>(static_cast<long>(v)); });
        engine.addFunction("Negate", [](bool b) { return !b; });
        engine.addFunction("Ratio", [](double a, float b) { return a / b; });
        engine.addFunction("Raise", [](const std::string& kind) {
            if (kind == "range")
                throw std::out_of_range("host range");
            if (kind == "runtime")
                throw std::runtime_error("host runtime");
            // Any other text ends here. The script has no clause for logic_error itself and
            // catches it as the general exception type.
            throw std::logic_error("host logic");
        });
        // Runs a second eval on the same engine while the script that called this native is still
        // being evaluated, so the inner text sees the outer script's globals.
        engine.addFunction("EvalInt", [this](const std::string& text) {
            return static_cast<int>(engine.eval(text, "__EVAL__").asInt());
        });
        // Looks the function up by name and calls it at once, so both the lookup and the call
        // happen inside the running script.
        engine.addFunction("Callback", [this](const std::string& name, const std::string& arg) {
            return engine.evalFunction<std::string(const std::string&)>(name, "__EVAL__")(arg);
        });
    }

    std::string run(const std::string& text)
    {
        // Output of earlier runs is dropped, so the result holds just what this text printed.
        // Variables and functions stay in the engine, and an error leaves through eval to the
        // caller.
        out.str("");
        engine.eval(text, "test.chai");
        return out.str();
    }

    // The error of a text that must fail.
    script::Error fails(const std::string& text)
    {
        try {
            engine.eval(text, "test.chai");
        } catch (const script::Error& e) {
            return e;
        }
        // Reached only when eval returned normally. The failure is recorded without stopping the
        // test, and the blank error below gives the caller something to compare.
        ADD_FAILURE() << "no error from: " << text;
        return script::Error(script::Error::Kind::Eval, "", "", 0, 0, "");
    }
};

// The output field is the expected printout in one test and the expected error reason in the test
// of refused arguments.
struct Case {
    const char* name;
    const char* script;
    const char* output;
};

TEST(Engine, NativesTakeHostTypesThroughTheirBaseClasses)
{
    // The parts of a Leaf hold the distinct values 1, 2, 3 and 4, so a printed number tells which
    // part a native really read. SecondOf must print 2, which needs the pointer moved to the
    // Second part before the call.
    const Case cases[] = {
        {"overloads by arity", "print(Count(7)); print(Count(7, 8))", "1\n2\n"},
        {"exact host type wins over a base", "print(Kind(GetLeaf()))", "leaf\n"},
        {"direct base", "print(FirstOf(GetLeaf()))", "1\n"},
        {"transitive base, reference", "print(FirstOf(GetLeaf()))", "1\n"},
        {"second base of two is adjusted", "print(SecondOf(GetLeaf()))", "2\n"},
        {"second base through a pointer", "print(SecondOrNone(GetLeaf()))", "2\n"},
        {"null to a pointer parameter", "print(SecondOrNone(NoLeaf()))", "-1\n"},
        {"null of the parameter's own type", "print(Kind(NoLeaf()))", "leaf\n"},
        {"null host pointers are null", "print(is_var_null(NoLeaf())); print(is_var_null(GetLeaf()))",
         "true\nfalse\n"},
        {"type names", "print(type_name(GetLeaf())); print(is_type(GetLeaf(), \"Leaf\"))", "Leaf\ntrue\n"},
        {"typed script parameter", "def f(Leaf l) { \"leaf\" }\ndef f(x) { \"other\" }\nprint(f(GetLeaf()))",
         "leaf\n"},
        {"int reaches unsigned long by the arithmetic fallback", "SetPage(GetLeaf(), 3); print(\"ok\")", "ok\n"},
        {"arithmetic and bool conversions", "print(Widen(-1)); print(Negate(false)); print(Ratio(1, 4))",
         "18446744073709551615\ntrue\n0.25\n"},
        {"value type round trip", "var t = Text(\"abc\"); Append(t, \"de\"); print(TextLen(t)); print(StdString(t))",
         "5\nabcde\n"},
        {"value types copy on declaration",
         "var a = Text(\"x\"); var b = a; Append(b, \"y\"); print(StdString(a)); print(StdString(b))", "x\nxy\n"},
        {"host exceptions are catchable values",
         "try { Raise(\"range\") } catch (out_of_range e) { print(e.what()) }\n"
         "try { Raise(\"runtime\") } catch (runtime_error e) { print(e.what()) }\n"
         "try { Raise(\"logic\") } catch (exception e) { print(e.what()) }",
         "host range\nhost runtime\nhost logic\n"},
        {"a native calls back into the engine", "global g = 20\nprint(EvalInt(\"g + 1\"))", "21\n"},
        {"a native calls a script function", "def cb(s) { s + \"!\" }\nprint(Callback(\"cb\", \"hi\"))", "hi!\n"},
    };
    for (const Case& c : cases) {
        // A new Host for each case keeps definitions apart. Otherwise the functions f and cb or
        // the global g of one script would still be there for the next.
        Host h;
        EXPECT_EQ(h.run(c.script), c.output) << c.name;
    }
}

TEST(Engine, RefusedHostArgumentsAreScriptErrors)
{
    const Case cases[] = {
        {"unrelated class", "UnrelatedOf(GetLeaf())", "Error with function dispatch with function 'UnrelatedOf'"},
        {"a base is no derived class", "SecondOf(GetOther())", "Error with function dispatch with function 'SecondOf'"},
        {"null to a reference", "FirstOf(NoLeaf())", "Error with function dispatch with function 'FirstOf'"},
        {"null to a value", "StdString(NoLeaf())", "Error with function dispatch with function 'StdString'"},
    };
    for (const Case& c : cases) {
        Host h;
        const script::Error e = h.fails(c.script);
        EXPECT_EQ(e.kind(), script::Error::Kind::Eval) << c.name;
        EXPECT_EQ(e.reason(), c.output) << c.name;
        // The count starts at 0 with each new Host, so it speaks for this case alone.
        EXPECT_EQ(h.refCalls, 0) << c.name << ": the native must not run";
    }
}

TEST(Engine, ErrorsCarryKindReasonAndPosition)
{
    struct ErrorCase {
        const char* script;
        script::Error::Kind kind;
        const char* reason;
        const char* what;
    };
    const ErrorCase cases[] = {
        {"var x = (1 +", script::Error::Kind::Parse, "Incomplete Addition expression",
         "Error: \"Incomplete Addition expression\" in 'test.chai'  at (1, 13)"},
        {"print(1)\nprint(nope)", script::Error::Kind::Eval, "Can not find object: nope",
         "Error: \"Can not find object: nope\" during evaluation at (test.chai 2, 7)"},
        {"throw(42)", script::Error::Kind::Thrown, "Unhandled exception thrown of type int: 42",
         "Error: \"Unhandled exception thrown of type int: 42\" during evaluation at (test.chai 1, 1)"},
        {"Raise(\"range\")", script::Error::Kind::Thrown, "host range",
         "Error: \"host range\" during evaluation at (test.chai 1, 1)"},
        {"def f() { f() }\nf()", script::Error::Kind::Limit,
         "Call depth limit reached: more than 1000 nested calls", nullptr},
    };
    for (const ErrorCase& c : cases) {
        Host h;
        const script::Error e = h.fails(c.script);
        EXPECT_EQ(e.kind(), c.kind) << c.script;
        EXPECT_EQ(e.reason(), c.reason) << c.script;
        // A null text means that only kind and reason are compared, as for the call depth case.
        if (c.what) {
            EXPECT_STREQ(e.what(), c.what) << c.script;
        }
        // The longer report must begin with the exact text of what(), whatever it adds after that.
        EXPECT_EQ(e.report().substr(0, std::string(e.what()).size()), e.what());
    }
    // Every error is of the standard exception family.
    Host h;
    EXPECT_THROW(h.engine.eval("nope", "x"), std::exception);
}

TEST(Engine, StateStaysBetweenEvals)
{
    Host h;
    // Declares a global, a function that changes it and a plain top-level variable. All three must
    // be found by the later, separate evals.
    h.run("global count = 1\ndef next() { count = count + 1; count }\nvar top = \"kept\"");
    EXPECT_EQ(h.run("print(next())"), "2\n");
    EXPECT_EQ(h.run("print(next()); print(top)"), "3\nkept\n");
    // A failed eval leaves what ran before it.
    h.fails("count = 10\nnope()");
    // The assignment ran before the unknown name stopped the text, and it is not rolled back.
    EXPECT_EQ(h.run("print(count)"), "10\n");
    // A syntax error runs nothing.
    h.fails("count = 99\nvar x = (");
    // The whole text is parsed before its first statement runs, so count is still 10 and not 99.
    EXPECT_EQ(h.run("print(count)"), "10\n");
}

TEST(Engine, EvalFunctionGivesCallables)
{
    Host h;
    h.run("def shout(s) { s + \"!\" }\ndef both(a, b) { a + \"/\" + b }\ndef grow(s) { s += \"+\"; s }");
    // The text given to evalFunction is evaluated right away and its result is turned into a
    // std::function. A bare name yields the function defined under it, and a fun expression yields
    // a new one.
    auto byName = h.engine.evalFunction<std::string(const std::string&)>("shout", "__EVAL__");
    EXPECT_EQ(byName("hey"), "hey!");
    auto lambda = h.engine.evalFunction<int(int, int)>("fun(a, b) { a * b }", "__EVAL__");
    EXPECT_EQ(lambda(6, 7), 42);
    auto two = h.engine.evalFunction<std::string(std::string, std::string)>("both", "__EVAL__");
    EXPECT_EQ(two("a", "b"), "a/b");
    // Arguments are fresh values the script may change.
    auto grow = h.engine.evalFunction<std::string(std::string)>("grow", "__EVAL__");
    EXPECT_EQ(grow("x"), "x+");
    auto bump = h.engine.evalFunction<int(int)>("fun(n) { ++n; n += 10; n }", "__EVAL__");
    // The script changes its own copy: 1 becomes 2 by ++n and 12 by the addition.
    EXPECT_EQ(bump(1), 12);
    // Functions defined later are found at every lookup.
    h.run("def shout(int n) { n * 2 }");
    // The name now stands for two functions. The one typed int takes the 4 and doubles it, while
    // the earlier untyped one would try to append text.
    EXPECT_EQ((h.engine.evalFunction<int(int)>("shout", "__EVAL__")(4)), 8);

    // Not a function: an Error at conversion.
    try {
        // The text evaluates to the number 3, so the error must come from evalFunction itself,
        // before there is anything to call.
        h.engine.evalFunction<void()>("1 + 2", "__EVAL__");
        ADD_FAILURE() << "no error";
    } catch (const script::Error& e) {
        EXPECT_EQ(e.kind(), script::Error::Kind::Eval);
    }
    // No such name: an Error at conversion.
    EXPECT_THROW(h.engine.evalFunction<void()>("missing", "__EVAL__"), script::Error);
    // Wrong arity or types: an Error at call time.
    auto wrong = h.engine.evalFunction<std::string(const std::string&, const std::string&)>("shout", "__EVAL__");
    try {
        wrong("a", "b");
        ADD_FAILURE() << "no error";
    } catch (const script::Error& e) {
        EXPECT_EQ(e.reason(), "Function dispatch arity mismatch with function 'shout'");
    }
    // A result of the wrong kind.
    auto badResult = h.engine.evalFunction<int(const std::string&)>("shout", "__EVAL__");
    // The script function runs and returns "s!", which can't become the int that the signature
    // promises.
    EXPECT_THROW(badResult("s"), script::Error);
    // An error inside the callback.
    auto failing = h.engine.evalFunction<void()>("fun() { throw(\"inside\") }", "__EVAL__");
    try {
        failing();
        ADD_FAILURE() << "no error";
    } catch (const script::Error& e) {
        EXPECT_EQ(e.kind(), script::Error::Kind::Thrown);
        EXPECT_EQ(e.reason(), "Unhandled exception thrown of type string: inside");
    }
}

TEST(Engine, CallablesAndValuesOutliveTheEngineSafely)
{
    // Both are declared outside the block so that they are still held after the engine's
    // destructor has run.
    std::function<int()> f;
    script::Value v;
    {
        script::Engine e;
        // The array contains itself, so reference counts alone would never let it go. The value
        // taken from it below holds on to that cycle across the end of the engine.
        e.eval("global keep = [1, 2]\nkeep.push_back_ref(keep)", "x");
        f = e.evalFunction<int()>("fun() { 1 }", "x");
        v = e.eval("keep", "x");
        EXPECT_EQ(f(), 1);
    }
    // With its engine gone, the callable reports an ordinary script error and the value reads as
    // undefined. Neither may reach into the destroyed engine.
    EXPECT_THROW(f(), script::Error);
    EXPECT_TRUE(v.isUndefined());
}

TEST(Engine, NestedEntriesHaveTheirOwnStepBudget)
{
    script::Limits limits;
    // The budget applies to each entry from the host, including one made by a native in the middle
    // of another. Three nested loops of 1000 rounds add up to the printed 3000.
    limits.steps = 20000;
    std::ostringstream out;
    script::Engine engine(limits, out);
    engine.addFunction("Nested", [&engine]() {
        // Each nested entry may use its whole budget.
        return engine.eval("var n = 0\nwhile (n < 1000) { ++n }\nn", "__EVAL__").asInt();
    });
    engine.eval("var total = 0\nfor (var i = 0; i < 3; ++i) { total += Nested() }\nprint(total)", "t");
    EXPECT_EQ(out.str(), "3000\n");
}

TEST(Engine, LimitErrorsPassEveryCatchAndFinally)
{
    struct LimitCase {
        const char* script;
        const char* reasonStart;
    };
    // A script must not be able to swallow a limit, or a loop around try could run forever. The
    // catch and finally bodies print, so empty output proves that neither ran.
    const LimitCase cases[] = {
        {"while (true) { try { while (true) { } } catch (e) { } }", "Step limit reached"},
        {"try { while (true) { } } catch (e) { print(\"caught\") } finally { print(\"finally\") }",
         "Step limit reached"},
        {"def f(n) { try { f(n + 1) } catch (e) { print(\"caught\") } }\nf(0)", "Call depth limit reached"},
        {"var s = \"xxxxxxxxxxxxxxxx\"\nwhile (true) { try { s += s } catch (e) { } }", "Memory limit reached"},
    };
    for (const LimitCase& c : cases) {
        script::Limits limits;
        // Small limits end each case quickly. In the memory case the text starts at 16 bytes and
        // doubles, so 19 doublings would make 8 MiB and the memory limit comes long before the
        // step limit.
        limits.steps = 100000;
        limits.callDepth = 200;
        limits.memoryBytes = 8 << 20;
        std::ostringstream out;
        script::Engine engine(limits, out);
        try {
            engine.eval(c.script, "t");
            ADD_FAILURE() << "no error: " << c.script;
        } catch (const script::Error& e) {
            EXPECT_EQ(e.kind(), script::Error::Kind::Limit) << c.script;
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the rest of the reason open.
            EXPECT_EQ(e.reason().rfind(c.reasonStart, 0), 0u) << e.reason();
        }
        EXPECT_EQ(out.str(), "") << c.script;
        // The engine stays usable after a limit.
        engine.eval("print(\"still here\")", "t");
        EXPECT_EQ(out.str(), "still here\n");
    }
}

TEST(Engine, ParseAndSourceLimits)
{
    script::Limits limits;
    // The first three texts nest 60 levels against a limit of 50. The last one is flat but 2010
    // bytes long against a limit of 1000, so it tests the source size alone.
    limits.parseDepth = 50;
    limits.sourceBytes = 1000;
    script::Engine engine(limits);
    const script::Limits big;
    for (const std::string& text : {std::string(60, '(') + "1" + std::string(60, ')'),
                                    std::string(60, '!') + "true", std::string(60, '[') + std::string(60, ']'),
                                    "var x = 1\n" + std::string(2000, ' ')}) {
        try {
            engine.eval(text, "t");
            ADD_FAILURE() << "no error";
        } catch (const script::Error& e) {
            EXPECT_EQ(e.kind(), script::Error::Kind::Limit) << e.what();
        }
    }
    // Deep nesting with the default limits on a thread with a small stack:
    // an error, never a crash.
    std::string error;
    // The engine is created and used wholly on the worker thread. Only the error text is shared,
    // and it is read after join, so it needs no lock.
    std::thread worker([&] {
        script::Engine small;
        try {
            small.eval(std::string(100000, '(') + "1" + std::string(100000, ')'), "t");
        } catch (const script::Error& e) {
            error = e.reason();
        }
        try {
            // The second attempt recurses while running instead of while parsing, on the same
            // engine that has just refused the nested text.
            small.eval("def f(n) { f(n + 1) }\nf(0)", "t");
        } catch (const script::Error& e) {
            error += "|" + e.reason();
        }
    });
    worker.join();
    EXPECT_NE(error.find("limit reached"), std::string::npos) << error;
    (void)big;
}

TEST(Engine, OutputIsFlushedAsItIsWritten)
{
    // Flushing a stream calls sync on its buffer, so counting those calls makes flushes visible
    // that the collected text would not show.
    struct CountingBuf : std::stringbuf {
        int syncs = 0;
        int sync() override
        {
            ++syncs;
            return std::stringbuf::sync();
        }
    } buf;
    std::ostream out(&buf);
    script::Engine engine(script::Limits{}, out);
    engine.eval("print(1)\nputs(2)", "t");
    // print ends its line and puts does not, so there is no newline after the 2. At least one
    // flush is expected for each of the two writes.
    EXPECT_EQ(buf.str(), "1\n2");
    EXPECT_GE(buf.syncs, 2);
}

TEST(Engine, CyclesAreFreed)
{
    // LeakSanitizer checks the sanitizer build: everything below must go
    // with the engine, or while it runs.
    const char* scripts[] = {
        "var v = [1]\nv.push_back_ref(v)",
        "var f\nf = fun[f](n) { if (n == 0) { 0 } else { f(n - 1) } }\nprint(f(3))",
        "class Node { attr next; def Node() { } }\nvar a = Node()\nvar b = Node()\na.next := b\nb.next := a",
        "var m = Map()\nm[\"self\"] := m",
        "for (var i = 0; i < 300000; ++i) { var v = [i]; v.push_back_ref(v) }",
    };
    for (const char* s : scripts) {
        script::Limits limits;
        // The last script makes 300000 arrays that contain themselves. If none were freed while it
        // runs, 64 MiB would leave about 223 bytes for each, so cycles have to be collected during
        // the run and not just when the engine ends.
        limits.memoryBytes = 64 << 20;
        std::ostringstream out;
        script::Engine engine(limits, out);
        EXPECT_NO_THROW(engine.eval(s, "t")) << s;
    }
}

} // namespace

namespace {

TEST(Engine, BytesTheHostHoldsCountUntilTheEntryEnds)
{
    script::Limits limits;
    limits.memoryBytes = 8 << 20;
    std::ostringstream out;
    script::Engine engine(limits, out);
    // The native keeps nothing. It only charges the size of the request, standing in for a host
    // that queues the bytes until the entry is over.
    engine.addFunction("Queue", [&engine](const std::string& request) { engine.chargeMemory(request.size()); });
    engine.addFunction("Fits", [&engine](int bytes) { return engine.memoryAvailable() >= size_t(bytes); });
    const size_t before = engine.memoryAvailable();
    // The engine with its two natives already takes part of the limit before any script has run.
    ASSERT_LT(before, size_t(8) << 20);
    // Within one entry the queued bytes add up: a loop of 1 MiB requests
    // reaches the limit.
    try {
        // The text of 16 bytes doubles 16 times, which makes 1048576 bytes or 1 MiB. Less than 8
        // MiB was free at the start, so the eighth Queue call at the latest must fail.
        engine.eval("var r = \"0123456789abcdef\"\nfor (var i = 0; i < 16; ++i) { r += r }\n"
                    "while (true) { Queue(r) }",
                    "t");
        ADD_FAILURE() << "no limit";
    } catch (const script::Error& e) {
        EXPECT_EQ(e.kind(), script::Error::Kind::Limit);
        EXPECT_EQ(e.reason().rfind("Memory limit reached", 0), 0u) << e.reason();
    }
    // Released with the entry: the next one starts afresh (r stays).
    engine.eval("Queue(r); Queue(r)\nprint(Fits(4000000))", "t");
    EXPECT_EQ(out.str(), "true\n");
    EXPECT_GT(engine.lastEntrySteps(), 0u);
    // Memory does not return exactly to the first figure, because r still holds its 1 MiB. The
    // tolerance of 2 MiB covers that, but not the charges of the failed loop.
    EXPECT_NEAR(double(engine.memoryAvailable()), double(before), double(2 << 20));
}

} // namespace
