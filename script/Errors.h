// Exceptions that travel inside the interpreter. Only script::Error (Engine.h)
// leaves it.
#pragma once

#include "script/Box.h"

#include <exception>
#include <string>
#include <vector>

namespace script {

struct Node;

// A syntax error: the whole text runs nothing.
class ParseError : public std::exception {
public:
    ParseError(std::string reason, std::string file, int line, int col)
        : reason(std::move(reason)), file(std::move(file)), line(line), col(col)
    {
    }
    const char* what() const noexcept override { return reason.c_str(); }
    std::string reason, file;
    int line, col;
};

// A resource limit: ends the whole entry; no catch or finally sees it.
// Where an error happened, as the first line and the call stack report it.
struct Where {
    std::string file;
    int line = 0, col = 0;
    bool known = false;
};

class LimitError : public std::exception {
public:
    explicit LimitError(std::string reason) : reason(std::move(reason)) {}
    const char* what() const noexcept override { return reason.c_str(); }
    std::string reason;
    Where where;
};

// A script error (caught in scripts as an eval_error).
class EvalError : public std::exception {
public:
    explicit EvalError(std::string reason) : reason(std::move(reason)) {}
    const char* what() const noexcept override { return reason.c_str(); }

    std::string reason;
    std::string params;   // "(const int, string)" for a failed call, else ""
    std::string detail;   // lines of the detail block of the report
    Where where;
    std::vector<std::string> stack; // innermost first
    bool dispatchFailure = false;   // a guard treats these as "does not apply"
    bool parseError = false;        // a syntax error inside eval()
};

// A value thrown by throw() or by a built-in (runtime_error, out_of_range).
class ThrownValue : public std::exception {
public:
    explicit ThrownValue(BoxRef v) : value(std::move(v)) {}
    const char* what() const noexcept override { return "script exception"; }
    BoxRef value;
    bool fromScript = false; // throw() of the script, not a built-in's error
    Where where;
    std::vector<std::string> stack;
};

// break and continue that cross a function call.
struct BreakSignal {};
struct ContinueSignal {};

} // namespace script
