// Functions: definitions, overload sets, the dispatch order of the language
// (mismatch count, then set order, then the arithmetic fallback), calls of
// script functions in fresh frames, classes and objects.
#include "script/Interp.h"

#include "script/Stack.h"

#include <algorithm>
#include <deque>
#include <new>
#include <stdexcept>

namespace script {

namespace {

// Makes f the interpreter's current frame for one scope and puts the previous one back on exit,
// also when an exception unwinds. It is declared after the FrameLease in guardPasses and
// runScript, so the old frame is current again before the lease clears and returns the new one.
struct FrameSwitch {
    Interp& I;
    Frame* saved;
    FrameSwitch(Interp& i, Frame* f) : I(i), saved(i.frame) { I.frame = f; }
    ~FrameSwitch() { I.frame = saved; }
};

// Compares what a script can write in a signature: kind, type and class. The flags mutableRef,
// noTemp and nonNull are ignored, so two specs that differ just in those count as the same for the
// redefinition check in addFunction.
bool sameSpec(const ParamSpec& a, const ParamSpec& b)
{
    return a.kind == b.kind && a.type == b.type && a.cls == b.cls;
}

} // namespace

namespace spec {
ParamSpec any() { return {}; }
ParamSpec num()
{
    ParamSpec p;
    p.kind = ParamSpec::Kind::Number;
    return p;
}
ParamSpec mutNum()
{
    ParamSpec p = num();
    p.mutableRef = true;
    return p;
}
// Keeps the address of t, and matching compares descriptors by address, so t has to outlive the
// functions that use the spec.
ParamSpec exact(const TypeDesc& t)
{
    ParamSpec p;
    p.kind = ParamSpec::Kind::Exact;
    p.type = &t;
    return p;
}
ParamSpec mut(const TypeDesc& t)
{
    ParamSpec p = exact(t);
    p.mutableRef = true;
    return p;
}
// accepts() refuses a box flagged as temporary for such a parameter, even when the type is right.
ParamSpec noTemp(const TypeDesc& t)
{
    ParamSpec p = exact(t);
    p.noTemp = true;
    return p;
}
ParamSpec container()
{
    ParamSpec p;
    p.kind = ParamSpec::Kind::Container;
    return p;
}
ParamSpec callable()
{
    ParamSpec p;
    p.kind = ParamSpec::Kind::Callable;
    return p;
}
} // namespace spec

// ---- types ---------------------------------------------------------------------

const TypeDesc* Interp::typeByName(const std::string& name) const
{
    auto it = typeNames.find(name);
    return it == typeNames.end() ? nullptr : it->second;
}

// Finds or creates the one descriptor for a C++ type. The map owns it through a pointer, so its
// address stays the same as the map grows, and specs and boxes can refer to it. A new descriptor
// has no name yet; noteHostType or addHostType supplies one.
TypeDesc* Interp::hostType(const std::type_info& ti)
{
    auto& slot = hostTypes[std::type_index(ti)];
    if (!slot) {
        slot = std::make_unique<TypeDesc>();
        slot->kind = K::Host;
        slot->host = true;
        slot->cpp = &ti;
    }
    return slot.get();
}

// Converts the object pointer in b to the address of its target base. The return value tells
// whether the types are related, and out holds the address. A null object of a related type
// therefore gives true with a null out.
bool Interp::hostPointer(const Box& b, const TypeDesc* target, void*& out) const
{
    out = nullptr;
    if (b.kind() != K::Host)
        return false;
    const HostData& h = std::get<HostData>(b.v);
    if (h.type == target) {
        out = h.ptr;
        return true;
    }
    // Breadth first over the registered base relations; each hop converts
    // with its own static_cast, so classes with several bases arrive at the
    // right address.
    struct Step {
        const TypeDesc* type;
        void* ptr;
    };
    std::deque<Step> work{{h.type, h.ptr}};
    // Types already reached are not entered again, which ends the walk on shared or circular
    // bases. With two paths to the same base, the shorter one decides the address.
    std::vector<const TypeDesc*> seen{h.type};
    while (!work.empty()) {
        const Step s = work.front();
        work.pop_front();
        for (const TypeDesc::Base& base : s.type->bases) {
            if (std::find(seen.begin(), seen.end(), base.base) != seen.end())
                continue;
            // A null object skips the cast and stays null, while the walk goes on because the
            // relation between the types still counts.
            void* p = s.ptr ? base.up(s.ptr) : nullptr;
            if (base.base == target) {
                out = p;
                return true;
            }
            seen.push_back(base.base);
            work.push_back({base.base, p});
        }
    }
    return false;
}

namespace {

// Answers only whether a path of base relations exists, so the order of the walk does not matter,
// unlike in hostPointer. A type counts as derived from itself.
bool derivesFrom(const TypeDesc* from, const TypeDesc* to)
{
    std::vector<const TypeDesc*> work{from}, seen{from};
    while (!work.empty()) {
        const TypeDesc* t = work.back();
        work.pop_back();
        if (t == to)
            return true;
        for (const TypeDesc::Base& b : t->bases)
            if (std::find(seen.begin(), seen.end(), b.base) == seen.end()) {
                seen.push_back(b.base);
                work.push_back(b.base);
            }
    }
    return false;
}

} // namespace

// Decides the mismatch count in choose(), not whether a call is allowed. An untyped, Number,
// Container or Callable parameter counts as a mismatch even when it accepts the argument: for an
// int argument, f(int) scores 0 and f(x) scores 1, so f(int) is tried first.
bool Interp::exactMatch(const ParamSpec& p, const Box& arg) const
{
    if (p.kind == ParamSpec::Kind::Exact)
        return typeOf(arg) == p.type;
    if (p.kind == ParamSpec::Kind::ClassName)
        return arg.kind() == K::Obj && std::get<std::unique_ptr<ObjData>>(arg.v)->cls == p.cls;
    return false;
}

// The hard test for one argument: without a conversion, a function can be called only when each of
// its parameters accepts. It changes nothing and runs no script code, so choose(), the fallback
// and canDispatch can repeat it freely.
bool Interp::accepts(const ParamSpec& p, const Box& arg) const
{
    switch (p.kind) {
    case ParamSpec::Kind::Any:
        return true;
    case ParamSpec::Kind::Exact: {
        if (p.mutableRef && arg.isConst())
            return false;
        if (p.noTemp && arg.isTemp())
            return false;
        const TypeDesc* t = typeOf(arg);
        // Derived objects pass only between host types. Script classes are compared by name in the
        // ClassName case, and a number of another type is left to the arithmetic fallback.
        if (t != p.type && !(t->host && p.type->host && derivesFrom(t, p.type)))
            return false;
        // Reference and by-value host parameters set nonNull, since they need an object to refer
        // to; a pointer parameter lets null through.
        if (p.nonNull && arg.kind() == K::Host && std::get<HostData>(arg.v).ptr == nullptr)
            return false;
        return true;
    }
    case ParamSpec::Kind::ClassName:
        return arg.kind() == K::Obj && std::get<std::unique_ptr<ObjData>>(arg.v)->cls == p.cls;
    case ParamSpec::Kind::Number:
        return arg.isNum() && !(p.mutableRef && arg.isConst());
    case ParamSpec::Kind::Container:
        return arg.kind() == K::Vec || arg.kind() == K::Map || arg.kind() == K::Str || arg.kind() == K::Range;
    case ParamSpec::Kind::Callable:
        return arg.kind() == K::Func;
    case ParamSpec::Kind::Never:
        return false;
    }
    return false;
}

std::string Interp::paramTypeName(const ParamSpec& p)
{
    switch (p.kind) {
    case ParamSpec::Kind::Any: return "Object";
    case ParamSpec::Kind::Number: return "Number";
    case ParamSpec::Kind::Container: return "Object";
    case ParamSpec::Kind::Callable: return "Function";
    case ParamSpec::Kind::Exact: return p.type->name;
    case ParamSpec::Kind::ClassName:
    case ParamSpec::Kind::Never: return p.cls;
    }
    return "Object";
}

// Formats the argument types for an error. For a method call the first argument is the object and
// gets its own parentheses: Foo, int, string gives "(Foo).(int, string)", and Foo alone gives
// "(Foo).()".
std::string Interp::typeList(const std::vector<BoxRef>& args, bool method) const
{
    auto one = [](const Box& b) { return std::string(b.isConst() ? "const " : "") + typeOf(b)->name; };
    std::string s = "(";
    for (size_t i = 0; i < args.size(); ++i) {
        if (method && i == 1)
            s += ").(";
        else if (i > 0)
            s += ", ";
        s += one(*args[i]);
    }
    if (method && args.size() == 1)
        s += ").(";
    return s + ")";
}

// Resolves a written parameter type once, when the function is defined. No name means an
// unconstrained parameter. A name that is registered as a type only later does not change a spec
// already made here.
ParamSpec Interp::specFor(Sym typeName) const
{
    ParamSpec p;
    if (!typeName)
        return p;
    if (const TypeDesc* t = typeByName(*typeName)) {
        if (t->anyValue)
            return p;
        if (t->anyNumber)
            return spec::num();
        return spec::exact(*t);
    }
    // A script class (or a name nothing carries, which never matches).
    p.kind = ParamSpec::Kind::ClassName;
    p.cls = *typeName;
    return p;
}

// ---- registration ------------------------------------------------------------------

Func& Interp::addNative(const std::string& name, NativeFn fn, std::vector<ParamSpec> params, bool prelude)
{
    Heap::Scope scope(&heap);
    FuncRef f = makeFunc();
    f->kind = Func::Kind::Native;
    f->name = name;
    f->native = fn;
    f->arity = static_cast<int>(params.size());
    f->params = std::move(params);
    f->prelude = prelude;
    addFunction(sym(name), f, nullptr);
    return *f;
}

Func& Interp::addVariadic(const std::string& name, NativeFn fn, bool prelude)
{
    Func& f = addNative(name, fn, {}, prelude);
    // An arity of -1 takes any number of arguments. choose() then charges one mismatch per
    // argument, so with three arguments a variadic scores 3 and comes after a fixed overload with
    // a closer match. Changing the arity after registration is fine, as the order in the set does
    // not depend on it.
    f.arity = -1;
    return f;
}

void Interp::addFunction(Sym name, FuncRef f, const Node*)
{
    std::vector<FuncRef>& set = functions[name];
    // Only an unguarded script function can clash. Guarded ones may share a signature, because
    // their guards choose between them at call time.
    if (f->kind == Func::Kind::Script && !f->hasGuard()) {
        for (const FuncRef& o : set) {
            if (o->hasGuard() || o->arity != f->arity || o->params.size() != f->params.size())
                continue;
            // A script function may repeat the signature of a native that is not marked prelude.
            // Both stay in the set, and the native comes first by rank.
            if (o->kind == Func::Kind::Native && !o->prelude)
                continue;
            bool same = true;
            for (size_t i = 0; i < f->params.size(); ++i)
                if (!sameSpec(o->params[i], f->params[i]))
                    same = false;
            if (same)
                throw EvalError((f->cls.empty() || f->ctor ? "Function" : "Method") + std::string(" redefined '") +
                                *name + "'");
        }
    }
    // Natives first, then guarded script functions, then the others; each
    // group in the order of definition.
    auto rank = [](const Func& g) { return g.kind == Func::Kind::Native ? 0 : (g.hasGuard() ? 1 : 2); };
    const int r = rank(*f);
    // Searched from the end: a script that defines guarded functions in a loop
    // passes only the few later-ranked ones each time, never the whole set.
    auto pos = set.end();
    // Stops behind the last function of the same or a lower rank, which keeps definition order
    // within a group. With ranks 0, 0, 1, 2, 2 a new guarded function (rank 1) passes the two 2s
    // and goes in at index 3.
    while (pos != set.begin() && rank(**(pos - 1)) > r)
        --pos;
    set.insert(pos, std::move(f));
}

// ---- definitions -------------------------------------------------------------------

FuncRef Interp::makeScriptFunc(const Node* def, const std::string& cls, bool method)
{
    FuncRef f = makeFunc();
    f->kind = Func::Kind::Script;
    // guard and body point into the syntax tree, so the function shares ownership of the program
    // that holds it. Without this the nodes could go away while the function is still callable.
    f->prog = def->prog->shared_from_this();
    f->name = *def->name;
    f->cls = cls;
    const Node* params = def->kids[0];
    // A method takes its object as an ordinary first parameter, typed with the class. Dispatch
    // then tells methods of different classes apart by that argument, and the arity counts it: two
    // written parameters give arity 3.
    if (method) {
        f->paramNames.push_back(symThis);
        ParamSpec self;
        self.kind = ParamSpec::Kind::ClassName;
        self.cls = cls;
        f->params.push_back(self);
    }
    for (const Node* p : params->kids) {
        f->paramNames.push_back(p->name);
        f->params.push_back(specFor(p->name2));
    }
    f->arity = static_cast<int>(f->params.size());
    f->guard = def->kids[1];
    f->body = def->kids[2];
    f->annotation = def->text;
    heap.recharge(f.get());
    return f;
}

// name2 is the class a definition belongs to, or null for a free function. All three forms go into
// the same table under their own name, so methods of several classes share one overload set.
BoxRef Interp::evalDef(const Node* n)
{
    const bool inClass = n->name2 != nullptr;
    if (!inClass) {
        checkReserved(n->name, "function name");
        FuncRef f = makeScriptFunc(n, std::string(), false);
        addFunction(n->name, f, n);
        return makeFuncBox(f, kConst);
    }
    const std::string& cls = *n->name2;
    // A member named like its class is a constructor, registered under the class name. It gets no
    // `this` parameter, because the caller has no object to pass yet; runScript creates it.
    if (n->name == n->name2) {
        FuncRef f = makeScriptFunc(n, cls, false);
        f->ctor = true;
        addFunction(n->name, f, n);
        return makeFuncBox(f, kConst);
    }
    checkReserved(n->name, "method name");
    FuncRef f = makeScriptFunc(n, cls, true);
    addFunction(n->name, f, n);
    return makeFuncBox(f, kConst);
}

BoxRef Interp::evalClass(const Node* n)
{
    checkReserved(n->name, "class name");
    // Creates the entry if there is none and leaves an existing one with its attributes, so a
    // class can be opened a second time.
    classes[*n->name];
    for (const Node* m : n->kids)
        eval(m);
    return makeUndef();
}

BoxRef Interp::evalLambda(const Node* n)
{
    FuncRef f = makeFunc();
    f->kind = Func::Kind::Script;
    f->lambda = true;
    f->prog = n->prog->shared_from_this();
    f->name = "anonymous";
    // Captures are evaluated once, here, in the frame that creates the lambda. Each later call
    // puts the same boxes into its frame, so a change made to a captured box in one call is seen
    // by the next.
    for (const Node* c : n->kids[0]->kids)
        f->captures.emplace_back(c->name, eval(c));
    for (const Node* p : n->kids[1]->kids) {
        f->paramNames.push_back(p->name);
        f->params.push_back(specFor(p->name2));
    }
    f->arity = static_cast<int>(f->params.size());
    f->body = n->kids[2];
    heap.recharge(f.get());
    return makeFuncBox(f, kTemp);
}

// Gives the new object each attribute declared for the class so far, undefined at first. A class
// name without an entry gives an object with no attributes.
BoxRef Interp::makeObject(const std::string& cls)
{
    auto o = std::make_unique<ObjData>();
    o->cls = cls;
    auto c = classes.find(cls);
    if (c != classes.end())
        for (const std::string& a : c->second.attrs)
            o->attrs.add(a, makeUndef());
    return makeBox(std::move(o), kTemp);
}

// ---- calls ---------------------------------------------------------------------------

namespace {

struct SetupFrame {
    // Binds captures, `this` and the parameters in a fresh frame.
    static void bind(Interp& I, Frame& fr, const Func& f, std::vector<BoxRef>& args, const BoxRef& self)
    {
        fr.scopes.push_back(0);
        const Sym thisSym = I.symThis;
        bool thisBound = false;
        // Captures go in first, then `this`, then the parameters. A capture or parameter already
        // named `this` suppresses the implicit one; in a method it is the first parameter, bound
        // by the loop at the end.
        for (const auto& c : f.captures) {
            fr.vars.push_back(c);
            thisBound = thisBound || c.first == thisSym;
        }
        for (Sym p : f.paramNames)
            thisBound = thisBound || p == thisSym;
        if (!thisBound) {
            // Every call defines `this`: the object of an attribute call, else
            // the first argument.
            if (self)
                fr.vars.emplace_back(thisSym, self);
            else if (!args.empty())
                fr.vars.emplace_back(thisSym, args[0]);
        }
        // The frame shares the boxes of the caller and copies nothing, so a function that changes
        // a parameter in place changes the caller's value.
        for (size_t i = 0; i < f.paramNames.size() && i < args.size(); ++i)
            fr.vars.emplace_back(f.paramNames[i], args[i]);
    }
};

} // namespace

// Takes a frame from the spare list, or allocates one when the list is empty. The lease owns the
// frame until its destructor; nested calls each hold their own.
Interp::FrameLease::FrameLease(Interp& i) : I(i)
{
    if (I.spareFrames.empty()) {
        f = new Frame;
    } else {
        f = I.spareFrames.back().release();
        I.spareFrames.pop_back();
    }
}

Interp::FrameLease::~FrameLease()
{
    // Clearing drops the references to the call's values at once but keeps the storage for the
    // next call. Frames that grew beyond 256 variables are deleted instead, so one large call does
    // not pin its memory in the spare list.
    f->vars.clear();
    f->scopes.clear();
    // Room for the spares was reserved up front: giving back never allocates.
    if (I.spareFrames.size() < I.spareFrames.capacity() && f->vars.capacity() <= 256)
        I.spareFrames.emplace_back(f);
    else
        delete f;
}

// The same scheme as FrameLease, for argument lists: the vector comes from the spares when there
// is one and goes back emptied, unless its capacity exceeds 64.
Interp::ArgsLease::ArgsLease(Interp& i) : I(i)
{
    if (I.spareArgs.empty()) {
        v = new std::vector<BoxRef>;
    } else {
        v = I.spareArgs.back().release();
        I.spareArgs.pop_back();
    }
}

Interp::ArgsLease::~ArgsLease()
{
    v->clear();
    if (I.spareArgs.size() < I.spareArgs.capacity() && v->capacity() <= 64)
        I.spareArgs.emplace_back(v);
    else
        delete v;
}

// Evaluates the guard with the parameters bound as they would be for the body. No guard counts as
// passed. The arguments must already fit the parameters, which choose(), the fallback and
// canDispatch check first.
bool Interp::guardPasses(const Func& f, std::vector<BoxRef>& args, const BoxRef& self)
{
    if (!f.guard)
        return true;
    // A guard runs in a frame of its own and may call anything, the function
    // it guards included: it is a nested call like any other.
    CallGuard depth(*this);
    FrameLease lease(*this);
    Frame& fr = *lease.f;
    BoxRef obj = self;
    // Lets a constructor's guard refer to `this`. This object serves the guard alone; runScript
    // makes another for the body, so attributes set in the guard do not carry over.
    if (f.ctor && !obj)
        obj = makeObject(f.cls);
    SetupFrame::bind(*this, fr, f, args, obj);
    FrameSwitch sw(*this, &fr);
    BoxRef g;
    try {
        g = eval(f.guard);
    } catch (EvalError& e) {
        // With a guard such as x > 3 and a string x, a failed operator lookup means that this
        // overload does not fit, and the next is tried. Other errors go on to the caller.
        if (e.dispatchFailure)
            return false; // a guard that cannot be evaluated does not apply
        throw;
    }
    if (g->kind() != K::Bool)
        throw EvalError("Guard condition not boolean");
    return std::get<bool>(g->v);
}

// Runs the body in a fresh frame without checking arguments or guard; that is the work of
// dispatch. The locals unwind in reverse order on return or exception: current frame, lease,
// object, call depth.
BoxRef Interp::runScript(const Func& f, std::vector<BoxRef>& args, const BoxRef& self)
{
    CallGuard depth(*this);
    heap.maybeCollect();
    // Every caller holds f (dispatch keeps the chosen function), so its
    // program and body stay while the body runs, whatever it redefines.
    const Node* body = f.body;
    BoxRef obj = self;
    if (f.ctor)
        obj = makeObject(f.cls);
    FrameLease lease(*this);
    Frame& fr = *lease.f;
    SetupFrame::bind(*this, fr, f, args, obj);
    FrameSwitch sw(*this, &fr);
    BoxRef r = leaveBody(eval(body));
    // A constructor call yields the new object, whatever value its body ended with.
    return f.ctor ? obj : r;
}

// Calls f without matching the arguments against its own parameters. Overload sets and bound
// functions lead back into dispatch, where the functions behind them are checked.
BoxRef Interp::invoke(const Func& f, std::vector<BoxRef>& args, const BoxRef& self)
{
    switch (f.kind) {
    case Func::Kind::Script:
        return runScript(f, args, self);
    case Func::Kind::Overloads:
        return dispatch(f.set, f.name, args, CallKind::Call, self);
    case Func::Kind::Bound: {
        std::vector<BoxRef> full;
        size_t next = 0;
        // An empty entry in bound is a gap that takes the next argument, and arguments left over
        // go at the end. With bound = [a, gap, c] and args = [x, y], full becomes [a, x, c, y].
        // There must be an argument for each gap.
        for (const BoxRef& b : f.bound)
            full.push_back(b ? b : args[next++]);
        while (next < args.size())
            full.push_back(args[next++]);
        // Holds the target during the call, in case the script drops the bound function that
        // refers to it.
        FuncRef target = f.target;
        return call(makeFuncBox(target), std::move(full), self);
    }
    case Func::Kind::Native:
        break;
    }
    return invokeNative(f, args);
}

// Translates C++ exceptions from a native into the interpreter's own. The clauses are tried in
// order, so those that already belong to the interpreter are rethrown unchanged before the std
// clauses can catch them, and std::exception has to stay last.
BoxRef Interp::invokeNative(const Func& f, std::vector<BoxRef>& args)
{
    BoxRef r;
    try {
        r = f.native(*this, CallArgs{args.data(), args.size()}, f);
    } catch (const EvalError&) {
        throw;
    } catch (const ThrownValue&) {
        throw;
    } catch (const LimitError&) {
        throw;
    } catch (const ParseError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw LimitError("Memory limit reached: an allocation failed");
    } catch (const std::length_error&) {
        // A container that is asked to grow beyond its maximum size throws length_error, which is
        // reported like a failed allocation.
        throw LimitError("Memory limit reached: an allocation failed");
    } catch (const std::out_of_range& e) {
        throwOutOfRange(e.what());
    } catch (const std::runtime_error& e) {
        throwRuntime(e.what());
    } catch (const std::exception& e) {
        throw ThrownValue(makeError(&T().exception, e.what()));
    }
    // The native may have grown or shrunk its arguments in place, so the kinds that hold variable
    // amounts of data are charged again.
    for (const BoxRef& a : args)
        if (a->kind() == K::Str || a->kind() == K::Vec || a->kind() == K::Map || a->kind() == K::Obj)
            recharge(a);
    // A native may take long (a search through a large text) in one step.
    if ((++nativeCalls & 0xff) == 0)
        checkTime();
    return r ? r : makeUndef();
}

namespace {

struct Candidate {
    size_t mismatches;
    const Func* f;
};

} // namespace

// Picks the function to call, or returns null and leaves in miss what the error text needs. The
// result is a bare pointer into the set, so the caller has to take a reference before it runs
// anything.
const Func* Interp::choose(FuncList set, std::vector<BoxRef>& args, const BoxRef& self, DispatchMiss& miss)
{
    const size_t n = args.size();
    // Most sets are small: their candidates stay on the stack.
    Candidate small[16];
    std::vector<Candidate> large;
    Candidate* cands = small;
    if (set.size() > 16) {
        large.resize(set.size());
        cands = large.data();
    }
    size_t count = 0;
    for (const FuncRef& fr : set) {
        const Func& f = *fr;
        if (f.arity >= 0 && static_cast<size_t>(f.arity) != n)
            continue;
        size_t mism = f.arity < 0 ? n : 0;
        for (size_t i = 0; i < f.params.size() && i < n; ++i)
            if (!exactMatch(f.params[i], *args[i]))
                ++mism;
        cands[count++] = {mism, &f};
    }
    miss.candidates = count;
    if (count == 1)
        miss.only = cands[0].f;
    // Fewest mismatches first, set order among equals (a stable insertion
    // sort: the lists are short, and it needs no buffer).
    for (size_t k = 1; k < count; ++k) {
        const Candidate c = cands[k];
        size_t j = k;
        for (; j > 0 && cands[j - 1].mismatches > c.mismatches; --j)
            cands[j] = cands[j - 1];
        cands[j] = c;
    }
    for (size_t k = 0; k < count; ++k) {
        const Candidate& c = cands[k];
        bool ok = true;
        for (size_t i = 0; i < c.f->params.size() && ok; ++i)
            ok = accepts(c.f->params[i], *args[i]);
        if (!ok)
            continue;
        // Guards run last and only for functions whose types fit. The first that passes ends the
        // search, so later guards are not evaluated and their side effects do not happen.
        if (c.f->hasGuard() && !guardPasses(*c.f, args, self)) {
            ++miss.guardFailures;
            continue;
        }
        return c.f;
    }
    return nullptr;
}

BoxRef Interp::dispatch(FuncList set, const std::string& name, std::vector<BoxRef>& args, CallKind kind,
                        const BoxRef& self)
{
    // A guard runs script code that may change the set: then choose from a
    // copy. The chosen function is held, since the call may drop it.
    std::vector<FuncRef> hold;
    if (set.anyGuard()) {
        hold.assign(set.begin(), set.end());
        set = FuncList(hold);
    }
    DispatchMiss miss;
    if (const Func* f = choose(set, args, self, miss)) {
        const FuncRef keep(const_cast<Func*>(f));
        return invoke(*f, args, self);
    }
    // The fallback calls the function it finds through a bare pointer, so it needs a held copy
    // too, even when no guard made one above.
    if (hold.empty())
        hold.assign(set.begin(), set.end());
    return dispatchFallback(hold, name, args, kind, self, miss);
}

BoxRef Interp::dispatchFallback(FuncList set, const std::string& name, std::vector<BoxRef>& args, CallKind kind,
                                const BoxRef& self, DispatchMiss& miss)
{
    const size_t n = args.size();
    // Arithmetic fallback: numbers may convert to any numeric parameter type.
    const Func* only = nullptr;
    size_t matches = 0;
    for (const FuncRef& fr : set) {
        const Func* f = fr.get();
        if (f->arity >= 0 && static_cast<size_t>(f->arity) != n)
            continue;
        bool ok = true, converts = false;
        for (size_t i = 0; i < f->params.size() && ok; ++i) {
            const ParamSpec& p = f->params[i];
            if (accepts(p, *args[i]))
                continue;
            // Only a parameter with a specific number type can take a converted argument; one
            // other refused argument rules the function out.
            if (p.kind == ParamSpec::Kind::Exact && p.type->kind == K::Num && args[i]->isNum())
                converts = true;
            else
                ok = false;
        }
        // A function that fits without conversion is left out: choose() has already tried it, and
        // its guard refused.
        if (ok && converts) {
            only = f;
            ++matches;
        }
    }
    // Exactly one candidate may convert. If only f(int) exists, a double argument is converted and
    // the call goes ahead; with f(int) and f(char) both would fit, and the call fails as
    // ambiguous.
    if (matches == 1) {
        std::vector<BoxRef> conv;
        conv.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const ParamSpec& p = only->params[i];
            // Accepted arguments keep their own box, so the function can still change them for the
            // caller. Converted ones are new temporaries, and a change to them does not reach the
            // original.
            if (!accepts(p, *args[i]))
                conv.push_back(makeNum(convert(numOf(*args[i]), p.type->nt), kTemp));
            else
                conv.push_back(args[i]);
        }
        if (!only->hasGuard() || guardPasses(*only, conv, self))
            return invoke(*only, conv, self);
        ++miss.guardFailures;
    }

    std::string reason;
    // No function took this number of arguments, so types and guards were not even compared.
    const bool arity = miss.candidates == 0;
    switch (kind) {
    case CallKind::Call:
    case CallKind::Method:
        if (arity)
            reason = "Function dispatch arity mismatch with function '" + name + "'";
        else if (miss.candidates == 1 && (miss.guardFailures == 1 || miss.only->lambda))
            // A lambda's typed parameters act as its guard.
            reason = "Guard evaluation failed with function '" + name + "'";
        else if (kind == CallKind::Method)
            reason = "Error with function dispatch for function '" + name + "'";
        else
            reason = "Error with function dispatch with function '" + name + "'";
        break;
    case CallKind::Operator:
        reason = "Can not find appropriate '" + name + "' operator.";
        break;
    case CallKind::Prefix:
        reason = "Error with prefix operator evaluation: '" + name + "'";
        break;
    case CallKind::Assignment:
        reason = "Unable to find appropriate'" + name + "' operator.";
        break;
    case CallKind::Index:
        reason = "Can not find appropriate array lookup operator '[]'.";
        break;
    }
    EvalError e(reason);
    // Marks the error as a failed lookup, which guardPasses treats as a guard that does not apply.
    e.dispatchFailure = true;
    e.params = typeList(args, kind == CallKind::Method);
    // Writes one signature, for example "(int, Number)", or "(...)" for a variadic without
    // declared parameters.
    auto sig = [](const Func& f) {
        std::string s = "(";
        for (size_t i = 0; i < f.params.size(); ++i)
            s += (i ? ", " : "") + paramTypeName(f.params[i]);
        if (f.arity < 0)
            s += "...";
        return s + ")";
    };
    if (set.size() == 1) {
        e.detail = "  Expected: " + sig(*set[0]) + "\n";
    } else if (!set.empty()) {
        e.detail = "  " + std::to_string(set.size()) + " overloads available:\n";
        for (const FuncRef& f : set)
            e.detail += "      " + sig(*f) + "\n";
    }
    throw e;
}

// Calls a function value. Even a single function goes through dispatch, as a set of one, so its
// arity, types, guard and conversions are handled as in a call by name. A given name replaces the
// function's own in error texts.
BoxRef Interp::call(const BoxRef& fn, std::vector<BoxRef> args, const BoxRef& self, const std::string& name)
{
    if (fn->kind() != K::Func)
        throw EvalError("'" + typeOf(*fn)->name + "' does not evaluate to a function.");
    FuncRef f = std::get<FuncRef>(fn->v);
    if (f->kind == Func::Kind::Overloads)
        return dispatch(f->set, f->name, args, CallKind::Call, self);
    if (f->kind == Func::Kind::Bound) {
        if (f->arity >= 0 && args.size() != static_cast<size_t>(f->arity))
            throw EvalError("Function dispatch arity mismatch with function 'bound function'");
        return invoke(*f, args, self);
    }
    return dispatch(FuncList(&f, 1), name.empty() ? f->name : name, args, CallKind::Call, self);
}

BoxRef Interp::callNamed(const std::string& name, std::vector<BoxRef> args)
{
    auto it = functions.find(sym(name));
    if (it == functions.end())
        throw EvalError("Can not find object: " + name);
    return dispatch(it->second, name, args, CallKind::Call);
}

// Follows the steps of dispatch without calling the function, to tell whether a call would find
// one. Guards are evaluated, so script code may run. For a bound function only the number of
// arguments is compared, not the target's types.
bool Interp::canDispatch(FuncList set, std::vector<BoxRef>& args)
{
    // A guard may change the set, or drop a nested set while it is walked.
    std::vector<FuncRef> hold;
    if (set.mayRunScript()) {
        hold.assign(set.begin(), set.end());
        set = FuncList(hold);
    }
    const size_t n = args.size();
    bool fallbackOnly = false;
    size_t fallbacks = 0;
    for (const FuncRef& fr : set) {
        const Func& f = *fr;
        if (f.kind == Func::Kind::Overloads) {
            if (canDispatch(f.set, args))
                return true;
            continue;
        }
        if (f.kind == Func::Kind::Bound) {
            if (f.arity < 0 || static_cast<size_t>(f.arity) == n)
                return true;
            continue;
        }
        if (f.arity >= 0 && static_cast<size_t>(f.arity) != n)
            continue;
        bool ok = true, converts = false;
        for (size_t i = 0; i < f.params.size() && ok; ++i) {
            if (accepts(f.params[i], *args[i]))
                continue;
            if (f.params[i].kind == ParamSpec::Kind::Exact && f.params[i].type->kind == K::Num && args[i]->isNum())
                converts = true;
            else
                ok = false;
        }
        if (!ok)
            continue;
        // Noted, not accepted yet: a later function may fit without conversion. As in
        // dispatchFallback, conversion counts only if a single function needs it. The guard of
        // such a function is not evaluated here.
        if (converts) {
            fallbackOnly = true;
            ++fallbacks;
            continue;
        }
        if (!f.hasGuard() || guardPasses(f, args, BoxRef()))
            return true;
    }
    return fallbackOnly && fallbacks == 1;
}

bool Interp::callable(const BoxRef& fn, std::vector<BoxRef> args)
{
    if (fn->kind() != K::Func)
        return false;
    return canDispatch(FuncList(&std::get<FuncRef>(fn->v), 1), args);
}

} // namespace script
