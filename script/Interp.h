// The evaluator: engine tables (globals, functions, types, classes), call
// frames, dispatch, and the entry points the Engine and the natives use.
#pragma once

#include "script/Ast.h"
#include "script/Box.h"
#include "script/Errors.h"
#include "script/Limits.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace script {

// A call frame: the variables of its open scopes, innermost last.
struct Frame {
    std::vector<std::pair<Sym, BoxRef>> vars;
    std::vector<size_t> scopes; // where each open scope's variables start
};

// A view of an overload list. Dispatch copies the list only when a guard
// could run script code that changes it.
struct FuncList {
    const FuncRef* p = nullptr;
    size_t n = 0;
    FuncList() = default;
    FuncList(const std::vector<FuncRef>& v) : p(v.data()), n(v.size()) {}
    FuncList(const FuncRef* p, size_t n) : p(p), n(n) {}
    const FuncRef* begin() const { return p; }
    const FuncRef* end() const { return p + n; }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    const FuncRef& operator[](size_t i) const { return p[i]; }
    bool anyGuard() const
    {
        for (size_t i = 0; i < n; ++i)
            if (p[i]->guard)
                return true;
        return false;
    }
    // Guards here or in nested overload sets.
    bool mayRunScript() const
    {
        for (size_t i = 0; i < n; ++i)
            if (p[i]->guard || p[i]->kind == Func::Kind::Overloads)
                return true;
        return false;
    }
};

struct ClassInfo {
    std::vector<std::string> attrs; // declared attributes, in order
};

class Interp {
public:
    Interp(const Limits& limits, std::ostream& out);
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    // ---- entries from the host ----
    // Parses all of `text` (a parse error runs nothing), then runs it at top
    // level. Internal exceptions come out; Engine turns them into Error.
    BoxRef runTopLevel(std::string_view text, const std::string& file);
    // Calls a function value from the host with its own step budget.
    BoxRef callFromHost(const BoxRef& fn, std::vector<BoxRef>& args);

    struct EntryState; // saved around a nested entry

    // ---- evaluation ----
    BoxRef eval(const Node* n);
    // eval() of script text in the current scope (the eval built-in).
    BoxRef evalText(const std::string& text, const std::string& file);

    // Calls any function value (single function, overload set, bound).
    // `name` names the function in messages (a variable's name, say).
    BoxRef call(const BoxRef& fn, std::vector<BoxRef> args, const BoxRef& self = BoxRef(),
                const std::string& name = std::string());
    // Calls the named functions with normal dispatch. Throws EvalError when
    // nothing applies.
    BoxRef callNamed(const std::string& name, std::vector<BoxRef> args);
    // True when a call would find an overload that applies.
    bool callable(const BoxRef& fn, std::vector<BoxRef> args);
    bool canDispatch(FuncList set, std::vector<BoxRef>& args);
    // to_string through dispatch, so script overloads print too.
    std::string toString(const BoxRef& v);
    // Dispatched ==; false when the types cannot be compared (eq).
    bool eq(const BoxRef& a, const BoxRef& b);

    // ---- values ----
    // The copy that a declaration or clone() makes: containers get a new list
    // of the same element boxes, objects copies of their attributes.
    BoxRef copyOf(const BoxRef& v, bool allowUndefined = false);
    Num numOf(const Box& b) const;       // a number or a char reference
    void setNum(Box& b, const Num& n);   // in place, converting to b's type
    bool boolOf(const Box& b, const char* reason = "Condition not boolean") const;
    [[noreturn]] void throwOutOfRange(const std::string& what) const;
    [[noreturn]] void throwRuntime(const std::string& what) const;
    BoxRef makeError(const TypeDesc* type, const std::string& what) const;
    // Counts a value's size against the memory limit after it changed.
    void recharge(const BoxRef& b) { if (b && b->heap) heap.recharge(b.get()); }

    // ---- registration ----
    Func& addNative(const std::string& name, NativeFn fn, std::vector<ParamSpec> params, bool prelude = false);
    Func& addVariadic(const std::string& name, NativeFn fn, bool prelude = false);
    void addFunction(Sym name, FuncRef f, const Node* at);
    void registerType(const std::string& name, const TypeDesc* t) { typeNames[name] = t; }
    const TypeDesc* typeByName(const std::string& name) const;
    TypeDesc* hostType(const std::type_info& ti);
    Sym sym(std::string_view s) { return symbols.intern(s); }
    Sym opSym(Op op) const { return opSyms[int(op)]; }

    // ---- dispatch helpers ----
    bool accepts(const ParamSpec& p, const Box& arg) const;
    bool exactMatch(const ParamSpec& p, const Box& arg) const;
    std::string typeList(const std::vector<BoxRef>& args, bool method) const;
    static std::string paramTypeName(const ParamSpec& p);
    // The host object of b as a target (its own type or a registered base,
    // converted hop by hop); false when b is no such object. A null pointer
    // of a fitting type gives true and nullptr.
    bool hostPointer(const Box& b, const TypeDesc* target, void*& out) const;

    // ---- state ----
    Limits limits;
    std::ostream* out;
    Heap heap;
    Symbols symbols;
    std::unordered_map<Sym, BoxRef> globals;
    std::unordered_map<Sym, std::vector<FuncRef>> functions;
    std::unordered_map<std::string, const TypeDesc*> typeNames;
    std::unordered_map<std::type_index, std::unique_ptr<TypeDesc>> hostTypes;
    std::unordered_map<std::string, ClassInfo> classes;

    // Names the evaluator looks up all the time, interned once.
    Sym opSyms[int(Op::XorAssign) + 1] = {};
    Sym symThis = nullptr, symIndex = nullptr, symMethodMissing = nullptr, symToString = nullptr;

    Frame topFrame;
    Frame* frame = &topFrame;

    enum class Flow : uint8_t { Normal, Break, Continue, Return };
    Flow flow = Flow::Normal;
    BoxRef retVal;

    uint64_t stepsLeft = 0;
    uint64_t cpuDeadlineNs = 0;  // this thread's processor time at which the entry ends; 0: none
    uint32_t nativeCalls = 0;    // counts natives between looks at the clock
    uint64_t lastEntrySteps = 0; // steps of the last entry from the host that ended
    uint32_t entries = 0;        // entries from the host now running (natives re-enter)
    size_t hostHeld = 0;         // bytes the host keeps for the running entry
    uint32_t callDepth = 0;
    uint32_t nesting = 0; // to_string, ==, to_json of nested containers

    // Bounds recursion through nested containers.
    class NestGuard {
    public:
        explicit NestGuard(Interp& i);
        ~NestGuard() { --i_.nesting; }
    private:
        Interp& i_;
    };

    [[noreturn]] void stepLimit();
    // Throws LimitError when the entry has used its processor time.
    void checkTime();

    // One more nested call (script functions, eval): within the call depth
    // limit and with stack left, else a LimitError.
    class CallGuard {
    public:
        explicit CallGuard(Interp& i);
        ~CallGuard() { --i_.callDepth; }
        CallGuard(const CallGuard&) = delete;
        CallGuard& operator=(const CallGuard&) = delete;
    private:
        Interp& i_;
    };

private:
    friend struct Dispatcher;

    // Scopes.
    struct ScopeGuard {
        Frame& f;
        explicit ScopeGuard(Frame& f) : f(f) { f.scopes.push_back(f.vars.size()); }
        ~ScopeGuard()
        {
            f.vars.resize(f.scopes.back());
            f.scopes.pop_back();
        }
    };
    BoxRef* findVar(Sym name);
    void declare(Sym name, BoxRef box, const Node* at);

    // Each kind of node evaluates in a function of its own, so that the
    // recursion through evalNode keeps small frames (deep scripts, small stacks).
    BoxRef evalNode(const Node* n);
    // Where an error passing through node n happened, and the call stack.
    template <class E>
    [[gnu::noinline]] void annotate(E& e, const Node* n) const;
    BoxRef evalStatements(const Node* n);
    [[gnu::noinline]] BoxRef evalBlock(const Node* n);
    [[gnu::noinline]] BoxRef evalId(const Node* n);
    [[gnu::noinline]] BoxRef evalAssign(const Node* n);
    [[gnu::noinline]] BoxRef evalBinary(const Node* n);
    [[gnu::noinline]] BoxRef evalPrefix(const Node* n);
    [[gnu::noinline]] BoxRef evalCall(const Node* n);
    [[gnu::noinline]] BoxRef evalMethod(const Node* n);
    [[gnu::noinline]] BoxRef evalDot(const Node* n);
    [[gnu::noinline]] BoxRef evalIndex(const Node* n);
    [[gnu::noinline]] BoxRef evalDef(const Node* n);
    [[gnu::noinline]] BoxRef evalLambda(const Node* n);
    [[gnu::noinline]] BoxRef evalClass(const Node* n);
    [[gnu::noinline]] BoxRef evalIf(const Node* n);
    [[gnu::noinline]] BoxRef evalWhile(const Node* n);
    [[gnu::noinline]] BoxRef evalFor(const Node* n);
    [[gnu::noinline]] BoxRef evalSwitch(const Node* n);
    [[gnu::noinline]] BoxRef evalTry(const Node* n);
    [[gnu::noinline]] BoxRef evalInterp(const Node* n);
    [[gnu::noinline]] BoxRef evalVecLit(const Node* n);
    [[gnu::noinline]] BoxRef evalMapLit(const Node* n);
    [[gnu::noinline]] BoxRef evalVarDecl(const Node* n);
    [[gnu::noinline]] BoxRef evalGlobalDecl(const Node* n);
    [[gnu::noinline]] BoxRef evalAttrDecl(const Node* n);
    [[gnu::noinline]] BoxRef evalRangeLit(const Node* n);

    bool condition(const Node* n);
    // Runs a loop body; false when the loop ends (break, return).
    bool loopBody(const Node* body);
    // The value of a function body or eval()ed text: a return gives its
    // value; a break or continue leaves it towards the caller's loop.
    BoxRef leaveBody(BoxRef v);
    // The eval_error object a catch clause receives.
    [[gnu::noinline]] BoxRef errorValue(const EvalError& e) const;
    BoxRef assign(const BoxRef& lhs, const BoxRef& rhs);
    BoxRef refAssign(const Node* lhsNode, const BoxRef& rhs);
    BoxRef compoundAssign(Op op, const BoxRef& lhs, const BoxRef& rhs);
    BoxRef binaryOp(Op op, const BoxRef& a, const BoxRef& b);
    BoxRef indexOf(const BoxRef& c, const BoxRef& i);
    BoxRef attrOf(const BoxRef& obj, const std::string& name, bool create);
    // x.name and x.name(args...) (args[0] is x): a function of that name
    // that takes x, else (objects) the attribute, else method_missing.
    BoxRef member(Sym name, std::vector<BoxRef>& args, bool withCall,
                  const std::vector<FuncRef>* named = nullptr);
    // The overload list of a call node's name, remembered in the node.
    const std::vector<FuncRef>* functionsOf(const Node* n, Sym name);
    BoxRef methodMissing(const BoxRef& obj, const std::string& name, std::vector<BoxRef>& args, bool hasArgs,
                         bool& found);
    BoxRef adopt(const BoxRef& v); // a value a new holder keeps (copy unless temporary)
    void checkReserved(Sym name, const char* what) const;
    FuncRef makeScriptFunc(const Node* def, const std::string& cls, bool method);
    ParamSpec specFor(Sym typeName) const;
    BoxRef callThrough(const Func& f, std::vector<BoxRef>& args, const BoxRef& self, const std::string& name);

public:
    // Dispatch over an overload list. `name` is used in messages; `kind`
    // selects the wording of the failure.
    enum class CallKind : uint8_t { Call, Method, Operator, Prefix, Assignment, Index };
    BoxRef dispatch(FuncList set, const std::string& name, std::vector<BoxRef>& args, CallKind kind,
                    const BoxRef& self = BoxRef());
    // Calls one function whose parameters accept the arguments.
    BoxRef invoke(const Func& f, std::vector<BoxRef>& args, const BoxRef& self);
    [[gnu::noinline]] BoxRef invokeNative(const Func& f, std::vector<BoxRef>& args);
    // Why no overload applied, for the fallback and the message.
    struct DispatchMiss {
        size_t candidates = 0;      // overloads of the right arity
        size_t guardFailures = 0;
        const Func* only = nullptr; // the one candidate, when there is one
    };
    [[gnu::noinline]] const Func* choose(FuncList set, std::vector<BoxRef>& args, const BoxRef& self,
                                         DispatchMiss& miss);
    [[gnu::noinline]] BoxRef dispatchFallback(FuncList set, const std::string& name, std::vector<BoxRef>& args,
                                              CallKind kind, const BoxRef& self, DispatchMiss& miss);
    // The guard of a script function, with the parameters bound.
    bool guardPasses(const Func& f, std::vector<BoxRef>& args, const BoxRef& self);
    // Frames for script functions.
    BoxRef runScript(const Func& f, std::vector<BoxRef>& args, const BoxRef& self);
    BoxRef makeObject(const std::string& cls);

    // Frames and argument lists are reused, so that a call allocates nothing
    // once the engine is warm.
    struct FrameLease {
        Interp& I;
        Frame* f;
        explicit FrameLease(Interp& i);
        ~FrameLease();
        FrameLease(const FrameLease&) = delete;
        FrameLease& operator=(const FrameLease&) = delete;
    };
    struct ArgsLease {
        Interp& I;
        std::vector<BoxRef>* v;
        explicit ArgsLease(Interp& i);
        ~ArgsLease();
        ArgsLease(const ArgsLease&) = delete;
        ArgsLease& operator=(const ArgsLease&) = delete;
    };
    std::vector<std::unique_ptr<Frame>> spareFrames;
    std::vector<std::unique_ptr<std::vector<BoxRef>>> spareArgs;

    std::shared_ptr<const Program> parse(std::string_view text, const std::string& file);
};

// Registration of the standard library (Library*.cpp).
void addCoreLibrary(Interp& I);
void addContainerLibrary(Interp& I);
void addFunctionalLibrary(Interp& I);
void addReflectionLibrary(Interp& I);
void addJsonLibrary(Interp& I);

// ParamSpec shorthands for the library.
namespace spec {
ParamSpec any();
ParamSpec num();
ParamSpec mutNum();
ParamSpec exact(const TypeDesc& t);
ParamSpec mut(const TypeDesc& t);
ParamSpec noTemp(const TypeDesc& t);
ParamSpec container();
ParamSpec callable();
} // namespace spec

} // namespace script
