/*
 * Connects a host program to the interpreter: it evaluates text, hands values across in both
 * directions, registers host functions and types, and reports failures as Error. A Value shares a
 * counted box with the script, and detail::Access converts between Value and the internal
 * reference. Evaluation and calls from the host pass through guarded(), which makes the engine's
 * heap current and translates internal exceptions. In the other direction, hostTrampoline wraps
 * script arguments as Values, runs the host's callable and turns an Error back into an exception
 * of the interpreter.
 */
#include "script/Engine.h"

#include "script/Interp.h"

#include <cxxabi.h>

#include <cstdlib>
#include <new>

namespace script {

// ---- Error -------------------------------------------------------------------

Error::Error(Kind kind, std::string reason, std::string fileName, int line, int column, std::string report)
    : kind_(kind), reason_(std::move(reason)), file_(std::move(fileName)), line_(line), column_(column),
      report_(std::move(report))
{
    // Reads the member, as the parameter has been moved from by now. A report without a line break
    // is taken whole.
    first_ = report_.substr(0, report_.find('\n'));
}

// ---- Value -------------------------------------------------------------------

struct detail::Access {
    static Box* box(const Value& v) { return v.box_; }
    // Takes a reference of its own by raising the count directly; the destructor of Value gives it
    // back. An empty reference makes an empty Value.
    static Value wrap(const BoxRef& b)
    {
        Value v;
        v.box_ = b.get();
        if (v.box_)
            ++v.box_->refs;
        return v;
    }
    static BoxRef ref(const Value& v) { return BoxRef(v.box_); }
};

using detail::Access;

// Copies share one box, so a change made in place through one is seen through the other.
Value::Value(const Value& o) : box_(o.box_)
{
    if (box_)
        ++box_->refs;
}

Value::~Value()
{
    // The last reference frees the box.
    if (box_ && --box_->refs == 0)
        releaseNode(box_);
}

// A Value without a box counts as undefined, the same as one that holds the undefined value. It is
// not null, which isNull reports only for a host object with a null pointer.
bool Value::isUndefined() const { return !box_ || box_->kind() == K::Undef; }
bool Value::isBool() const { return box_ && box_->kind() == K::Bool; }
bool Value::isNumber() const { return box_ && box_->isNum(); }
bool Value::isString() const { return box_ && box_->kind() == K::Str; }
bool Value::isFunction() const { return box_ && box_->kind() == K::Func; }
bool Value::isNull() const { return box_ && box_->kind() == K::Host && std::get<HostData>(box_->v).ptr == nullptr; }
std::string Value::typeName() const { return box_ ? typeOf(*box_)->name : "void"; }

namespace {

// Reads a number box, or a reference to one character of a string. The string may have shrunk or
// changed its type since the reference was made, so the index is checked on each read and a lost
// character reads as 0. Characters are signed: byte 0xE9 gives -23.
Num numFrom(const Box& b)
{
    if (b.kind() == K::Num)
        return std::get<Num>(b.v);
    const CharRefData& c = std::get<CharRefData>(b.v);
    if (!c.str || c.str->kind() != K::Str || c.index >= std::get<std::string>(c.str->v).size())
        return Num::ofInt(NT::Char, 0);
    return Num::ofInt(NT::Char, static_cast<signed char>(std::get<std::string>(c.str->v)[c.index]));
}

} // namespace

bool Value::asBool() const
{
    // conversionError throws, so the line below is reached only with a bool. The other conversions
    // rely on the same.
    if (!isBool())
        detail::conversionError(*this, "bool");
    return std::get<bool>(box_->v);
}

long long Value::asInt() const
{
    if (!isNumber())
        detail::conversionError(*this, "a number");
    return numFrom(*box_).asInt64();
}

double Value::asDouble() const
{
    if (!isNumber())
        detail::conversionError(*this, "a number");
    return static_cast<double>(numFrom(*box_).asLongDouble());
}

std::string Value::asString() const
{
    if (!isString())
        detail::conversionError(*this, "string");
    return std::get<std::string>(box_->v);
}

// ---- error reports ---------------------------------------------------------------

namespace {

std::string at(const Where& w)
{
    return "(" + w.file + " " + std::to_string(w.line) + ", " + std::to_string(w.col) + ")";
}

// Puts one call on each line; the entries f and g give "  f" and then "  from g".
std::string stackLines(const std::vector<std::string>& stack)
{
    std::string s;
    for (size_t i = 0; i < stack.size(); ++i)
        s += (i == 0 ? "  " : "  from ") + stack[i] + "\n";
    return s;
}

std::string parseFirstLine(const std::string& reason, const std::string& file, int line, int col)
{
    // Text evaluated under the name __EVAL__ has no file worth naming, so only the position is
    // given, as in "at (3, 7)".
    if (file == "__EVAL__")
        return "Error: \"" + reason + "\" during evaluation  at (" + std::to_string(line) + ", " +
               std::to_string(col) + ")";
    return "Error: \"" + reason + "\" in '" + file + "'  at (" + std::to_string(line) + ", " + std::to_string(col) +
           ")";
}

Error evalErrorOf(const EvalError& e)
{
    // A syntax error met during evaluation arrives as an EvalError but is reported as a parse
    // error, without parameters or call stack.
    if (e.parseError) {
        const std::string first = parseFirstLine(e.reason, e.where.file, e.where.line, e.where.col);
        return Error(Error::Kind::Parse, e.reason, e.where.file, e.where.line, e.where.col, first + "\n");
    }
    std::string first = "Error: \"" + e.reason + "\" ";
    if (!e.params.empty())
        first += "With parameters: " + e.params + " ";
    first += "during evaluation at " + at(e.where);
    std::string report = first + "\n\n";
    if (!e.detail.empty())
        report += e.detail + "\n";
    report += stackLines(e.stack) + "\n";
    return Error(Error::Kind::Eval, e.reason, e.where.file, e.where.line, e.where.col, report);
}

// Text of a value thrown and never caught: its type and, when it can be
// printed, the value.
std::string describeThrown(Interp& I, const BoxRef& v)
{
    std::string s = typeOf(*v)->name;
    if (v->kind() == K::Err) {
        const auto& info = std::get<ErrData>(v->v).info;
        if (info)
            s += ": " + info->what;
        return s;
    }
    const uint64_t steps = I.stepsLeft;
    // Printing may run a script's own conversion, and the failed entry may have used up its steps.
    // It gets a fresh budget, and the old count is put back afterwards. A limit of 0 means
    // unlimited.
    I.stepsLeft = I.limits.steps ? I.limits.steps : UINT64_MAX;
    try {
        std::vector<BoxRef> args{v};
        auto f = I.functions.find(I.symToString);
        if (f != I.functions.end()) {
            // Works on a copy of the set, because guards or the conversion may define functions
            // and change the table.
            std::vector<FuncRef> set = f->second;
            if (I.canDispatch(set, args))
                s += ": " + I.toString(v);
        }
    } catch (...) {
        // Not printable: the type alone.
    }
    I.stepsLeft = steps;
    return s;
}

} // namespace

// Runs f with the engine's heap current and turns every internal failure
// into Error.
template <class F>
static Value guarded(Interp& I, F&& f)
{
    // Declared outside the try block so that the heap is still current in the handlers, where
    // describeThrown creates values and may run script code.
    Heap::Scope scope(&I.heap);
    try {
        return f();
    } catch (const Error&) {
        throw;
    } catch (const ParseError& p) {
        const std::string first = parseFirstLine(p.reason, p.file, p.line, p.col);
        throw Error(Error::Kind::Parse, p.reason, p.file, p.line, p.col, first + "\n");
    } catch (const EvalError& e) {
        throw evalErrorOf(e);
    } catch (const ThrownValue& t) {
        std::string reason;
        // A value thrown by the script is described by its type and, if possible, its text.
        // Otherwise the value is an error object, and its message is the reason.
        if (t.fromScript) {
            reason = "Unhandled exception thrown of type " + describeThrown(I, t.value);
        } else {
            const auto& info = std::get<ErrData>(t.value->v).info;
            reason = info ? info->what : "exception";
        }
        std::string first = "Error: \"" + reason + "\" during evaluation at " + at(t.where);
        throw Error(Error::Kind::Thrown, reason, t.where.file, t.where.line, t.where.col,
                    first + "\n\n" + stackLines(t.stack) + "\n");
    } catch (const LimitError& l) {
        std::string first = "Error: \"" + l.reason + "\" during evaluation at " + at(l.where);
        throw Error(Error::Kind::Limit, l.reason, l.where.file, l.where.line, l.where.col, first + "\n");
    } catch (const BreakSignal&) {
        // The signal was not taken by a loop on its way here, so the statement stood outside of
        // one.
        throw Error(Error::Kind::Eval, "Unexpected `break` statement outside of a loop", "", 0, 0,
                    "Error: \"Unexpected `break` statement outside of a loop\" during evaluation at ( 0, 0)\n");
    } catch (const ContinueSignal&) {
        throw Error(Error::Kind::Eval, "Unexpected `continue` statement outside of a loop", "", 0, 0,
                    "Error: \"Unexpected `continue` statement outside of a loop\" during evaluation at ( 0, 0)\n");
    } catch (const std::bad_alloc&) {
        detail::outOfMemory();
    } catch (const std::exception& e) {
        const std::string reason = e.what();
        throw Error(Error::Kind::Eval, reason, "", 0, 0, "Error: \"" + reason + "\"\n");
    } catch (...) {
        const std::string reason = "Unknown exception";
        throw Error(Error::Kind::Eval, reason, "", 0, 0, "Error: \"" + reason + "\"\n");
    }
}

// ---- Engine ------------------------------------------------------------------------

Engine::Engine(const Limits& limits, std::ostream& out) : core_(std::make_shared<Interp>(limits, out)) {}

Engine::~Engine() = default;

Value Engine::eval(std::string_view text, const std::string& fileName)
{
    return guarded(*core_, [&] { return Access::wrap(core_->runTopLevel(text, fileName)); });
}

void Engine::chargeMemory(size_t bytes)
{
    Interp& I = *core_;
    const size_t limit = I.heap.limit();
    // Testing bytes > limit first keeps limit - bytes from wrapping around. With a limit of 1000
    // and 700 in use, 300 more bytes pass and 400 are refused, since 700 > 600. A limit of 0
    // switches the check off.
    if (limit && (bytes > limit || I.heap.used() > limit - bytes)) {
        const std::string reason = "Memory limit reached: the script holds more than " + std::to_string(limit) +
                                   " bytes";
        throw Error(Error::Kind::Limit, reason, "", 0, 0, "Error: \"" + reason + "\"\n");
    }
    I.heap.chargeExtra(static_cast<ptrdiff_t>(bytes));
    if (I.entries)
        I.hostHeld += bytes;
    else
        I.heap.chargeExtra(-static_cast<ptrdiff_t>(bytes)); // no entry runs: nothing to hold
}

size_t Engine::memoryAvailable() const
{
    const Heap& h = core_->heap;
    if (!h.limit())
        return SIZE_MAX;
    // Use can exceed the limit, and the unsigned subtraction would then wrap to a huge number.
    return h.used() >= h.limit() ? 0 : h.limit() - h.used();
}

uint64_t Engine::lastEntrySteps() const { return core_->lastEntrySteps; }

// The expression is evaluated like any other text, side effects included; only then is the result
// checked to be a function.
Value Engine::functionValue(std::string_view expression, const std::string& fileName)
{
    Value v = eval(expression, fileName);
    if (!v.isFunction()) {
        const std::string reason = "'" + std::string(expression) + "' does not evaluate to a function.";
        throw Error(Error::Kind::Eval, reason, fileName, 1, 1,
                    "Error: \"" + reason + "\" during evaluation at (" + fileName + " 1, 1)\n");
    }
    return v;
}

// ---- detail ------------------------------------------------------------------------

namespace detail {

namespace {

// Host types used before addType names them are known by their C++ name.
std::string demangledName(const std::type_info& t)
{
    int status = 0;
    // With no buffer given, the demangler allocates one with malloc, hence the free below, which
    // also accepts null. If demangling fails, the raw name is used.
    char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string s = status == 0 && name ? name : t.name();
    std::free(name);
    return s;
}

// Casts by number, so Arith and NT must give the same value to the same type.
NT ntOf(Arith a) { return NT(static_cast<uint8_t>(a)); }

BoxRef boxOf(const Value& v)
{
    Box* b = Access::box(v);
    return b ? BoxRef(b) : makeUndef();
}

} // namespace

// Makes the interpreter's heap current and remembers the previous one. Scopes must end in reverse
// order of their start, or the wrong heap is put back.
HeapScope::HeapScope(Interp& I) : saved_(Heap::exchange(&I.heap)) {}
HeapScope::~HeapScope() { Heap::exchange(static_cast<Heap*>(saved_)); }

// The returned pointer keeps the interpreter alive while the caller holds it, so a function may
// even destroy its Engine during the call.
std::shared_ptr<Interp> lockCore(const std::weak_ptr<Interp>& core)
{
    std::shared_ptr<Interp> I = core.lock();
    if (!I) {
        const std::string reason = "The script engine no longer exists";
        throw Error(Error::Kind::Eval, reason, "", 0, 0, "Error: \"" + reason + "\"\n");
    }
    return I;
}

Value callFunction(const std::weak_ptr<Interp>& core, const Value& fn, std::vector<Value>& args)
{
    std::shared_ptr<Interp> I = lockCore(core);
    return guarded(*I, [&] {
        std::vector<BoxRef> boxes;
        boxes.reserve(args.size());
        for (const Value& a : args) {
            // Fresh values the script may change and keep.
            BoxRef b = boxOf(a);
            b->flags = 0;
            boxes.push_back(b);
        }
        return Access::wrap(I->callFromHost(boxOf(fn), boxes));
    });
}

// Fills in only what is still absent, so it does not replace a name or copy function that
// addHostType has set.
void noteHostType(Interp& I, const std::type_info& t, CopyFn copy)
{
    TypeDesc* d = I.hostType(t);
    if (copy && !d->copy)
        d->copy = copy;
    if (d->name.empty())
        d->name = demangledName(t);
}

Value makeBool(Interp& I, bool b)
{
    Heap::Scope scope(&I.heap);
    return Access::wrap(script::makeBool(b));
}

Value makeInteger(Interp& I, Arith a, uint64_t bits)
{
    Heap::Scope scope(&I.heap);
    return Access::wrap(makeNum(Num::ofUnsigned(ntOf(a), bits), kTemp));
}

Value makeFloating(Interp& I, Arith a, long double v)
{
    Heap::Scope scope(&I.heap);
    return Access::wrap(makeNum(Num::ofFloat(ntOf(a), v), kTemp));
}

Value makeString(Interp& I, std::string s)
{
    Heap::Scope scope(&I.heap);
    return Access::wrap(makeStr(std::move(s), kTemp));
}

// Sets no owner, so the host must keep the object alive as long as a script can reach it.
// makeHostValue shares ownership instead.
Value makeHostPointer(Interp& I, const std::type_info& t, void* p)
{
    Heap::Scope scope(&I.heap);
    HostData h;
    h.type = I.hostType(t);
    h.ptr = p;
    return Access::wrap(makeBox(std::move(h), kTemp));
}

Value makeHostValue(Interp& I, const std::type_info& t, std::shared_ptr<void> owner, void* p)
{
    Heap::Scope scope(&I.heap);
    HostData h;
    h.type = I.hostType(t);
    h.owner = std::move(owner);
    h.ptr = p;
    return Access::wrap(makeBox(std::move(h), kTemp));
}

// The getters for bool, numbers and strings do not test for an empty Value; the caller has to know
// the kind. For arguments of host functions the parameter specs have settled it before the call.
bool getBool(const Value& v) { return std::get<bool>(Access::box(v)->v); }

uint64_t getIntegerBits(const Value& v, Arith a) { return convert(numFrom(*Access::box(v)), ntOf(a)).bits; }

long double getFloating(const Value& v, Arith a) { return convert(numFrom(*Access::box(v)), ntOf(a)).f; }

// Refers to the string inside the box, so writing to it changes the script's value. The reference
// lasts only while the box lives and still holds a string.
std::string& getString(const Value& v) { return std::get<std::string>(Access::box(v)->v); }

void* getHostPointer(Interp& I, const Value& v, const std::type_info& t)
{
    Box* b = Access::box(v);
    if (!b || b->kind() != K::Host)
        conversionError(v, "a host object");
    const TypeDesc* target = I.hostType(t);
    void* p = nullptr;
    // Fails only for unrelated types. A null object of a fitting type succeeds and returns null.
    if (!I.hostPointer(*b, target, p))
        conversionError(v, target->name.c_str());
    return p;
}

void outOfMemory()
{
    const std::string reason = "Memory limit reached: an allocation failed";
    throw Error(Error::Kind::Limit, reason, "", 0, 0, "Error: \"" + reason + "\"\n");
}

void conversionError(const Value& v, const char* wanted)
{
    const std::string reason =
        "Cannot convert the script's value of type " + v.typeName() + " to " + std::string(wanted);
    throw Error(Error::Kind::Eval, reason, "", 0, 0, "Error: \"" + reason + "\"\n");
}

namespace {

// The one native function behind all host functions; the callable itself travels in f.hostCall.
// The Values share the script's boxes, so a host function with a mutable string parameter changes
// the script's own string.
BoxRef hostTrampoline(Interp& I, const CallArgs& a, const Func& f)
{
    auto* call = static_cast<HostCallBase*>(f.hostCall.get());
    // Natives take few arguments: those stay on the stack.
    Value small[8];
    std::vector<Value> large;
    Value* args = small;
    if (a.size() > 8) {
        large.resize(a.size());
        args = large.data();
    }
    for (size_t i = 0; i < a.size(); ++i)
        args[i] = Access::wrap(a[i]);
    Value r;
    try {
        r = call->call(I, args);
    } catch (const Error& e) {
        // A nested entry failed inside the native: limits still end
        // everything; other failures are script errors here.
        if (e.kind() == Error::Kind::Limit)
            throw LimitError(e.reason());
        throw EvalError(e.reason());
    }
    // A callable that returns an empty Value gives the script undefined.
    return boxOf(r);
}

} // namespace

void addHostFunction(Interp& I, const std::string& name, std::vector<ParamInfo> params,
                     std::shared_ptr<HostCallBase> call)
{
    const BuiltinTypes& T = BuiltinTypes::get();
    std::vector<ParamSpec> specs;
    for (const ParamInfo& p : params) {
        ParamSpec s;
        switch (p.kind) {
        case ParamInfo::Kind::Any: break;
        case ParamInfo::Kind::Bool: s = spec::exact(T.boolean); break;
        case ParamInfo::Kind::Arith: s = spec::exact(T.nums[int(ntOf(p.arith))]); break;
        case ParamInfo::Kind::String: s = spec::exact(T.str); break;
        case ParamInfo::Kind::MutString: s = spec::mut(T.str); break;
        case ParamInfo::Kind::HostPtr: s = spec::exact(*I.hostType(*p.type)); break;
        // Both need an actual object, so null is refused during dispatch, before the callable
        // runs. HostPtr above lets null through.
        case ParamInfo::Kind::HostRef:
        case ParamInfo::Kind::HostValue:
            s = spec::exact(*I.hostType(*p.type));
            s.nonNull = true;
            break;
        }
        specs.push_back(s);
    }
    // hostCall is filled in after registration. This works because addNative returns the
    // registered function itself and no script runs in between.
    Func& f = I.addNative(name, &hostTrampoline, std::move(specs));
    f.hostCall = std::move(call);
}

// Uses the same descriptor as functions registered earlier with this type, so their signatures
// show the new name as well.
void addHostType(Interp& I, const std::string& name, const std::type_info& t, CopyFn copy)
{
    TypeDesc* d = I.hostType(t);
    d->name = name;
    if (copy)
        d->copy = copy;
    I.registerType(name, d);
}

void addHostBase(Interp& I, const std::type_info& derived, const std::type_info& base, void* (*up)(void*))
{
    noteHostType(I, derived, nullptr);
    noteHostType(I, base, nullptr);
    TypeDesc* d = I.hostType(derived);
    TypeDesc* b = I.hostType(base);
    // Repeating a relation does nothing, and the first conversion stays in force. Only direct
    // bases need registering, since hostPointer and derivesFrom follow chains: C to B and B to A
    // make a C usable as an A.
    for (const TypeDesc::Base& existing : d->bases)
        if (existing.base == b)
            return;
    d->bases.push_back({b, up});
}

} // namespace detail

} // namespace script
