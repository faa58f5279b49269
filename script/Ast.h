// Syntax tree of a parsed script. A Program owns its nodes, the source text
// and the file name; functions defined by the script keep their Program alive.
#pragma once

#include "script/Box.h"

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace script {

// Names are interned once per engine, so lookups compare pointers. They
// stay for the engine's life; bytes() counts them for the memory limit.
class Symbols {
public:
    Sym intern(std::string_view s)
    {
        auto [it, added] = set_.emplace(s);
        if (added)
            bytes_ += it->capacity() + sizeof(std::string) + 32;
        return &*it;
    }
    // The name, or nullptr when no name like it was ever interned.
    Sym find(std::string_view s) const
    {
        auto it = set_.find(std::string(s));
        return it == set_.end() ? nullptr : &*it;
    }
    size_t bytes() const { return bytes_; }

private:
    std::unordered_set<std::string> set_;
    size_t bytes_ = 0;
};

enum class NK : uint8_t {
    File, Block, Noop,
    Def, Params, Param, Lambda, Captures, Class,
    If, While, For, Switch, Case, Default, Try, Catch, Finally,
    Return, Break, Continue,
    Assign, Ternary, Or, And, Binary, Prefix,
    VarDecl, GlobalDecl, AttrDecl,
    Call, Index, Dot, Method,
    Id, Const, Interp, VecLit, MapLit, MapPair, RangeLit,
};

enum class Op : uint8_t {
    None,
    // binary
    Add, Sub, Mul, Div, Mod, Shl, Shr, BitAnd, BitOr, BitXor, Eq, Ne, Lt, Le, Gt, Ge,
    // prefix
    Neg, Plus, Not, Compl, Inc, Dec,
    // assignment
    Assign, RefAssign, AddAssign, SubAssign, MulAssign, DivAssign, ModAssign, ShlAssign, ShrAssign,
    AndAssign, OrAssign, XorAssign,
};
const char* opText(Op op);

struct Program;

struct Node {
    NK kind;
    Op op = Op::None;
    bool ref = false;        // var &x, global &x
    int line = 0, col = 0;   // where errors in this node are reported
    uint32_t begin = 0, end = 0; // source bytes, for reports
    Sym name = nullptr;      // identifiers, declared names, member names
    Sym name2 = nullptr;     // class of Class::name, type of a parameter
    BoxRef value;            // constants
    std::string text;        // annotations
    const Program* prog = nullptr;
    std::vector<Node*> kids;
    // Calls and method calls: the engine's overload list of `name` once it
    // exists (entries of that table are never removed while the engine lives).
    mutable const std::vector<FuncRef>* functions = nullptr;

    Node* kid(size_t i) const { return i < kids.size() ? kids[i] : nullptr; }
};

struct Program : std::enable_shared_from_this<Program> {
    std::string file;
    std::string source;
    std::deque<Node> nodes;
    Node* root = nullptr;
    size_t chargedBytes = 0;
    Heap* heap = nullptr;

    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program();

    Node* make(NK k)
    {
        nodes.emplace_back();
        Node* n = &nodes.back();
        n->kind = k;
        n->prog = this;
        return n;
    }
    // The node's source text on one line, for error reports.
    std::string snippet(const Node* n) const;
};

} // namespace script
