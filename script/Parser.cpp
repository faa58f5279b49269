/*
 * Turns script text into a tree of nodes by recursive descent, reading characters directly without
 * a token list. parseProgram() stores the text in a Program and runs a Parser over it; control
 * goes from statements() through statement() and equation() down the precedence levels to value(),
 * postfix() and primary(). A parse method returns null when nothing it knows starts at the current
 * position, and throws once a construct has begun but cannot be completed, so callers decide
 * whether an absent part is an error. Line ends separate statements, so each method chooses
 * between skipBlanks() and skipBlanksNL() where a construct may continue on the next line. Code
 * inside strings is read by nested parsers that share the program, the symbols and the depth
 * counter.
 */
#include "script/Parser.h"

#include "script/Errors.h"
#include "script/Numbers.h"
#include "script/Stack.h"

#include <cstring>
#include <limits>

namespace script {

// The text does not identify the operator: Sub and Neg both give "-", and Add and Plus both give
// "+".
const char* opText(Op op)
{
    switch (op) {
    case Op::None: return "";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Neg: return "-";
    case Op::Plus: return "+";
    case Op::Not: return "!";
    case Op::Compl: return "~";
    case Op::Inc: return "++";
    case Op::Dec: return "--";
    case Op::Assign: return "=";
    case Op::RefAssign: return ":=";
    case Op::AddAssign: return "+=";
    case Op::SubAssign: return "-=";
    case Op::MulAssign: return "*=";
    case Op::DivAssign: return "/=";
    case Op::ModAssign: return "%=";
    case Op::ShlAssign: return "<<=";
    case Op::ShrAssign: return ">>=";
    case Op::AndAssign: return "&=";
    case Op::OrAssign: return "|=";
    case Op::XorAssign: return "^=";
    }
    return "";
}

// Gives back the bytes charged for this program, so the heap must still exist when a charged
// program dies. The count is made signed before it is negated; the negative of an unsigned one
// would be a huge positive number.
Program::~Program()
{
    if (heap && chargedBytes)
        heap->chargeExtra(-static_cast<ptrdiff_t>(chargedBytes));
}

// The node's source text on one line: runs of blanks and line ends become one space, and those at
// either end vanish. Text is cut with "..." once it exceeds 80 characters. A node whose range is
// empty or reaches outside the source gives an empty string.
std::string Program::snippet(const Node* n) const
{
    if (n->end <= n->begin || n->end > source.size())
        return std::string();
    std::string s = source.substr(n->begin, n->end - n->begin);
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
        if (out.size() > 80) {
            out += "...";
            break;
        }
    }
    return out;
}

namespace {

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The test for zero is needed because strchr also finds the terminating zero of its string;
// without it the end of the text would count as an operator character.
bool isOpChar(char c) { return c && std::strchr("?+-*/|&^=.<>", c) != nullptr; }

// The operators binop() must not split. A new binary operator that begins with a shorter one
// belongs here as well as in kLevels, or the shorter one would match first.
const char* const kBinaryOps[] = {"||", "&&", "|", "^", "&", "==", "!=", "<", "<=", ">", ">=",
                                  "<<", ">>", "+", "-", "*", "/", "%"};

bool isBinaryOp(const std::string& s)
{
    for (const char* op : kBinaryOps)
        if (s == op)
            return true;
    return false;
}

// From the loosest binding to the tightest. The values index kLevels, and binaryLevel() reaches
// the next tighter level by adding 1, so both orders must stay the same.
enum Level { LogicalOr, LogicalAnd, BitwiseOr, BitwiseXor, BitwiseAnd, Equality, Comparison, Shift, Addition,
             Multiplication, LevelCount };

struct LevelOp {
    const char* text;
    Op op;
};

// The operators of one level and the name used in its error message. Unused slots are zero-filled,
// and their null text ends the search in binaryLevel().
struct LevelInfo {
    const char* name;
    LevelOp ops[4];
};

// The logical operators carry Op::None because binaryLevel() gives them node kinds of their own.
const LevelInfo kLevels[LevelCount] = {
    {"Logical_Or", {{"||", Op::None}}},
    {"Logical_And", {{"&&", Op::None}}},
    {"Bitwise_Or", {{"|", Op::BitOr}}},
    {"Bitwise_Xor", {{"^", Op::BitXor}}},
    {"Bitwise_And", {{"&", Op::BitAnd}}},
    {"Equality", {{"==", Op::Eq}, {"!=", Op::Ne}}},
    {"Comparison", {{"<=", Op::Le}, {">=", Op::Ge}, {"<", Op::Lt}, {">", Op::Gt}}},
    {"Shift", {{"<<", Op::Shl}, {">>", Op::Shr}}},
    {"Addition", {{"+", Op::Add}, {"-", Op::Sub}}},
    {"Multiplication", {{"*", Op::Mul}, {"/", Op::Div}, {"%", Op::Mod}}},
};

const LevelOp kAssignOps[] = {
    {"<<=", Op::ShlAssign}, {">>=", Op::ShrAssign}, {":=", Op::RefAssign}, {"+=", Op::AddAssign},
    {"-=", Op::SubAssign},  {"*=", Op::MulAssign},  {"/=", Op::DivAssign}, {"%=", Op::ModAssign},
    {"&=", Op::AndAssign},  {"^=", Op::XorAssign},  {"|=", Op::OrAssign},  {"=", Op::Assign},
};

// The first match wins, so the two-character operators must come first; otherwise --x would be
// read as two negations.
const LevelOp kPrefixOps[] = {
    {"++", Op::Inc}, {"--", Op::Dec}, {"-", Op::Neg}, {"+", Op::Plus}, {"!", Op::Not}, {"~", Op::Compl},
};

class Parser {
public:
    // The text is only viewed and must outlive the parser. A nested parser gets the offset, line
    // and column at which its part begins, so its nodes carry positions in the whole source, and
    // the same depth counter, so nesting through strings counts towards one limit.
    Parser(Program& prog, Symbols& syms, std::string_view text, uint32_t base, int line, int col,
           uint32_t maxDepth, uint32_t& depth)
        : P(prog), syms(syms), s(text), base(base), line(line), col(col), maxDepth(maxDepth), depth(depth)
    {
    }

    Node* file(bool allowShebang)
    {
        // The line is stepped over with advance() so that the lines after it keep their numbers.
        if (allowShebang && s.size() >= 2 && s[0] == '#' && s[1] == '!') {
            while (pos < s.size() && s[pos] != '\n')
                advance();
            if (pos < s.size())
                advance();
        }
        Node* root = mk(NK::File, line, col);
        statements(root, true);
        skipBlanks();
        // statements() stops quietly at a '}' or at a character that starts nothing; at the
        // outermost level either one is an error.
        if (pos < s.size())
            fail("Unparsed input");
        finish(root);
        return root;
    }

private:
    Program& P;
    Symbols& syms;
    std::string_view s;
    // Offset of s within the program's source. base + pos is what nodes store as begin and end.
    uint32_t base;
    size_t pos = 0;
    int line, col;
    uint32_t maxDepth;
    // Shared by reference with the parsers of in-string code.
    uint32_t& depth;
    int blockDepth = 0;

    // ---- characters ----

    char cur(size_t ahead = 0) const { return pos + ahead < s.size() ? s[pos + ahead] : '\0'; }
    bool atEnd() const { return pos >= s.size(); }

    // Must not be called at the end of the text. Moving forward through here keeps line and col in
    // step with pos; a column is one byte, a tab included.
    void advance()
    {
        if (s[pos] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
        ++pos;
    }
    void advance(size_t n)
    {
        while (n-- && pos < s.size())
            advance();
    }

    // A position to return to after looking ahead. It holds the line and column too, since they
    // could not be worked out backwards from pos alone.
    struct Mark {
        size_t pos;
        int line, col;
    };
    Mark mark() const { return {pos, line, col}; }
    void reset(const Mark& m)
    {
        pos = m.pos;
        line = m.line;
        col = m.col;
    }

    [[noreturn]] void fail(const std::string& reason) const { failAt(reason, line, col); }
    [[noreturn]] void failAt(const std::string& reason, int l, int c) const
    {
        throw ParseError(reason, P.file, l, c);
    }

    // A '\r' counts only as part of "\r\n". Alone it is neither a line end nor a blank, so it
    // stops the statement scan like any other unknown character.
    bool isNL() const { return cur() == '\n' || (cur() == '\r' && cur(1) == '\n'); }

    // To be called only where isNL() holds: the last advance() takes the '\n' in either form.
    void skipNL()
    {
        if (cur() == '\r')
            advance();
        advance();
    }

    // Blanks and comments, never a line end.
    void skipBlanks()
    {
        for (;;) {
            const char c = cur();
            if (c == ' ' || c == '\t') {
                advance();
            } else if (c == '/' && cur(1) == '/') {
                while (!atEnd() && !isNL())
                    advance();
            } else if (c == '/' && cur(1) == '*') {
                advance(2);
                while (!atEnd() && !(cur() == '*' && cur(1) == '/'))
                    advance();
                // Steps over the closing mark. A comment that is never closed runs to the end of
                // the text, where this bounded advance does nothing.
                advance(2);
            } else {
                return;
            }
        }
    }

    void skipBlanksNL()
    {
        for (;;) {
            skipBlanks();
            if (!isNL())
                return;
            skipNL();
        }
    }

    // Blanks, line ends and ';'.
    void skipSeparators()
    {
        for (;;) {
            skipBlanks();
            if (isNL())
                skipNL();
            else if (cur() == ';')
                advance();
            else
                return;
        }
    }

    bool startsWith(const char* t) const
    {
        const size_t n = std::strlen(t);
        // substr() shortens the view near the end, so a rest shorter than t compares unequal.
        return s.substr(pos, n) == std::string_view(t, n);
    }

    // The character behind the word must not continue a name: "iffy" is no "if". Blanks are not
    // skipped, so the caller must already stand on the word.
    bool peekKeyword(const char* kw) const
    {
        const size_t n = std::strlen(kw);
        return startsWith(kw) && !isIdentChar(cur(n));
    }

    // Consumes the word if it is there. Leading blanks are consumed even when it is not, so a
    // caller that must not move takes a mark first.
    bool keyword(const char* kw)
    {
        skipBlanks();
        if (!peekKeyword(kw))
            return false;
        advance(std::strlen(kw));
        return true;
    }

    bool punct(char c)
    {
        skipBlanks();
        if (cur() != c)
            return false;
        advance();
        return true;
    }

    // A ':' that is not '::' or ':='.
    bool colon()
    {
        skipBlanks();
        if (cur() != ':' || cur(1) == ':' || cur(1) == '=')
            return false;
        advance();
        return true;
    }

    // A binary operator symbol, refused when the next character would make
    // another operator of it (so a<-b is a < -b and <= is read whole).
    bool binop(const char* op)
    {
        if (!startsWith(op))
            return false;
        const size_t n = std::strlen(op);
        const char c = cur(n);
        if (isOpChar(c)) {
            // In a += b the '+' must stay unread for equation(), which handles assignments, and in
            // a <= b the '<' alone must not match.
            if (c == '=')
                return false;
            // For a << b the '<' is refused, as "<<" is an operator. For a--b the '-' is accepted,
            // as "--" is no binary one, and the second '-' becomes a prefix of b.
            if (isBinaryOp(std::string(op) + c))
                return false;
        }
        advance(n);
        return true;
    }

    // ---- nodes ----

    Node* mk(NK k, int l, int c)
    {
        Node* n = P.make(k);
        n->line = l;
        n->col = c;
        n->begin = base + static_cast<uint32_t>(pos);
        return n;
    }
    Node* mkAt(NK k, const Mark& m)
    {
        Node* n = mk(k, m.line, m.col);
        n->begin = base + static_cast<uint32_t>(m.pos);
        return n;
    }
    // Sets the end to the current position, exclusive. Called after the last character of the
    // construct and before any line ends behind it are skipped, or these would belong to the node.
    Node* finish(Node* n)
    {
        n->end = base + static_cast<uint32_t>(pos);
        return n;
    }
    // A node that starts where its first child starts.
    Node* around(NK k, Node* first)
    {
        Node* n = P.make(k);
        n->line = first->line;
        n->col = first->col;
        n->begin = first->begin;
        n->kids.push_back(first);
        return n;
    }

    // Holds one nesting level for as long as it lives. The levels count guarded calls, not
    // brackets: for the statement ((1)) equation() takes one, and value() and each parenthesis one
    // more, six in all. A further pair adds two, so a limit of 256 allows 127 pairs.
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& p) : p(p)
        {
            if (++p.depth > p.maxDepth) {
                // A constructor that throws gets no destructor call, so the level is given back by
                // hand here and after checkStack().
                --p.depth;
                LimitError e("Parse depth limit reached: more than " + std::to_string(p.maxDepth) +
                             " nested brackets, blocks or prefix operators");
                e.where = {p.P.file, p.line, p.col, true};
                throw e;
            }
            try {
                // The count alone does not protect a thread with a small stack. The error is
                // caught by reference, gets the script position, and the same object is thrown on.
                checkStack();
            } catch (LimitError& e) {
                --p.depth;
                e.where = {p.P.file, p.line, p.col, true};
                throw;
            }
        }
        ~DepthGuard() { --p.depth; }
    };

    // Reads a plain or a backquoted name. The quotes are not part of the symbol, so `x` and x are
    // the same name, but between them any character except a line end is allowed, words such as
    // while included. Leading blanks are consumed even when no name follows.
    bool identifier(Sym& out)
    {
        skipBlanks();
        if (isIdentStart(cur())) {
            const size_t from = pos;
            while (isIdentChar(cur()))
                advance();
            out = syms.intern(s.substr(from, pos - from));
            return true;
        }
        if (cur() == '`') {
            advance();
            const size_t from = pos;
            while (!atEnd() && cur() != '`') {
                if (cur() == '\n' || cur() == '\r')
                    fail("Carriage return in identifier literal");
                advance();
            }
            if (atEnd())
                fail("Incomplete identifier literal");
            if (pos == from)
                fail("Missing contents of identifier literal");
            out = syms.intern(s.substr(from, pos - from));
            advance();
            return true;
        }
        return false;
    }

    // ---- statements ----

    void statements(Node* into, bool topLevel)
    {
        bool needSeparator = false;
        for (;;) {
            skipBlanks();
            if (atEnd() || cur() == '}')
                return;
            if (cur() == ';' || isNL()) {
                if (cur() == ';')
                    advance();
                else
                    skipNL();
                needSeparator = false;
                continue;
            }
            const Mark start = mark();
            bool simple = false;
            Node* st = statement(topLevel, simple);
            if (!st) {
                if (pos != start.pos)
                    continue; // a comment, which ate its line end
                return;
            }
            // A simple statement needs a line end or ';' before the next one, while one that ends
            // in a block does not: "a b" fails, "if (x) {} b" passes. The test comes after the
            // second statement has been read, so text that starts no statement gets its own error
            // instead.
            if (needSeparator)
                failAt("Two expressions missing line separator", start.line, start.col);
            into->kids.push_back(st);
            needSeparator = simple;
        }
    }

    // Expects blanks to be skipped already. Keywords are tested before expressions, since
    // primary() would read them as names. The flag simple tells statements() whether a separator
    // must follow.
    Node* statement(bool topLevel, bool& simple)
    {
        simple = false;
        if (cur() == '#')
            return annotated(topLevel);
        if (peekKeyword("def"))
            return def(std::string(), nullptr);
        if (peekKeyword("try"))
            return tryStatement();
        if (peekKeyword("if"))
            return ifStatement();
        if (peekKeyword("while"))
            return whileStatement();
        if (peekKeyword("for"))
            return forStatement();
        if (peekKeyword("switch"))
            return switchStatement();
        if (peekKeyword("class")) {
            if (!topLevel || blockDepth > 0)
                fail("Class definitions only allowed at top scope");
            return classStatement();
        }
        if (cur() == '{')
            return block();
        simple = true;
        if (peekKeyword("return")) {
            const Mark m = mark();
            advance(6);
            skipBlanks();
            Node* n = mkAt(NK::Return, m);
            // A line end also ends the return, so a value on the next line is a statement of its
            // own.
            if (!atEnd() && !isNL() && cur() != ';' && cur() != '}') {
                // Takes no assignment: in "return a = 1" the '=' is left over and the text is
                // refused. With a value present, the node takes the value's line and column.
                if (Node* e = operatorExpr()) {
                    n->kids.push_back(e);
                    n->line = e->line;
                    n->col = e->col;
                }
            }
            return finish(n);
        }
        if (peekKeyword("break") || peekKeyword("continue")) {
            const bool isBreak = peekKeyword("break");
            Node* n = mk(isBreak ? NK::Break : NK::Continue, line, col);
            advance(isBreak ? 5 : 8);
            return finish(n);
        }
        return equation();
    }

    // '#' lines: the annotation of a following def, else a comment.
    std::string annotationLines()
    {
        std::string text;
        while (cur() == '#') {
            while (!atEnd() && !isNL())
                text += s[pos], advance();
            if (isNL()) {
                if (cur() == '\r')
                    text += '\r';
                text += '\n';
                skipNL();
            }
            skipBlanks();
        }
        return text;
    }

    Node* annotated(bool topLevel)
    {
        const std::string text = annotationLines();
        const Mark after = mark();
        skipBlanksNL();
        if (peekKeyword("def"))
            return def(text, nullptr);
        (void)topLevel;
        // No def follows, so the lines were a comment. The position stays behind them while null
        // is returned; statements() tells this from unreadable text by the position having moved.
        reset(after);
        return nullptr;
    }

    // Returns null if there is no '{' here, with only blanks consumed, so the caller can choose
    // the error text.
    Node* block()
    {
        skipBlanks();
        if (cur() != '{')
            return nullptr;
        DepthGuard guard(*this);
        Node* b = mk(NK::Block, line, col);
        advance();
        ++blockDepth;
        statements(b, false);
        --blockDepth;
        skipBlanks();
        // Reached both when the text ends too soon and when statements() gave up on something it
        // could not read.
        if (cur() != '}')
            fail("Incomplete block");
        advance();
        return finish(b);
    }

    Node* requireBlock(const char* reason)
    {
        skipBlanksNL();
        Node* b = block();
        if (!b)
            fail(reason);
        return b;
    }

    // One name is the parameter itself; with two, as in "int x", the first goes to name2 and the
    // second to name.
    Node* param(bool required, const char* reason)
    {
        skipBlanks();
        const Mark m = mark();
        Sym first = nullptr;
        if (!identifier(first)) {
            if (required)
                fail(reason);
            return nullptr;
        }
        Node* p = mkAt(NK::Param, m);
        Sym second = nullptr;
        const Mark afterFirst = mark();
        if (identifier(second)) {
            p->name2 = first;
            p->name = second;
        } else {
            // Looking for a second name skipped blanks; going back keeps them out of the node.
            reset(afterFirst);
            p->name = first;
        }
        return finish(p);
    }

    // Items separated by ',' up to the closing character, line ends allowed
    // around them; `item` parses one (or fails). Returns where the last item
    // ended, where a missing closing character is reported.
    template <class Item>
    Mark listUntil(char close, Item item)
    {
        // The empty list is settled here, before any item is asked for. After a ',' an item is
        // required, so a trailing comma makes the item's own parser fail. The closing character is
        // left to the caller.
        skipBlanksNL();
        Mark last = mark();
        if (cur() == close)
            return last;
        for (;;) {
            item();
            last = mark();
            skipBlanksNL();
            if (cur() != ',')
                return last;
            advance();
            skipBlanksNL();
        }
    }

    // "(" [param {"," param}] ")".
    Node* paramList(const char* reason)
    {
        // Expects to stand on the '('. The reason is the caller's text for a missing ')'.
        Node* list = mk(NK::Params, line, col);
        advance(); // '('
        listUntil(')', [&] { list->kids.push_back(param(true, "Unexpected value in parameter list")); });
        if (cur() != ')')
            fail(reason);
        advance();
        return finish(list);
    }

    // Builds a node with three children in fixed places: parameters, guard and body. The guard's
    // place holds null when there is none. For "def A::f(x) : x > 0 { }" name2 is A and name is f;
    // inside a class body cls fills name2 when the name has no such prefix.
    Node* def(const std::string& annotation, Sym cls)
    {
        skipBlanks();
        advance(3); // def
        skipBlanks();
        const Mark nameAt = mark();
        Sym name = nullptr;
        if (!identifier(name))
            fail("Missing function name in definition");
        Node* d = mkAt(NK::Def, nameAt);
        d->text = annotation;
        if (startsWith("::")) {
            advance(2);
            d->name2 = name;
            skipBlanks();
            if (!identifier(name))
                fail("Missing method name in definition");
        } else {
            d->name2 = cls;
        }
        d->name = name;
        skipBlanks();
        Node* params;
        if (cur() == '(')
            params = paramList("Incomplete function definition");
        else
            params = mk(NK::Params, line, col);
        d->kids.push_back(params);
        const Mark beforeGuard = mark();
        skipBlanksNL();
        Node* guardExpr = nullptr;
        if (colon()) {
            skipBlanksNL();
            guardExpr = operatorExpr();
            if (!guardExpr)
                fail("Missing guard expression for function");
        } else {
            // The guard may stand on a later line, which is known only after line ends have been
            // skipped; without a ':' the position goes back.
            reset(beforeGuard);
        }
        d->kids.push_back(guardExpr);
        skipSeparators();
        Node* body = block();
        if (!body)
            fail("Incomplete function definition");
        d->kids.push_back(body);
        return finish(d);
    }

    // Reads the class body directly instead of through block(), because it accepts only def and
    // attribute declarations. The class name is passed on as name2 of each method and attribute.
    Node* classStatement()
    {
        advance(5); // class
        skipBlanks();
        const Mark nameAt = mark();
        Sym name = nullptr;
        if (!identifier(name))
            fail("Missing class name in definition");
        Node* c = mkAt(NK::Class, nameAt);
        c->name = name;
        skipBlanksNL();
        if (cur() != '{')
            fail("Incomplete 'class' block");
        DepthGuard guard(*this);
        advance();
        for (;;) {
            skipSeparators();
            if (cur() == '}') {
                advance();
                return finish(c);
            }
            std::string annotation;
            if (cur() == '#') {
                annotation = annotationLines();
                continue;
            }
            if (peekKeyword("def")) {
                c->kids.push_back(def(annotation, name));
                continue;
            }
            if (peekKeyword("attr") || peekKeyword("var") || peekKeyword("auto")) {
                // The length must match the word found, and is worked out before the position
                // moves: four characters for attr and auto, three for var.
                advance(peekKeyword("attr") || peekKeyword("auto") ? 4 : 3);
                skipBlanks();
                const Mark at = mark();
                Sym attr = nullptr;
                if (!identifier(attr))
                    fail("Missing attribute name in definition");
                Node* a = mkAt(NK::AttrDecl, at);
                a->name = attr;
                a->name2 = name;
                c->kids.push_back(finish(a));
                continue;
            }
            fail("Incomplete class block");
        }
    }

    // "(" operator ")" of if, while, switch, case.
    Node* condition(const char* reason)
    {
        skipBlanks();
        if (cur() != '(')
            fail(reason);
        advance();
        // An assignment is not accepted here, so "if (a = b)" fails at the '=' with the caller's
        // reason.
        Node* e = operatorExpr();
        if (!e)
            fail(reason);
        skipBlanks();
        if (cur() != ')')
            fail(reason);
        advance();
        return e;
    }

    // Children are the condition, the block and, if present, what follows else: a block or another
    // If node. "if (a) {1} else if (b) {2} else {3}" becomes If(a, {1}, If(b, {2}, {3})). The
    // variable last points to the innermost If, so a long chain is built in this loop without
    // deeper recursion.
    Node* ifStatement()
    {
        advance(2);
        Node* cond = condition("Incomplete 'if' expression");
        Node* n = around(NK::If, cond);
        n->kids.push_back(requireBlock("Incomplete 'if' block"));
        Node* last = n;
        for (;;) {
            const Mark m = mark();
            skipBlanksNL();
            if (!keyword("else")) {
                // Without an else, the line ends just skipped are handed back, and the node ends
                // at its block.
                reset(m);
                break;
            }
            skipBlanksNL();
            if (keyword("if")) {
                Node* c2 = condition("Incomplete 'else if' expression");
                Node* elif = around(NK::If, c2);
                elif->kids.push_back(requireBlock("Incomplete 'else if' block"));
                finish(elif);
                last->kids.push_back(elif);
                last = elif;
                continue;
            }
            last->kids.push_back(requireBlock("Incomplete 'else' block"));
            break;
        }
        return finish(n);
    }

    Node* whileStatement()
    {
        advance(5);
        Node* cond = condition("Incomplete 'while' expression");
        Node* n = around(NK::While, cond);
        n->kids.push_back(requireBlock("Incomplete 'while' block"));
        return finish(n);
    }

    // A line end serves as well as ';' between the parts of a for.
    bool forSeparator()
    {
        skipBlanks();
        if (cur() == ';') {
            advance();
            return true;
        }
        if (isNL()) {
            skipNL();
            return true;
        }
        return false;
    }

    Node* forStatement()
    {
        const Mark at = mark();
        advance(3);
        skipBlanks();
        if (cur() != '(')
            fail("Incomplete 'for' expression");
        advance();
        Node* n = mkAt(NK::For, at);
        skipBlanks();
        Node* init = equation();
        if (!forSeparator())
            fail("'for' loop initial statment missing");
        skipBlanks();
        Node* cond = equation();
        if (!forSeparator())
            fail("'for' loop condition missing");
        skipBlanks();
        Node* step = equation();
        skipBlanks();
        if (cur() != ')')
            fail("Incomplete 'for' expression");
        advance();
        // Any part may be absent: "for (;;) {}" stores three nulls. The places stay fixed, with
        // the block as the fourth child. The node's line and column come from the first part
        // present, or from the keyword if there is none.
        n->kids = {init, cond, step};
        Node* first = init ? init : (cond ? cond : step);
        if (first) {
            n->line = first->line;
            n->col = first->col;
        }
        n->kids.push_back(requireBlock("Incomplete 'for' block"));
        return finish(n);
    }

    // The first child is the value, followed by the Case and Default nodes in source order. A Case
    // holds its expression and block, a Default just its block.
    Node* switchStatement()
    {
        advance(6);
        Node* value = condition("Incomplete 'switch' expression");
        Node* n = around(NK::Switch, value);
        skipBlanksNL();
        if (cur() != '{')
            fail("Incomplete 'switch' expression");
        DepthGuard guard(*this);
        advance();
        for (;;) {
            skipSeparators();
            if (cur() == '}') {
                advance();
                return finish(n);
            }
            if (keyword("case")) {
                Node* e = condition("Incomplete 'case' expression");
                Node* c = around(NK::Case, e);
                c->kids.push_back(requireBlock("Incomplete 'case' block"));
                n->kids.push_back(finish(c));
                continue;
            }
            if (peekKeyword("default")) {
                Node* c = mk(NK::Default, line, col);
                advance(7);
                c->kids.push_back(requireBlock("Incomplete 'default' block"));
                n->kids.push_back(finish(c));
                continue;
            }
            fail("Incomplete block");
        }
    }

    // The first child is the body, then come the catches in source order and last an optional
    // finally. A Catch holds its guard, or null, and its block, so the block is its second child
    // in either case.
    Node* tryStatement()
    {
        const Mark at = mark();
        advance(3);
        Node* body = requireBlock("Incomplete 'try' block");
        Node* n = around(NK::Try, body);
        // around() starts the node at the body; the source range is moved back to cover the word
        // try. Line and column remain those of the body.
        n->begin = base + static_cast<uint32_t>(at.pos);
        for (;;) {
            const Mark m = mark();
            skipBlanksNL();
            if (!peekKeyword("catch")) {
                reset(m);
                break;
            }
            Node* c = mk(NK::Catch, line, col);
            advance(5);
            skipBlanks();
            Node* guardExpr = nullptr;
            if (cur() == '(') {
                advance();
                Node* p = param(true, "Incomplete 'catch' expression");
                c->name = p->name;
                c->name2 = p->name2;
                skipBlanks();
                if (cur() != ')')
                    fail("Incomplete 'catch' expression");
                advance();
                if (colon()) {
                    skipBlanksNL();
                    guardExpr = operatorExpr();
                    if (!guardExpr)
                        fail("Missing guard expression for catch");
                }
            }
            c->kids.push_back(guardExpr);
            c->kids.push_back(requireBlock("Incomplete 'catch' block"));
            n->kids.push_back(finish(c));
        }
        const Mark m = mark();
        skipBlanksNL();
        if (peekKeyword("finally")) {
            Node* f = mk(NK::Finally, line, col);
            advance(7);
            f->kids.push_back(requireBlock("Incomplete 'finally' block"));
            n->kids.push_back(finish(f));
        } else {
            reset(m);
        }
        return finish(n);
    }

    // ---- expressions ----

    Node* equation()
    {
        DepthGuard guard(*this);
        Node* lhs = operatorExpr();
        if (!lhs)
            return nullptr;
        skipBlanks();
        for (const LevelOp& a : kAssignOps) {
            if (!startsWith(a.text))
                continue;
            const size_t n = std::strlen(a.text);
            if (a.op == Op::Assign && cur(1) == '=')
                break; // "==" is no assignment
            advance(n);
            skipBlanksNL();
            Node* rhs = equation();
            if (!rhs)
                fail("Incomplete equation");
            Node* e = around(NK::Assign, lhs);
            e->op = a.op;
            e->kids.push_back(rhs);
            return finish(e);
        }
        return lhs;
    }

    // Conditions group from the left, since each branch is read by binaryLevel() and the loop
    // wraps the finished ternary as the next condition: a ? b : c ? d : e becomes (a ? b : c) ? d
    // : e. A ternary inside a branch therefore needs parentheses.
    Node* operatorExpr()
    {
        Node* c = binaryLevel(LogicalOr);
        if (!c)
            return nullptr;
        for (;;) {
            skipBlanks();
            if (cur() != '?')
                return c;
            advance();
            skipBlanksNL();
            Node* a = binaryLevel(LogicalOr);
            if (!a)
                fail("Incomplete Ternary Condition expression");
            if (!colon())
                fail("Incomplete Ternary Condition expression");
            skipBlanks();
            Node* b = binaryLevel(LogicalOr);
            if (!b)
                fail("Incomplete Ternary Condition expression");
            Node* t = around(NK::Ternary, c);
            t->kids.push_back(a);
            t->kids.push_back(b);
            c = finish(t);
        }
    }

    // Reads one operand of the next tighter level, then folds further ones in from the left: for 1
    // - 2 - 3 the first round makes (1 - 2) the left side of the second. In 1 + 2 * 3 the right
    // operand is read one level tighter, so 2 * 3 is complete before the sum is built.
    Node* binaryLevel(int level)
    {
        Node* lhs = level == Multiplication ? value() : binaryLevel(level + 1);
        if (!lhs)
            return nullptr;
        const LevelInfo& info = kLevels[level];
        for (;;) {
            skipBlanks();
            const LevelOp* found = nullptr;
            for (const LevelOp& o : info.ops) {
                if (!o.text)
                    break;
                if (binop(o.text)) {
                    found = &o;
                    break;
                }
            }
            if (!found)
                return lhs;
            // After an operator the expression must go on, so line ends are allowed here. Before
            // an operator they are not: there the line end closes the statement.
            skipBlanksNL();
            Node* rhs = level == Multiplication ? value() : binaryLevel(level + 1);
            if (!rhs)
                fail(std::string("Incomplete ") + info.name + " expression");
            NK kind = NK::Binary;
            if (level == LogicalOr)
                kind = NK::Or;
            else if (level == LogicalAnd)
                kind = NK::And;
            Node* n = around(kind, lhs);
            n->op = found->op;
            n->kids.push_back(rhs);
            lhs = finish(n);
        }
    }

    // Called with the keyword already consumed. A '&' sets ref, and line and column move to the
    // name. Any initial value is left for equation().
    Node* declaration(NK kind, const char* incomplete)
    {
        Node* n = mk(kind, line, col);
        skipBlanks();
        if (cur() == '&') {
            advance();
            n->ref = true;
            skipBlanks();
            const Mark at = mark();
            if (!identifier(n->name))
                fail("Incomplete '&' expression");
            n->line = at.line;
            n->col = at.col;
            return finish(n);
        }
        const Mark at = mark();
        if (!identifier(n->name))
            fail(incomplete);
        n->line = at.line;
        n->col = at.col;
        return finish(n);
    }

    Node* value()
    {
        DepthGuard guard(*this);
        skipBlanks();
        // A declaration is read as a value so that it can stand on the left of an assignment: "var
        // x = 5" becomes Assign(VarDecl x, 5), with no rule of its own.
        if (keyword("var") || keyword("auto"))
            return declaration(NK::VarDecl, "Incomplete variable declaration");
        if (keyword("global") || keyword("GLOBAL"))
            return declaration(NK::GlobalDecl, "Incomplete global declaration");
        if (peekKeyword("attr")) {
            advance(4);
            skipBlanks();
            const Mark at = mark();
            Sym cls = nullptr, attr = nullptr;
            if (!identifier(cls) || !startsWith("::"))
                fail("Incomplete attribute declaration");
            advance(2);
            if (!identifier(attr))
                fail("Missing attribute name in definition");
            Node* n = mkAt(NK::AttrDecl, at);
            n->name = attr;
            n->name2 = cls;
            return finish(n);
        }
        for (const LevelOp& p : kPrefixOps) {
            if (!startsWith(p.text))
                continue;
            Node* n = mk(NK::Prefix, line, col);
            advance(std::strlen(p.text));
            // The operand is again a value, so prefixes can be stacked, and what follows a name
            // binds tighter: -a.b negates a.b. Binary operators are handled above this level, so
            // -a * b multiplies the negated a.
            Node* operand = value();
            if (!operand)
                fail(std::string("Incomplete prefix '") + p.text + "' expression");
            n->op = p.op;
            n->kids.push_back(operand);
            return finish(n);
        }
        return postfix();
    }

    // Wraps the value in one node per suffix, from left to right: a.f(1)[0] becomes Dot(a, f),
    // then Method(a, 1), then Index of that with 0. Only blanks are skipped before a suffix, so a
    // '(' or '[' at the start of the next line begins a new statement.
    Node* postfix()
    {
        Node* p = primary();
        if (!p)
            return nullptr;
        for (;;) {
            skipBlanks();
            if (cur() == '(') {
                DepthGuard guard(*this);
                Node* call;
                // A Dot followed by '(' is turned into a Method in place: it keeps the object as
                // first child and the name, and the arguments are added behind.
                if (p->kind == NK::Dot) {
                    call = p;
                    call->kind = NK::Method;
                } else {
                    call = around(NK::Call, p);
                }
                advance();
                const Mark last = listUntil(')', [&] {
                    Node* arg = equation();
                    if (!arg)
                        fail("Incomplete function call");
                    call->kids.push_back(arg);
                });
                // A missing ')' is reported where the last argument ended.
                if (cur() != ')')
                    failAt("Incomplete function call", last.line, last.col);
                advance();
                p = finish(call);
            } else if (cur() == '[') {
                DepthGuard guard(*this);
                advance();
                skipBlanks();
                Node* idx = operatorExpr();
                if (!idx)
                    fail("Incomplete array access");
                skipBlanks();
                if (cur() != ']')
                    fail("Incomplete array access");
                advance();
                Node* n = around(NK::Index, p);
                n->kids.push_back(idx);
                p = finish(n);
            } else if (cur() == '.' && cur(1) != '.') {
                advance();
                Sym name = nullptr;
                if (!identifier(name))
                    fail("Incomplete dot access fun call");
                Node* n = around(NK::Dot, p);
                n->name = name;
                p = finish(n);
            } else {
                return p;
            }
        }
    }

    // Covers the source from the mark to the current position, so the literal must be consumed
    // before this is called.
    Node* constant(const Mark& at, BoxRef v)
    {
        Node* n = mkAt(NK::Const, at);
        n->value = std::move(v);
        return finish(n);
    }

    Node* primary()
    {
        skipBlanks();
        const char c = cur();
        if (peekKeyword("fun"))
            return lambda();
        if (isDigit(c) || (c == '.' && isDigit(cur(1))))
            return number();
        if (c == '"')
            return stringLiteral();
        if (c == '\'')
            return charLiteral();
        if (c == '(') {
            // Parentheses produce no node; they only start again at the loosest operator level.
            // Line ends directly inside them are not skipped.
            DepthGuard guard(*this);
            advance();
            skipBlanks();
            Node* e = operatorExpr();
            if (!e)
                fail("Incomplete expression");
            skipBlanks();
            if (cur() != ')')
                fail("Missing closing parenthesis ')'");
            advance();
            return e;
        }
        if (c == '[')
            return container();
        const Mark at = mark();
        Sym name = nullptr;
        if (!identifier(name))
            return nullptr;
        // The special words count only when written plainly; in backquotes they are ordinary
        // names.
        if (at.pos < s.size() && s[at.pos] != '`') {
            if (*name == "true" || *name == "false")
                return constant(at, makeBool(*name == "true", kConst));
            if (*name == "Infinity")
                return constant(at, makeNum(Num::ofFloat(NT::Double, std::numeric_limits<double>::infinity()), kConst));
            if (*name == "NaN")
                return constant(at, makeNum(Num::ofFloat(NT::Double, std::numeric_limits<double>::quiet_NaN()), kConst));
            if (*name == "_")
                return constant(at, makeBox(PlaceholderData{}, kConst));
        }
        Node* n = mkAt(NK::Id, at);
        n->name = name;
        return finish(n);
    }

    // The children are the captures, the parameters and the body. The captures node is there even
    // without brackets, just empty, so the places of the others do not change.
    Node* lambda()
    {
        const Mark at = mark();
        advance(3);
        Node* n = mkAt(NK::Lambda, at);
        DepthGuard guard(*this);
        skipBlanks();
        Node* caps = mk(NK::Captures, line, col);
        if (cur() == '[') {
            advance();
            listUntil(']', [&] {
                const Mark capAt = mark();
                Sym name = nullptr;
                if (!identifier(name))
                    fail("Incomplete anonymous function bind");
                Node* id = mkAt(NK::Id, capAt);
                id->name = name;
                caps->kids.push_back(finish(id));
            });
            if (cur() != ']')
                fail("Incomplete anonymous function bind");
            advance();
        }
        n->kids.push_back(caps);
        skipBlanks();
        if (cur() != '(')
            fail("Incomplete anonymous function");
        n->kids.push_back(paramList("Incomplete anonymous function"));
        skipBlanksNL();
        Node* body = block();
        if (!body)
            fail("Incomplete anonymous function");
        n->kids.push_back(body);
        return finish(n);
    }

    // Only finds where the literal ends; literalNum() works out type and value from exactly this
    // text, so both must agree on the forms. A prefix without a digit is not taken: "0xg" is read
    // as 0 and the rest is left over.
    Node* number()
    {
        const Mark at = mark();
        const size_t from = pos;
        if (cur() == '0' && (cur(1) == 'x' || cur(1) == 'X') && isHex(cur(2))) {
            advance(2);
            while (isHex(cur()))
                advance();
            while (std::strchr("uUlL", cur()) && cur())
                advance();
        } else if (cur() == '0' && (cur(1) == 'b' || cur(1) == 'B') && (cur(2) == '0' || cur(2) == '1')) {
            advance(2);
            while (cur() == '0' || cur() == '1')
                advance();
        } else {
            bool isFloat = false;
            while (isDigit(cur()))
                advance();
            // A '.' belongs to the number only if a digit follows. That leaves the dots in [1..5]
            // to the range and the one in 1.f() to the method call.
            if (cur() == '.' && isDigit(cur(1))) {
                isFloat = true;
                advance();
                while (isDigit(cur()))
                    advance();
            }
            if ((cur() == 'e' || cur() == 'E') &&
                (isDigit(cur(1)) || ((cur(1) == '+' || cur(1) == '-') && isDigit(cur(2))))) {
                isFloat = true;
                // Takes the 'e' together with the sign or first digit behind it, which the
                // condition has already checked.
                advance(2);
                while (isDigit(cur()))
                    advance();
            }
            const char* suffixes = isFloat ? "fFlL" : "uUlL";
            while (cur() && std::strchr(suffixes, cur()))
                advance();
        }
        return constant(at, makeNum(literalNum(s.substr(from, pos - from)), kConst));
    }

    // One escape after a backslash; appends its character.
    void escape(std::string& out)
    {
        const Mark at = mark();
        advance(); // backslash
        const char c = cur();
        switch (c) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '?': out += '?'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '$': out += '$'; break;
        case 'x': {
            advance();
            int v = 0, n = 0;
            while (n < 2 && isHex(cur())) {
                const char h = cur();
                // Setting bit 0x20 turns a capital letter into its small one, so 'F' and 'f' both
                // give 15. At most two digits are taken: \x414 is the character 0x41 followed by a
                // '4'.
                v = v * 16 + (isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
                advance();
                ++n;
            }
            if (n == 0)
                failAt("Unknown escaped sequence in string", at.line, at.col);
            out += static_cast<char>(v);
            return;
        }
        default:
            if (c >= '0' && c <= '7') {
                int v = 0, n = 0;
                // Up to three octal digits: \101 is 65, the letter A. The cast keeps the low 8
                // bits of larger values.
                while (n < 3 && cur() >= '0' && cur() <= '7') {
                    v = v * 8 + (cur() - '0');
                    advance();
                    ++n;
                }
                out += static_cast<char>(v);
                return;
            }
            failAt("Unknown escaped sequence in string", at.line, at.col);
        }
        // Steps over the letter of a one-character escape. The numeric forms have consumed their
        // digits and returned before.
        advance();
    }

    // A plain string gives a single constant. With in-string code it gives an Interp node whose
    // children are the pieces in order: "a${x}b" becomes the constant a, a File node for x and the
    // constant b. Pieces of text that are empty get no child.
    Node* stringLiteral()
    {
        const Mark at = mark();
        advance();
        Node* interp = nullptr;
        std::string text;
        Mark textAt = mark();
        auto flushText = [&] {
            // The Interp node is made at the first ${, which is also how the end of the method
            // tells the two kinds of string apart.
            if (!interp)
                interp = mkAt(NK::Interp, at);
            if (!text.empty())
                interp->kids.push_back(constant(textAt, makeStr(text, kConst)));
            text.clear();
        };
        for (;;) {
            if (atEnd())
                fail("Unclosed quoted string");
            const char c = cur();
            if (c == '"') {
                advance();
                break;
            }
            if (c == '\\') {
                escape(text);
                continue;
            }
            if (c == '$' && cur(1) == '{') {
                flushText();
                advance(2);
                // The code ends at the first '}', even one within a nested string, so it cannot
                // hold a block.
                const size_t close = s.find('}', pos);
                if (close == std::string_view::npos)
                    fail("Unclosed in-string eval");
                DepthGuard guard(*this);
                Parser inner(P, syms, s.substr(pos, close - pos), base + static_cast<uint32_t>(pos), line, col,
                             maxDepth, depth);
                Node* part;
                try {
                    part = inner.file(false);
                } catch (const ParseError& e) {
                    // A syntax error inside the code is reported at the opening quote of the
                    // string, with its reason unchanged. A LimitError is not caught and keeps its
                    // own position.
                    failAt(e.reason, at.line, at.col);
                }
                interp->kids.push_back(part);
                // The nested parser moved only its own position, so the code and its '}' are
                // stepped over here, which also counts the lines in it.
                advance(close - pos + 1);
                textAt = mark();
                continue;
            }
            text += c;
            advance();
        }
        if (!interp)
            return constant(at, makeStr(text, kConst));
        flushText();
        return finish(interp);
    }

    Node* charLiteral()
    {
        const Mark at = mark();
        advance();
        std::string text;
        for (;;) {
            if (atEnd())
                fail("Unclosed single-quoted string");
            if (cur() == '\'') {
                advance();
                break;
            }
            if (cur() == '\\')
                escape(text);
            else
                text += cur(), advance();
        }
        if (text.empty())
            failAt("Empty character literal", at.line, at.col);
        // The value is the first byte of the text. Going through signed char makes it the same on
        // platforms where char is unsigned: '\xff' is -1.
        return constant(at, makeNum(Num::ofInt(NT::Char, static_cast<signed char>(text[0])), kConst));
    }

    // The form is known only after the first item: ".." makes a range, ':' a map, anything else a
    // vector, and empty brackets are an empty vector. The first item is then reused as lower
    // bound, first key or first element, so nothing is read twice.
    Node* container()
    {
        DepthGuard guard(*this);
        const Mark at = mark();
        advance();
        skipBlanksNL();
        const char* missing = "Missing closing square bracket ']' in container initializer";
        if (cur() == ']') {
            advance();
            return finish(mkAt(NK::VecLit, at));
        }
        Node* first = operatorExpr();
        if (!first)
            fail("Unexpected value in container");
        skipBlanks();
        // Both bounds are required, and the range node holds them as its two children.
        if (startsWith("..")) {
            advance(2);
            skipBlanksNL();
            Node* last = operatorExpr();
            if (!last)
                fail("Incomplete value range");
            skipBlanksNL();
            if (cur() != ']')
                fail(missing);
            advance();
            Node* n = mkAt(NK::RangeLit, at);
            n->kids = {first, last};
            return finish(n);
        }
        if (colon()) {
            Node* n = mkAt(NK::MapLit, at);
            Node* key = first;
            for (;;) {
                skipBlanksNL();
                Node* val = operatorExpr();
                if (!val)
                    fail("Incomplete map pair");
                // Each pair is a node of key and value. Once the first item had a ':', the later
                // ones need one too; a list cannot change its form halfway.
                Node* pair = around(NK::MapPair, key);
                pair->kids.push_back(val);
                n->kids.push_back(finish(pair));
                skipBlanksNL();
                if (cur() != ',')
                    break;
                advance();
                skipBlanksNL();
                key = operatorExpr();
                if (!key)
                    fail("Unexpected value in container");
                if (!colon())
                    fail("Incomplete map pair");
            }
            if (cur() != ']')
                fail(missing);
            advance();
            return finish(n);
        }
        Node* n = mkAt(NK::VecLit, at);
        n->kids.push_back(first);
        for (;;) {
            skipBlanksNL();
            if (cur() != ',')
                break;
            advance();
            skipBlanksNL();
            // Required after the ',', so a trailing comma in a vector is an error.
            Node* item = operatorExpr();
            if (!item)
                fail("Unexpected value in container");
            n->kids.push_back(item);
        }
        if (cur() != ']')
            fail(missing);
        advance();
        return finish(n);
    }
};

} // namespace

std::shared_ptr<Program> parseProgram(std::string_view source, const std::string& file, Symbols& symbols,
                                       uint32_t maxDepth)
{
    auto prog = std::make_shared<Program>();
    // Set before parsing starts, as errors take the file name from the program.
    prog->file = file;
    prog->source = std::string(source);
    uint32_t depth = 0;
    // The parser views the program's own copy of the text, not the caller's, so the node offsets
    // stay usable for snippet() after the caller's text is gone. If parsing throws, the unfinished
    // program is released with its pointer.
    Parser parser(*prog, symbols, prog->source, 0, 1, 1, maxDepth, depth);
    prog->root = parser.file(true);
    return prog;
}

} // namespace script
