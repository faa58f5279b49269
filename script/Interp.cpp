/*
 * Runs scripts by walking their syntax tree: an entry point parses text, evaluates the statements
 * and returns a boxed value. eval counts a step and adds source positions to errors, evalNode
 * picks the handler for the node kind, and operators, calls and member access try direct paths
 * before falling back to dispatch over the function table. Return, break and continue travel in
 * the shared flow and retVal members, which statement lists and loops test after running a child;
 * leaveBody turns them back into a value, or into a signal exception, at the end of a body.
 * Variables live in the current frame's flat list, searched from the back, then in globals. Host
 * entries set up EntryState before evaluating, because it provides the step budget, deadline and
 * clean flow, and restores the outer run afterwards.
 */
#include "script/Interp.h"

#include "script/Parser.h"
#include "script/Stack.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

#include <time.h>

namespace script {

namespace {

// Names that checkReserved refuses for variables, globals and attributes. The comparison is exact
// and case-sensitive, which is why "global" and "GLOBAL" both appear.
const char* const kReserved[] = {"def", "fun", "while", "for", "if", "else", "&&", "||", ",", "auto",
                                 "return", "break", "true", "false", "class", "attr", "var", "global",
                                 "GLOBAL", "_"};

// Gives a binary operator and its compound form the same numeric operation, so a + b and a += b
// share their arithmetic. Whatever is not listed becomes Xor, so a caller has to rule out
// comparisons first, as binaryOp does.
NumOp numOpOf(Op op)
{
    switch (op) {
    case Op::Add: case Op::AddAssign: return NumOp::Add;
    case Op::Sub: case Op::SubAssign: return NumOp::Sub;
    case Op::Mul: case Op::MulAssign: return NumOp::Mul;
    case Op::Div: case Op::DivAssign: return NumOp::Div;
    case Op::Mod: case Op::ModAssign: return NumOp::Mod;
    case Op::Shl: case Op::ShlAssign: return NumOp::Shl;
    case Op::Shr: case Op::ShrAssign: return NumOp::Shr;
    case Op::BitAnd: case Op::AndAssign: return NumOp::And;
    case Op::BitOr: case Op::OrAssign: return NumOp::Or;
    default: return NumOp::Xor;
    }
}

// Depends on the comparison operators lying together between Eq and Ge in the enum. An operator
// added inside that range would count as a comparison and end up as Ge in the default branches of
// intCompare and cmpOf.
bool isComparison(Op op) { return op >= Op::Eq && op <= Op::Ge; }

// Two plain ints, the most common operands by far: computed here without the
// general promotion table. Wrapping as the general path does; the cases it
// treats specially (division by zero, INT_MIN / -1, shifts) go there.
bool bothInts(const Box& a, const Box& b)
{
    return a.kind() == K::Num && b.kind() == K::Num && std::get<Num>(a.v).t == NT::Int &&
           std::get<Num>(b.v).t == NT::Int;
}

// The box must hold a Num, or std::get throws; callers establish that first with bothInts or a
// type test.
int32_t intOf(const Box& b) { return static_cast<int32_t>(std::get<Num>(b.v).bits); }

// Types whose values all compare as ints (chars, shorts, int).
bool promotesToInt(NT t) { return t <= NT::Int; }

// Takes the result as unsigned and sign-extends it into the 64-bit storage. For example 2147483647
// + 1 arrives as 0x80000000 and is stored as -2147483648.
Num intNum(uint32_t v)
{
    Num n;
    n.t = NT::Int;
    n.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
    return n;
}

// Op of a binary or compound assignment; false when the general path must do it.
bool intArith(Op op, int32_t x, int32_t y, Num& out)
{
    // Signed overflow is undefined in C++, while unsigned arithmetic wraps modulo 2^32, so add,
    // subtract and multiply work on these copies.
    const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
    switch (op) {
    case Op::Add: case Op::AddAssign: out = intNum(ux + uy); return true;
    case Op::Sub: case Op::SubAssign: out = intNum(ux - uy); return true;
    case Op::Mul: case Op::MulAssign: out = intNum(ux * uy); return true;
    case Op::Div: case Op::DivAssign:
        // A divisor of -1 is turned away whatever x is, which spares a test of x for INT_MIN: 7 /
        // -1 simply takes the general path too. When the result is false, out has not been
        // written.
        if (y == 0 || y == -1)
            return false;
        out = intNum(static_cast<uint32_t>(x / y));
        return true;
    case Op::Mod: case Op::ModAssign:
        if (y == 0 || y == -1)
            return false;
        out = intNum(static_cast<uint32_t>(x % y));
        return true;
    case Op::BitAnd: case Op::AndAssign: out = intNum(ux & uy); return true;
    case Op::BitOr: case Op::OrAssign: out = intNum(ux | uy); return true;
    case Op::BitXor: case Op::XorAssign: out = intNum(ux ^ uy); return true;
    default: return false;
    }
}

bool intCompare(Op op, int32_t x, int32_t y)
{
    switch (op) {
    case Op::Eq: return x == y;
    case Op::Ne: return x != y;
    case Op::Lt: return x < y;
    case Op::Le: return x <= y;
    case Op::Gt: return x > y;
    default: return x >= y;
    }
}

NumCmp cmpOf(Op op)
{
    switch (op) {
    case Op::Eq: return NumCmp::Eq;
    case Op::Ne: return NumCmp::Ne;
    case Op::Lt: return NumCmp::Lt;
    case Op::Le: return NumCmp::Le;
    case Op::Gt: return NumCmp::Gt;
    default: return NumCmp::Ge;
    }
}

} // namespace

// ---- construction ------------------------------------------------------------

Interp::Interp(const Limits& l, std::ostream& o) : limits(l), out(&o), heap(l.memoryBytes)
{
    // Held until the constructor returns, so the symbols and library functions created below are
    // made within this heap's scope.
    Heap::Scope scope(&heap);
    spareFrames.reserve(64);
    spareArgs.reserve(64);
    // Interns the operator texts once, so an operator lookup needs no string building. The loop
    // ends at XorAssign; an operator placed after it in the enum would get no symbol.
    for (int i = 0; i <= int(Op::XorAssign); ++i)
        opSyms[i] = sym(opText(Op(i)));
    symThis = sym("this");
    symIndex = sym("[]");
    symMethodMissing = sym("method_missing");
    symToString = sym("to_string");
    const BuiltinTypes& t = T();
    // The table stores pointers to the descriptors owned by T(), keyed by each descriptor's own
    // name.
    for (const TypeDesc* d : {&t.undef, &t.boolean, &t.str, &t.vec, &t.map, &t.pair, &t.mapPair, &t.func, &t.obj,
                              &t.vecRange, &t.mapRange, &t.strRange, &t.cvecRange, &t.cmapRange, &t.cstrRange,
                              &t.evalError, &t.runtimeError, &t.outOfRange, &t.exception, &t.logicError,
                              &t.arithmeticError, &t.typeInfo, &t.object, &t.number})
        typeNames[d->name] = d;
    for (int i = 0; i < kNumTypes; ++i)
        typeNames[t.nums[i].name] = &t.nums[i];
    // Other names of the same C++ types.
    typeNames["int32_t"] = &t.nums[int(NT::Int)];
    typeNames["unsigned_int"] = &t.nums[int(NT::UInt)];
    typeNames["long"] = &t.nums[int(NT::Long)];
    typeNames["uint64_t"] = &t.nums[int(NT::ULong)];
    typeNames["unsigned_long"] = &t.nums[int(NT::ULong)];
    typeNames["size_t"] = &t.nums[int(NT::ULong)];
    typeNames["Placeholder_Object"] = &t.placeholder;
    // The libraries come last because they are handed this engine and may rely on the operator
    // symbols and type names filled in above.
    addCoreLibrary(*this);
    addContainerLibrary(*this);
    addFunctionalLibrary(*this);
    addReflectionLibrary(*this);
    addJsonLibrary(*this);
}

Interp::~Interp()
{
    // The tables are emptied by hand while the scope is held. Left to member destruction, their
    // values would go after this guard has already ended.
    Heap::Scope scope(&heap);
    heap.clearAll();
    globals.clear();
    functions.clear();
    topFrame.vars.clear();
    retVal.reset();
    heap.clearAll();
}

Interp::NestGuard::NestGuard(Interp& i) : i_(i)
{
    // The count is raised before the test, so the 512th nested container passes and the 513th
    // throws. It is lowered again before the throw because a constructor that throws gets no
    // matching destructor call.
    if (++i_.nesting > 512) {
        --i_.nesting;
        throw EvalError("Nesting too deep: more than 512 nested containers");
    }
    checkStack();
}

Interp::CallGuard::CallGuard(Interp& i) : i_(i)
{
    // A limit of 0 means no limit. With a limit of 100, the hundredth nested call still passes and
    // the next one throws.
    if (i_.limits.callDepth && i_.callDepth >= i_.limits.callDepth)
        throw LimitError("Call depth limit reached: more than " + std::to_string(i_.limits.callDepth) +
                         " nested calls");
    checkStack();
    // Raised last: if the stack check throws, the destructor does not run, and a count raised
    // earlier would stay too high.
    ++i_.callDepth;
}

namespace {

// CPU time of the calling thread, not wall time, so waiting does not use up the script's
// allowance. Values can be compared only with others taken on the same thread.
uint64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

} // namespace

void Interp::checkTime()
{
    // A deadline of 0 means no time limit, which also skips the clock call.
    if (cpuDeadlineNs && threadCpuNs() > cpuDeadlineNs)
        throw LimitError("Time limit reached: the script ran longer than " + std::to_string(limits.cpuSeconds) +
                         " seconds");
}

void Interp::stepLimit()
{
    throw LimitError("Step limit reached: the script ran more than " + std::to_string(limits.steps) +
                     " evaluation steps");
}

// ---- entries -----------------------------------------------------------------

struct Interp::EntryState {
    // Saves the run state of whatever was executing and puts it back in the destructor, so a
    // native function can call back into the engine and the outer script continues unharmed, also
    // when an exception ends the inner run. callDepth is not saved, so calls below a nested entry
    // still count against the same depth limit.
    Interp& I;
    Frame* frame;
    Flow flow;
    BoxRef retVal;
    uint64_t steps;
    uint64_t deadline;
    uint32_t nesting;

    explicit EntryState(Interp& i)
        : I(i), frame(i.frame), flow(i.flow), retVal(std::move(i.retVal)), steps(i.stepsLeft),
          deadline(i.cpuDeadlineNs), nesting(i.nesting)
    {
        I.flow = Flow::Normal;
        // Without a limit the counter starts at the largest 64-bit value, so eval needs no
        // separate test for the unlimited case. A nested entry counts down from its own full
        // budget, and the outer count returns at exit.
        I.stepsLeft = I.limits.steps ? I.limits.steps : std::numeric_limits<uint64_t>::max();
        if (I.limits.cpuSeconds) {
            // A nested entry (a native calling back) also ends with its caller's time.
            const uint64_t own = threadCpuNs() + uint64_t(I.limits.cpuSeconds) * 1'000'000'000u;
            // If the caller has one second left and the limit is five, the nested entry gets one
            // second.
            I.cpuDeadlineNs = deadline ? std::min(deadline, own) : own;
        }
        I.nesting = 0;
        ++I.entries;
    }
    ~EntryState()
    {
        // Uses the same starting value as the constructor: with a limit of 1000 and 900 steps
        // left, this entry took 100.
        I.lastEntrySteps = (I.limits.steps ? I.limits.steps : std::numeric_limits<uint64_t>::max()) - I.stepsLeft;
        // What the host holds for the script lasts until the outermost entry ends.
        if (--I.entries == 0 && I.hostHeld) {
            I.heap.chargeExtra(-static_cast<ptrdiff_t>(I.hostHeld));
            I.hostHeld = 0;
        }
        I.frame = frame;
        I.flow = flow;
        I.retVal = std::move(retVal);
        I.stepsLeft = steps;
        I.cpuDeadlineNs = deadline;
        I.nesting = nesting;
    }
};

std::shared_ptr<const Program> Interp::parse(std::string_view text, const std::string& file)
{
    // Checked before the parser sees the text, so an oversized source costs no parsing. A limit of
    // 0 turns the check off.
    if (limits.sourceBytes && text.size() > limits.sourceBytes)
        throw LimitError("Source limit reached: the script text is longer than " +
                         std::to_string(limits.sourceBytes) + " bytes");
    // The request goes in before the parser allocates, estimated at four bytes per byte of source;
    // the measured sizes are charged afterwards.
    heap.reserve(text.size() * 4);
    const size_t namesBefore = symbols.bytes();
    std::shared_ptr<Program> prog =
        parseProgram(text, file, symbols, limits.parseDepth ? limits.parseDepth : 1u << 30);
    heap.chargeExtra(static_cast<ptrdiff_t>(symbols.bytes() - namesBefore)); // names stay
    // Marks which engine the program belongs to. functionsOf compares this pointer before it
    // remembers a lookup in a node.
    prog->heap = &heap;
    // Recorded on the program as its own share of the charge. The growth of the symbol table is
    // left out because names outlive the program that introduced them.
    prog->chargedBytes = prog->source.capacity() + prog->nodes.size() * sizeof(Node);
    heap.chargeExtra(static_cast<ptrdiff_t>(prog->chargedBytes));
    return prog;
}

BoxRef Interp::runTopLevel(std::string_view text, const std::string& file)
{
    EntryState saved(*this);
    // topFrame belongs to the engine and is not emptied here, so variables declared at the top
    // level of one run are visible to the next.
    frame = &topFrame;
    std::shared_ptr<const Program> prog = parse(text, file);
    BoxRef result;
    try {
        result = evalStatements(prog->root);
    } catch (const BreakSignal&) {
        // A stray break can arrive as a signal thrown out of a called body or as a plain flow
        // value. Both are brought to the flow form, so one check below reports them.
        flow = Flow::Break;
    } catch (const ContinueSignal&) {
        flow = Flow::Continue;
    }
    if (flow == Flow::Break || flow == Flow::Continue) {
        EvalError e(flow == Flow::Break ? "Unexpected `break` statement outside of a loop"
                                        : "Unexpected `continue` statement outside of a loop");
        const Node* first = prog->root->kid(0);
        e.where = {file, first ? first->line : 1, first ? first->col : 1, true};
        throw e;
    }
    if (flow == Flow::Return)
        result = retVal;
    return result ? result : makeUndef();
}

BoxRef Interp::callFromHost(const BoxRef& fn, std::vector<BoxRef>& args)
{
    EntryState saved(*this);
    // The callee starts from the top frame and not from the frame of the script function that led
    // here; EntryState switches back afterwards.
    frame = &topFrame;
    return call(fn, args);
}

// Evaluates text inside the running script. It uses the current frame, so the text sees the
// caller's locals and can declare more, and it makes no EntryState, so steps and deadline go on
// counting.
BoxRef Interp::evalText(const std::string& text, const std::string& file)
{
    std::shared_ptr<const Program> prog;
    try {
        prog = parse(text, file);
    } catch (const ParseError& p) {
        // evalTry catches EvalError but not ParseError, so the conversion is what lets a script
        // catch a syntax error in evaluated text. The parseError flag selects the wording in
        // errorValue.
        EvalError e(p.reason);
        e.parseError = true;
        e.where = {p.file, p.line, p.col, true};
        throw e;
    }
    // Counts as a call, so text that evaluates itself again runs into the depth limit.
    CallGuard depth(*this);
    // A return at the top of the evaluated text ends that text.
    return leaveBody(evalStatements(prog->root));
}

// Closes a body after its statements have run. A pending return supplies the value; a break or
// continue with no loop inside the body leaves as an exception, which loopBody catches in a loop
// further out.
BoxRef Interp::leaveBody(BoxRef v)
{
    const Flow f = flow;
    // Reset before the signals are thrown, so the exception alone carries the break and flow does
    // not stop the outer code a second time.
    flow = Flow::Normal;
    switch (f) {
    case Flow::Return:
        v = std::move(retVal);
        break;
    case Flow::Break:
        throw BreakSignal();
    case Flow::Continue:
        throw ContinueSignal();
    case Flow::Normal:
        break;
    }
    return v ? v : makeUndef();
}

// ---- values ------------------------------------------------------------------

Num Interp::numOf(const Box& b) const
{
    if (b.kind() == K::Num)
        return std::get<Num>(b.v);
    // A character reference stores the string's box and an index, not an address. The string may
    // have been shortened or replaced by another kind of value since, so both are checked again at
    // each read.
    const CharRefData& c = std::get<CharRefData>(b.v);
    if (!c.str || c.str->kind() != K::Str)
        throwOutOfRange("basic_string::at: the string is gone");
    const std::string& s = std::get<std::string>(c.str->v);
    if (c.index >= s.size())
        throwOutOfRange("basic_string::at: __n (which is " + std::to_string(c.index) +
                        ") >= this->size() (which is " + std::to_string(s.size()) + ")");
    // Going through signed char fixes the sign whatever the platform's char is: the byte 0xE9
    // reads as -23.
    return Num::ofInt(NT::Char, static_cast<signed char>(s[c.index]));
}

// Writes a number while keeping the target's type, so an int variable stays an int when a double
// is assigned. Constness is not tested here; callers do that first.
void Interp::setNum(Box& b, const Num& n)
{
    if (b.kind() == K::CharRef) {
        // Called for its exceptions alone: it throws if the string is gone or the index is past
        // its end, which makes the unchecked write below valid.
        numOf(b); // range check
        const CharRefData& c = std::get<CharRefData>(b.v);
        std::get<std::string>(c.str->v)[c.index] = static_cast<char>(convert(n, NT::Char).bits);
        return;
    }
    Num& cur = std::get<Num>(b.v);
    cur = convert(n, cur.t);
}

bool Interp::boolOf(const Box& b, const char* reason) const
{
    if (b.kind() != K::Bool)
        throw EvalError(reason);
    return std::get<bool>(b.v);
}

BoxRef Interp::makeError(const TypeDesc* type, const std::string& what) const
{
    auto info = std::make_shared<ErrInfo>();
    info->type = type;
    info->what = what;
    return makeBox(ErrData{info}, kTemp);
}

// Raises a boxed value and not an EvalError, so a catch clause can select it by its type.
void Interp::throwOutOfRange(const std::string& what) const
{
    throw ThrownValue(makeError(&T().outOfRange, what));
}

void Interp::throwRuntime(const std::string& what) const
{
    throw ThrownValue(makeError(&T().runtimeError, what));
}

// Makes an independent box, but containers are copied one level deep: a copied vector or pair
// refers to the same element boxes as the original. Script objects differ, because their
// attributes are copied recursively.
BoxRef Interp::copyOf(const BoxRef& v, bool allowUndefined)
{
    const Box& b = *v;
    switch (b.kind()) {
    case K::Undef:
        if (!allowUndefined)
            throw EvalError("Missing clone or copy constructor for right hand side of equation");
        return makeUndef();
    case K::Bool: return makeBox(std::get<bool>(b.v));
    case K::Num: return makeBox(std::get<Num>(b.v));
    // The copy becomes a plain character number, so later changes to the string do not reach it.
    case K::CharRef: return makeBox(numOf(b));
    case K::Str:
        // The memory is requested before the string is duplicated, not after.
        heap.reserve(std::get<std::string>(b.v).size());
        return makeBox(std::get<std::string>(b.v));
    case K::Vec:
        heap.reserve(std::get<VecData>(b.v).items.size() * sizeof(BoxRef));
        return makeBox(VecData{std::get<VecData>(b.v).items});
    case K::Map: return makeBox(MapData(std::get<MapData>(b.v)));
    case K::Pair: return makeBox(PairData{std::get<PairData>(b.v).first, std::get<PairData>(b.v).second});
    case K::MapPair: return makeBox(MapPairData{std::get<MapPairData>(b.v).key, std::get<MapPairData>(b.v).second});
    case K::Func: return makeBox(std::get<FuncRef>(b.v));
    case K::Obj: {
        // Attributes are copied too, so objects inside objects nest here.
        NestGuard nest(*this);
        const ObjData& o = *std::get<std::unique_ptr<ObjData>>(b.v);
        auto copy = std::make_unique<ObjData>();
        copy->cls = o.cls;
        copy->explicitAttrs = o.explicitAttrs;
        // Attributes may legitimately be undefined, since reading a missing one creates it, so the
        // copy must accept them here.
        for (const auto& kv : o.attrs.items)
            copy->attrs.add(kv.first, copyOf(kv.second, true));
        return makeBox(std::move(copy));
    }
    case K::Range: return makeBox(std::make_unique<RangeData>(*std::get<std::unique_ptr<RangeData>>(b.v)));
    case K::Err: return makeBox(std::get<ErrData>(b.v));
    case K::Host: {
        HostData h = std::get<HostData>(b.v);
        // An owned host object with a copy function is cloned and the pointer moved to the clone.
        // Otherwise the new box refers to the same host object as the old one.
        if (h.owner && h.type->copy) {
            h.owner = h.type->copy(h.ptr);
            h.ptr = h.owner.get();
        }
        return makeBox(std::move(h));
    }
    case K::TypeInfo: return makeBox(std::get<TypeInfoData>(b.v));
    case K::Placeholder: return makeBox(PlaceholderData{});
    }
    return makeUndef();
}

// Turns a result into a value fit for storing. A temporary is kept as it is with its flags
// cleared, which saves a copy; anything else is copied, so that after var b = a the two variables
// have separate boxes.
BoxRef Interp::adopt(const BoxRef& v)
{
    // A character reference is copied even when temporary. Stored as it is, a variable would still
    // be tied to the string, and assigning to the variable would alter the text.
    if (v->isTemp() && v->kind() != K::CharRef) {
        v->flags = 0;
        return v;
    }
    return copyOf(v);
}

// ---- scopes ------------------------------------------------------------------

BoxRef* Interp::findVar(Sym name)
{
    // Searching from the back finds the innermost declaration first, and locals hide globals. The
    // pointer returned leads into the frame's list or the globals table, so a later declaration
    // may invalidate it; callers copy the box out before they run script code.
    auto& vars = frame->vars;
    for (size_t i = vars.size(); i-- > 0;)
        if (vars[i].first == name)
            return &vars[i].second;
    if (globals.empty())
        return nullptr;
    auto g = globals.find(name);
    if (g != globals.end())
        return &g->second;
    return nullptr;
}

void Interp::declare(Sym name, BoxRef box, const Node*)
{
    Frame& f = *frame;
    // Looks only at the innermost scope, so a block may reuse an outer name. With 5 variables and
    // a scope starting at index 3, entries 3 and 4 are compared.
    const size_t from = f.scopes.empty() ? 0 : f.scopes.back();
    for (size_t i = from; i < f.vars.size(); ++i)
        if (f.vars[i].first == name)
            throw EvalError("Variable redefined '" + *name + "'");
    f.vars.emplace_back(name, std::move(box));
}

void Interp::checkReserved(Sym name, const char* what) const
{
    for (const char* r : kReserved)
        if (*name == r)
            throw EvalError(std::string("Reserved word used as ") + what + " '" + *name + "'");
}

// ---- evaluation --------------------------------------------------------------

namespace {

std::string stackLine(const Node* n)
{
    return n->prog->file + " (" + std::to_string(n->line) + ", " + std::to_string(n->col) + ") '" +
           n->prog->snippet(n) + "'";
}

} // namespace

// Called as an exception passes outward through eval. The innermost node sets the position because
// later calls find it known, while the stack grows outward from there, up to 24 entries. Blocks
// and files are left out, as their text would repeat what they contain.
template <class E>
void Interp::annotate(E& e, const Node* n) const
{
    if (!e.where.known)
        e.where = {n->prog->file, n->line, n->col, true};
    if (e.stack.size() < 24 && n->kind != NK::Block && n->kind != NK::File)
        e.stack.push_back(stackLine(n));
}

BoxRef Interp::eval(const Node* n)
{
    // Decrementing first means the step that brings the count to zero throws instead of running.
    if (--stepsLeft == 0)
        stepLimit();
    // The clock is read only when the low 14 bits of the counter are zero, which is one value in
    // 16384, so the system call hardly weighs on ordinary steps.
    if ((stepsLeft & 0x3fff) == 0)
        checkTime();
    // The exceptions are caught by reference and rethrown with a bare throw, so the same object
    // collects notes on its way out. Break and continue signals are not listed and pass through
    // unchanged.
    try {
        return evalNode(n);
    } catch (EvalError& e) {
        annotate(e, n);
        throw;
    } catch (ThrownValue& t) {
        annotate(t, n);
        throw;
    } catch (LimitError& l) {
        if (!l.where.known)
            l.where = {n->prog->file, n->line, n->col, true};
        throw;
    }
}

BoxRef Interp::evalNode(const Node* n)
{
    switch (n->kind) {
    case NK::File: return evalStatements(n);
    case NK::Block: return evalBlock(n);
    case NK::Noop: return makeUndef();
    // Gives the box held by the node, so evaluating the same literal twice yields the same object.
    // Code that stores the value goes through adopt or copyOf.
    case NK::Const: return n->value;
    case NK::Id: return evalId(n);
    case NK::Def: return evalDef(n);
    case NK::Lambda: return evalLambda(n);
    case NK::Class: return evalClass(n);
    case NK::If: return evalIf(n);
    case NK::While: return evalWhile(n);
    case NK::For: return evalFor(n);
    case NK::Switch: return evalSwitch(n);
    case NK::Try: return evalTry(n);
    case NK::Return:
        // The operand is evaluated before flow is set. With flow already at Return, a statement
        // list inside the operand would stop after its first statement.
        retVal = n->kids.empty() ? makeUndef() : eval(n->kids[0]);
        flow = Flow::Return;
        return retVal;
    case NK::Break:
        flow = Flow::Break;
        return makeUndef();
    case NK::Continue:
        flow = Flow::Continue;
        return makeUndef();
    case NK::Assign: return evalAssign(n);
    case NK::Ternary: {
        const bool c = condition(n->kids[0]);
        return eval(n->kids[c ? 1 : 2]);
    }
    case NK::Or:
        // The right operand is evaluated only if the left one is false. Both must be bool, since
        // condition refuses other kinds.
        if (condition(n->kids[0]))
            return makeBool(true);
        return makeBool(condition(n->kids[1]));
    case NK::And:
        if (!condition(n->kids[0]))
            return makeBool(false);
        return makeBool(condition(n->kids[1]));
    case NK::Binary: return evalBinary(n);
    case NK::Prefix: return evalPrefix(n);
    case NK::VarDecl: return evalVarDecl(n);
    case NK::GlobalDecl: return evalGlobalDecl(n);
    case NK::AttrDecl: return evalAttrDecl(n);
    case NK::Call: return evalCall(n);
    case NK::Method: return evalMethod(n);
    case NK::Dot: return evalDot(n);
    case NK::Index: return evalIndex(n);
    case NK::Interp: return evalInterp(n);
    case NK::VecLit: return evalVecLit(n);
    case NK::MapLit: return evalMapLit(n);
    case NK::RangeLit: return evalRangeLit(n);
    default:
        throw EvalError("Unexpected syntax node");
    }
}

BoxRef Interp::evalRangeLit(const Node* n)
{
    // Braced initialisation evaluates from left to right, so the two bounds run in source order.
    std::vector<BoxRef> args{eval(n->kids[0]), eval(n->kids[1])};
    try {
        return callNamed("generate_range", args);
    } catch (EvalError& e) {
        // Only a failure to find a fitting function gets the new message; an error raised inside
        // generate_range passes on unchanged.
        if (!e.dispatchFailure)
            throw;
        throw EvalError("Unable to generate range vector, while calling 'generate_range'");
    }
}

// Unlike evalBlock, this opens no scope, so declarations stay in the current frame after it
// returns. An empty list gives undefined.
BoxRef Interp::evalStatements(const Node* n)
{
    BoxRef last;
    for (const Node* st : n->kids) {
        last = eval(st);
        if (flow != Flow::Normal)
            break;
    }
    return last ? last : makeUndef();
}

BoxRef Interp::evalBlock(const Node* n)
{
    // The guard covers the loop below, so names declared in the block are dropped however it is
    // left, by flow or by exception.
    ScopeGuard scope(*frame);
    // An empty block has the value true, in contrast to an empty statement list.
    if (n->kids.empty())
        return makeBool(true);
    BoxRef last;
    for (const Node* st : n->kids) {
        last = eval(st);
        if (flow != Flow::Normal)
            break;
    }
    return last;
}

bool Interp::condition(const Node* n)
{
    // A comparison of numbers, the usual loop and if condition, makes no
    // bool value; it counts its step and reports errors as eval(n) would.
    if (n->kind == NK::Binary && isComparison(n->op)) {
        // Stands in for the step that eval(n) would have counted; the operands count their own
        // steps when evaluated.
        if (--stepsLeft == 0)
            stepLimit();
        BoxRef v;
        try {
            BoxRef a = eval(n->kids[0]);
            BoxRef b = eval(n->kids[1]);
            if (bothInts(*a, *b))
                return intCompare(n->op, intOf(*a), intOf(*b));
            if (a->isNum() && b->isNum()) {
                const Num x = numOf(*a), y = numOf(*b);
                if (promotesToInt(x.t) && promotesToInt(y.t))
                    return intCompare(n->op, static_cast<int32_t>(x.bits), static_cast<int32_t>(y.bits));
                return numCompare(cmpOf(n->op), x, y);
            }
            // Reached when the operands are not both numbers. A script overload may answer here
            // with something other than a bool, hence the check of v after the try.
            v = binaryOp(n->op, a, b);
        } catch (EvalError& e) {
            annotate(e, n);
            throw;
        } catch (ThrownValue& t) {
            annotate(t, n);
            throw;
        } catch (LimitError& l) {
            if (!l.where.known)
                l.where = {n->prog->file, n->line, n->col, true};
            throw;
        }
        // Thrown outside the try block, so the position recorded is that of the enclosing
        // statement, the same as for conditions that go through eval.
        if (v->kind() != K::Bool)
            throw EvalError("Condition not boolean");
        return std::get<bool>(v->v);
    }
    BoxRef v = eval(n);
    if (v->kind() != K::Bool)
        throw EvalError("Condition not boolean");
    return std::get<bool>(v->v);
}

BoxRef Interp::evalId(const Node* n)
{
    // Variables come first, so a variable hides a function of the same name.
    if (BoxRef* v = findVar(n->name))
        return *v;
    auto f = functions.find(n->name);
    if (f != functions.end() && !f->second.empty()) {
        if (f->second.size() == 1)
            return makeFuncBox(f->second[0], kConst);
        // Several functions under one name are wrapped in a single function value, so the name can
        // be stored or passed on like any other. It is charged again after being filled because it
        // has grown since its creation.
        FuncRef set = makeFunc();
        set->kind = Func::Kind::Overloads;
        set->name = *n->name;
        set->arity = -1;
        set->set = f->second;
        heap.recharge(set.get());
        return makeFuncBox(set, kConst);
    }
    throw EvalError("Can not find object: " + *n->name);
}

BoxRef Interp::evalVarDecl(const Node* n)
{
    checkReserved(n->name, "variable");
    // The box returned is the same one the frame holds, so writing to it gives the variable its
    // value.
    BoxRef b = makeUndef();
    declare(n->name, b, n);
    return b;
}

BoxRef Interp::evalGlobalDecl(const Node* n)
{
    checkReserved(n->name, "global");
    // Declaring a global again is no error, unlike a local: the existing value comes back, so the
    // declaration can run repeatedly.
    auto it = globals.find(n->name);
    if (it != globals.end())
        return it->second;
    BoxRef b = makeUndef();
    globals.emplace(n->name, b);
    return b;
}

BoxRef Interp::evalAttrDecl(const Node* n)
{
    checkReserved(n->name, "attribute");
    // The lookup creates the class entry if this is the first that is heard of the class, so
    // attributes may be declared before anything else about it.
    ClassInfo& c = classes[*n->name2];
    if (std::find(c.attrs.begin(), c.attrs.end(), *n->name) != c.attrs.end())
        throw EvalError("Attribute redefined '" + *n->name + "'");
    c.attrs.push_back(*n->name);
    return makeUndef();
}

// ---- assignment ----------------------------------------------------------------

BoxRef Interp::evalAssign(const Node* n)
{
    // The right side is evaluated before the left, so in an inner block var x = x + 1 reads the
    // outer x before the new one exists.
    BoxRef rhs = eval(n->kids[1]);
    const Node* lhsNode = n->kids[0];
    if (n->op == Op::RefAssign)
        return refAssign(lhsNode, rhs);
    if (n->op == Op::Assign) {
        if (lhsNode->kind == NK::VarDecl) {
            checkReserved(lhsNode->name, "variable");
            // A reference declaration shares the box of the right side, while a plain one takes a
            // value of its own. The temporary flag has to go, since assign refuses to write to a
            // temporary.
            BoxRef b = lhsNode->ref ? rhs : adopt(rhs);
            if (lhsNode->ref && b->isTemp())
                b->flags &= uint8_t(~kTemp);
            declare(lhsNode->name, b, lhsNode);
            recharge(b);
            return b;
        }
        if (lhsNode->kind == NK::GlobalDecl) {
            checkReserved(lhsNode->name, "global");
            auto it = globals.find(lhsNode->name);
            // An existing global keeps its box and is assigned to, so code holding a reference to
            // it sees the new value. A reference declaration replaces the box instead.
            if (lhsNode->ref || it == globals.end()) {
                BoxRef b = lhsNode->ref ? rhs : adopt(rhs);
                globals[lhsNode->name] = b;
                return b;
            }
            return assign(it->second, rhs);
        }
        BoxRef lhs = eval(lhsNode);
        return assign(lhs, rhs);
    }
    BoxRef lhs = eval(lhsNode);
    return compoundAssign(n->op, lhs, rhs);
}

BoxRef Interp::assign(const BoxRef& lhs, const BoxRef& rhs)
{
    Box& l = *lhs;
    if (l.isTemp())
        throw EvalError("Error, cannot assign to temporary value.");
    // An undefined target accepts a value of any kind. Only the content changes, so others who
    // hold the same box see it as well. A literal is also held by its syntax node, so its count is
    // above one and it is copied, not emptied.
    if (l.isUndef() && !l.isConst()) {
        // A temporary that no one else holds gives its value up; anything
        // else is copied.
        if (rhs->isTemp() && rhs->refs == 1 && rhs->kind() != K::CharRef && rhs != lhs) {
            l.v = std::move(rhs->v);
            rhs->v = std::monostate{};
        } else {
            BoxRef c = copyOf(rhs);
            l.v = std::move(c->v);
        }
        heap.recharge(&l);
        return lhs;
    }
    if (l.isNum() && rhs->isNum()) {
        if (l.isConst())
            throw EvalError("Error with unsupported arithmetic assignment operation");
        setNum(l, numOf(*rhs));
        return lhs;
    }
    if (l.kind() == K::Host && rhs->kind() == K::Host && !l.isConst()) {
        HostData& lh = std::get<HostData>(l.v);
        const HostData& rh = std::get<HostData>(rhs->v);
        if (lh.type == rh.type) {
            // The copy is made before the old owner is released, so assigning an object to itself
            // works. Without an owner or a copy function, both boxes end up referring to the same
            // host object.
            if (lh.owner && lh.type->copy) {
                lh.owner = lh.type->copy(rh.ptr);
                lh.ptr = lh.owner.get();
            } else {
                lh = rh;
            }
            return lhs;
        }
    }
    ArgsLease lease(*this);
    std::vector<BoxRef>& args = *lease.v;
    args.push_back(lhs);
    args.push_back(rhs);
    auto f = functions.find(opSym(Op::Assign));
    // If no function is registered for the operator, an empty list is passed and the outcome is
    // left to dispatch.
    BoxRef r = dispatch(f != functions.end() ? FuncList(f->second) : FuncList(), "=", args, CallKind::Assignment);
    recharge(lhs);
    return r;
}

BoxRef Interp::refAssign(const Node* lhsNode, const BoxRef& rhs)
{
    // An undefined slot takes any type; otherwise the types must agree. Script objects share one
    // descriptor, so their class names are compared in addition.
    auto sameType = [](const Box& a, const Box& b) {
        if (a.isUndef())
            return true;
        if (typeOf(a) != typeOf(b))
            return false;
        if (a.kind() == K::Obj)
            return std::get<std::unique_ptr<ObjData>>(a.v)->cls == std::get<std::unique_ptr<ObjData>>(b.v)->cls;
        return true;
    };
    // Points the slot itself at the box of the right side, where assign would write into the
    // existing box. From then on both names stand for one value.
    auto rebind = [&](BoxRef& slot) -> BoxRef {
        if (!sameType(*slot, *rhs))
            throw EvalError("Mismatched types in equation");
        slot = rhs;
        if (rhs->isTemp())
            rhs->flags &= uint8_t(~kTemp);
        return rhs;
    };
    switch (lhsNode->kind) {
    case NK::VarDecl:
        checkReserved(lhsNode->name, "variable");
        declare(lhsNode->name, rhs, lhsNode);
        if (rhs->isTemp())
            rhs->flags &= uint8_t(~kTemp);
        return rhs;
    case NK::GlobalDecl: {
        checkReserved(lhsNode->name, "global");
        BoxRef& slot = globals[lhsNode->name];
        if (!slot)
            slot = makeUndef();
        return rebind(slot);
    }
    case NK::Id: {
        BoxRef* slot = findVar(lhsNode->name);
        if (!slot)
            throw EvalError("Can not find object: " + *lhsNode->name);
        return rebind(*slot);
    }
    case NK::Index: {
        BoxRef c = eval(lhsNode->kids[0]);
        BoxRef i = eval(lhsNode->kids[1]);
        if (c->kind() == K::Vec && i->isNum()) {
            auto& items = std::get<VecData>(c->v).items;
            const int64_t k = numOf(*i).asInt64();
            // The negative test comes before the cast, because -1 converted to unsigned would be a
            // huge index.
            if (k < 0 || static_cast<uint64_t>(k) >= items.size())
                throwOutOfRange("vector::_M_range_check: __n (which is " + std::to_string(k) +
                                ") >= this->size() (which is " + std::to_string(items.size()) + ")");
            return rebind(items[static_cast<size_t>(k)]);
        }
        if (c->kind() == K::Map && i->kind() == K::Str) {
            BoxRef& slot = std::get<MapData>(c->v).slot(std::get<std::string>(i->v));
            // A key not yet in the map starts as undefined, which satisfies the type check in
            // rebind whatever the right side is.
            if (!slot)
                slot = makeUndef();
            recharge(c);
            return rebind(slot);
        }
        if (c->kind() == K::Obj && i->kind() == K::Str) {
            // Called for its effect: it creates the attribute if the class permits that and throws
            // if not, so the slot fetched next is known to exist.
            attrOf(c, std::get<std::string>(i->v), true);
            return rebind(std::get<std::unique_ptr<ObjData>>(c->v)->attrs.slot(std::get<std::string>(i->v)));
        }
        break;
    }
    case NK::Dot: {
        BoxRef o = eval(lhsNode->kids[0]);
        if (o->kind() == K::Obj) {
            attrOf(o, *lhsNode->name, true);
            return rebind(std::get<std::unique_ptr<ObjData>>(o->v)->attrs.slot(*lhsNode->name));
        }
        break;
    }
    default:
        break;
    }
    BoxRef lhs = eval(lhsNode);
    // An expression that yields an undefined, lasting value can still be filled, but through
    // assign, so the content is copied or moved and the box is not shared.
    if (lhs->isUndef() && !lhs->isTemp()) {
        return assign(lhs, rhs);
    }
    throw EvalError("Mismatched types in equation");
}

BoxRef Interp::compoundAssign(Op op, const BoxRef& lhs, const BoxRef& rhs)
{
    // string += string: the built-in, which dispatch would choose before any
    // script overload, done here directly.
    if (op == Op::AddAssign && lhs->kind() == K::Str && rhs->kind() == K::Str && !lhs->isConst()) {
        heap.reserve(std::get<std::string>(rhs->v).size());
        std::get<std::string>(lhs->v) += std::get<std::string>(rhs->v);
        recharge(lhs);
        return lhs;
    }
    // Two ints give an int, so the result can be written without conversion. Division assignment
    // is kept out of both numeric paths here and goes to dispatch.
    if (op != Op::DivAssign && !lhs->isConst() && bothInts(*lhs, *rhs)) {
        Num r;
        if (intArith(op, intOf(*lhs), intOf(*rhs), r)) {
            std::get<Num>(lhs->v) = r;
            return lhs;
        }
    }
    if (lhs->isNum() && rhs->isNum() && op != Op::DivAssign) {
        if (lhs->isConst())
            throw EvalError("Error with unsupported arithmetic assignment operation");
        Num r;
        switch (numBinary(numOpOf(op), numOf(*lhs), numOf(*rhs), r)) {
        case NumStatus::Ok: break;
        // throwRuntime does not return, so control cannot run on into the next case.
        case NumStatus::DivideByZero: throwRuntime("Arithmetic error: divide by zero");
        case NumStatus::NotInteger: throw EvalError(std::string("Error with numeric operator calling: ") + opText(op));
        }
        // The result may have a wider type than the target, as when an int is added to a char.
        // setNum converts it back, so the variable keeps its type.
        setNum(*lhs, r);
        return lhs;
    }
    ArgsLease lease(*this);
    std::vector<BoxRef>& args = *lease.v;
    args.push_back(lhs);
    args.push_back(rhs);
    auto f = functions.find(opSym(op));
    BoxRef r = dispatch(f != functions.end() ? FuncList(f->second) : FuncList(), opText(op), args,
                        CallKind::Assignment);
    recharge(lhs);
    return r;
}

// ---- operators -----------------------------------------------------------------

BoxRef Interp::binaryOp(Op op, const BoxRef& a, const BoxRef& b)
{
    if (bothInts(*a, *b)) {
        if (isComparison(op))
            return makeBool(intCompare(op, intOf(*a), intOf(*b)));
        Num r;
        // For 7 / 0 intArith declines, the general path reports DivideByZero, and the script gets
        // a runtime error it can catch. Shifts and divisors of -1 take the same route and come
        // back with a number.
        if (intArith(op, intOf(*a), intOf(*b), r))
            return makeNum(r);
    }
    if (a->isNum() && b->isNum()) {
        const Num x = numOf(*a), y = numOf(*b);
        if (isComparison(op) && promotesToInt(x.t) && promotesToInt(y.t))
            return makeBool(intCompare(op, static_cast<int32_t>(x.bits), static_cast<int32_t>(y.bits)));
        if (isComparison(op))
            return makeBool(numCompare(cmpOf(op), x, y));
        Num r;
        switch (numBinary(numOpOf(op), x, y, r)) {
        case NumStatus::Ok: return makeNum(r);
        case NumStatus::DivideByZero: throwRuntime("Arithmetic error: divide by zero");
        case NumStatus::NotInteger: throw EvalError(std::string("Error with numeric operator calling: ") + opText(op));
        }
    }
    ArgsLease lease(*this);
    std::vector<BoxRef>& args = *lease.v;
    args.push_back(a);
    args.push_back(b);
    auto f = functions.find(opSym(op));
    return dispatch(f != functions.end() ? FuncList(f->second) : FuncList(), opText(op), args, CallKind::Operator);
}

BoxRef Interp::evalBinary(const Node* n)
{
    // Two separate statements fix the order: C++ does not specify the order in which function
    // arguments are evaluated.
    BoxRef a = eval(n->kids[0]);
    BoxRef b = eval(n->kids[1]);
    return binaryOp(n->op, a, b);
}

BoxRef Interp::evalPrefix(const Node* n)
{
    BoxRef x = eval(n->kids[0]);
    const char* text = opText(n->op);
    if (x->isNum()) {
        Num r;
        switch (n->op) {
        case Op::Inc:
        case Op::Dec: {
            if (x->isConst())
                throw EvalError(std::string("Error with prefix operator evaluation: '") + text + "'");
            if (x->kind() == K::Num && std::get<Num>(x->v).t == NT::Int) {
                // Adding ~0u is adding 2^32 - 1, which subtracts one after wrapping: 5 becomes 4
                // and 0 becomes -1. Incrementing 2147483647 wraps to -2147483648.
                std::get<Num>(x->v) = intNum(static_cast<uint32_t>(intOf(*x)) + (n->op == Op::Inc ? 1u : ~0u));
                return x;
            }
            // Steps a copy and stores it through setNum, so this also works on a character inside
            // a string, which has no Num of its own to change.
            Num v = numOf(*x);
            numStep(v, n->op == Op::Inc ? 1 : -1);
            setNum(*x, v);
            return x;
        }
        case Op::Neg:
            numNegate(numOf(*x), r);
            return makeNum(r);
        case Op::Plus:
            return makeNum(numPlus(numOf(*x)));
        case Op::Compl:
            if (numComplement(numOf(*x), r) != NumStatus::Ok)
                throw EvalError(std::string("Error with prefix operator evaluation: '") + text + "'");
            return makeNum(r);
        default:
            break;
        }
    }
    if (n->op == Op::Not && x->kind() == K::Bool)
        return makeBool(!std::get<bool>(x->v));
    ArgsLease lease(*this);
    std::vector<BoxRef>& args = *lease.v;
    args.push_back(x);
    auto f = functions.find(opSym(n->op));
    return dispatch(f != functions.end() ? FuncList(f->second) : FuncList(), text, args, CallKind::Prefix);
}

// ---- calls, members, indexes -----------------------------------------------------

BoxRef Interp::evalCall(const Node* n)
{
    ArgsLease lease(*this);
    std::vector<BoxRef>& args = *lease.v;
    // Arguments are evaluated before the callee is looked up, so their side effects happen even
    // when the function turns out not to exist.
    for (size_t i = 1; i < n->kids.size(); ++i)
        args.push_back(eval(n->kids[i]));
    const Node* callee = n->kids[0];
    if (callee->kind == NK::Id) {
        if (BoxRef* v = findVar(callee->name)) {
            // A copy of the reference keeps the function alive while it runs, even if its body
            // assigns to the variable it came from.
            BoxRef fn = *v;
            if (fn->kind() != K::Func)
                throw EvalError("'" + *callee->name + "' does not evaluate to a function.");
            return call(fn, std::move(args), BoxRef(), *callee->name);
        }
        const std::vector<FuncRef>* set = functionsOf(n, callee->name);
        if (!set || set->empty())
            throw EvalError("Can not find object: " + *callee->name);
        return dispatch(*set, *callee->name, args, CallKind::Call);
    }
    BoxRef fn = eval(callee);
    if (fn->kind() != K::Func)
        throw EvalError("'" + n->prog->snippet(callee) + "' does not evaluate to a function.");
    return call(fn, std::move(args));
}

// Looks up an attribute of a box that must hold a script object. With create false a missing
// attribute gives an empty reference, which callers test; with create true it is added as
// undefined, unless the object takes only declared attributes.
BoxRef Interp::attrOf(const BoxRef& obj, const std::string& name, bool create)
{
    ObjData& o = *std::get<std::unique_ptr<ObjData>>(obj->v);
    auto it = o.attrs.items.find(name);
    if (it != o.attrs.items.end())
        return it->second;
    if (!create)
        return BoxRef();
    if (o.explicitAttrs)
        throw EvalError("'" + name + "' is not a function.");
    BoxRef b = makeUndef();
    o.attrs.add(name, b);
    recharge(obj);
    return b;
}

// Offers a failed member access to the script's method_missing functions. found tells the caller
// whether one of them ran, as the returned reference alone would not say so clearly.
BoxRef Interp::methodMissing(const BoxRef& obj, const std::string& name, std::vector<BoxRef>& args, bool hasArgs,
                             bool& found)
{
    found = false;
    auto mm = functions.find(symMethodMissing);
    if (mm == functions.end())
        return BoxRef();
    // Copied out of the table because the functions run below may define further ones and so
    // change the list being read.
    std::vector<FuncRef> three, two;
    for (const FuncRef& f : mm->second) {
        if (f->kind == Func::Kind::Native)
            continue; // the built-in form is the attribute lookup, done by the caller
        if (f->arity == 3)
            three.push_back(f);
        else if (f->arity == 2)
            two.push_back(f);
    }
    if (!three.empty()) {
        // args[0] is the object itself. For obj.f(1, 2) the three-parameter form receives obj, "f"
        // and a vector of 1 and 2.
        std::vector<BoxRef> rest(args.begin() + 1, args.end());
        std::vector<BoxRef> mmArgs{obj, makeStr(name), makeVec(std::move(rest))};
        if (canDispatch(three, mmArgs)) {
            found = true;
            return dispatch(three, "method_missing", mmArgs, CallKind::Call);
        }
    }
    if (!two.empty()) {
        std::vector<BoxRef> mmArgs{obj, makeStr(name)};
        if (canDispatch(two, mmArgs)) {
            found = true;
            BoxRef r = dispatch(two, "method_missing", mmArgs, CallKind::Call);
            // The two-parameter form does not see the call's arguments. If it answers with a
            // function and the access was a call, that function is run with them, on the same
            // object.
            if (hasArgs && r->kind() == K::Func) {
                std::vector<BoxRef> rest(args.begin() + 1, args.end());
                return call(r, std::move(rest), obj);
            }
            return r;
        }
    }
    return BoxRef();
}

BoxRef Interp::evalMethod(const Node* n)
{
    ArgsLease lease(*this);
    std::vector<BoxRef>& args = *lease.v;
    for (const Node* k : n->kids)
        args.push_back(eval(k));
    return member(n->name, args, true, functionsOf(n, n->name));
}

BoxRef Interp::evalDot(const Node* n)
{
    ArgsLease lease(*this);
    std::vector<BoxRef>& args = *lease.v;
    args.push_back(eval(n->kids[0]));
    return member(n->name, args, false);
}

// Finds the functions of a name and remembers the list in the node, so a repeated call site skips
// the lookup. The pointer leads to the live table entry, so overloads added later are seen, but
// entries must keep their address. A missing name is not remembered, which lets a later definition
// be found.
const std::vector<FuncRef>* Interp::functionsOf(const Node* n, Sym name)
{
    if (!n->functions || n->prog->heap != &heap) {
        auto f = functions.find(name);
        // A node of another engine's program: looked up, never remembered.
        if (f != functions.end() && n->prog->heap != &heap)
            return &f->second;
        if (f == functions.end())
            return nullptr;
        n->functions = &f->second;
    }
    return n->functions;
}

// Resolves obj.name and obj.name(...), with the object in args[0]. Script objects try fitting
// functions, then the attribute, then method_missing, and a plain read finally creates the
// attribute. Other values try functions, then method_missing, with a variable holding a function
// in between when no function has that name.
BoxRef Interp::member(Sym nameSym, std::vector<BoxRef>& args, bool withCall, const std::vector<FuncRef>* named)
{
    const BoxRef obj = args[0];
    const std::string& name = *nameSym;
    // A snapshot: what runs below (guards, method_missing) may change the table.
    std::vector<FuncRef> held;
    FuncList set;
    if (!named) {
        auto f = functions.find(nameSym);
        if (f != functions.end())
            named = &f->second;
    }
    if (named) {
        set = *named;
        // The copy is made only where script code can run before the set is done with; otherwise
        // the table's own list is used directly.
        if (set.anyGuard() || obj->kind() == K::Obj) {
            held = *named;
            set = held;
        }
    }
    bool found = false;
    if (obj->kind() == K::Obj) {
        // Asking first, instead of catching a failed dispatch, lets an attribute of the same name
        // be used when the functions do not accept these arguments.
        if (!set.empty() && canDispatch(set, args))
            return dispatch(set, name, args, CallKind::Method);
        BoxRef attr = attrOf(obj, name, false);
        if (attr && !withCall)
            return attr;
        if (attr && attr->kind() == K::Func) {
            std::vector<BoxRef> rest(args.begin() + 1, args.end());
            return call(attr, std::move(rest), obj);
        }
        BoxRef r = methodMissing(obj, name, args, withCall, found);
        if (found)
            return r;
        if (!withCall)
            return attrOf(obj, name, true);
        // canDispatch has already refused this set, so the call is made for the error it raises,
        // which says more than the plain message below.
        if (!set.empty())
            return dispatch(set, name, args, CallKind::Method);
        throw EvalError("'" + name + "' is not a function.");
    }
    if (!set.empty()) {
        try {
            return dispatch(set, name, args, CallKind::Method);
        } catch (EvalError& e) {
            // method_missing is tried only if no function fitted. An error raised inside a
            // function that did run must reach the script as it is.
            if (!e.dispatchFailure)
                throw;
            BoxRef r = methodMissing(obj, name, args, withCall, found);
            if (found)
                return r;
            throw;
        }
    }
    if (withCall) {
        // A variable that holds a function can be used like a method: x.f(1) calls f with x and 1.
        if (BoxRef* v = findVar(nameSym)) {
            BoxRef fn = *v;
            if (fn->kind() == K::Func)
                return call(fn, std::move(args));
        }
    }
    BoxRef r = methodMissing(obj, name, args, withCall, found);
    if (found)
        return r;
    throw EvalError("'" + name + "' is not a function.");
}

BoxRef Interp::indexOf(const BoxRef& c, const BoxRef& i)
{
    if (c->kind() == K::Vec && i->isNum()) {
        auto& items = std::get<VecData>(c->v).items;
        const int64_t k = numOf(*i).asInt64();
        // A negative index is reported in its unsigned form, so -1 reads 18446744073709551615, the
        // wording the C++ library uses.
        if (k < 0 || static_cast<uint64_t>(k) >= items.size())
            throwOutOfRange("vector::_M_range_check: __n (which is " + std::to_string(static_cast<uint64_t>(k)) +
                            ") >= this->size() (which is " + std::to_string(items.size()) + ")");
        return items[static_cast<size_t>(k)];
    }
    // Reading a missing key adds it as undefined, so that m["a"] = 1 has a box to write into. A
    // temporary map goes to dispatch instead.
    if (c->kind() == K::Map && i->kind() == K::Str && !c->isTemp()) {
        BoxRef& slot = std::get<MapData>(c->v).slot(std::get<std::string>(i->v));
        if (!slot) {
            slot = makeUndef();
            recharge(c);
        }
        return slot;
    }
    if (c->kind() == K::Obj && i->kind() == K::Str)
        return attrOf(c, std::get<std::string>(i->v), true); // obj["a"] is obj.a
    if (c->kind() == K::Str && i->isNum()) {
        const std::string& s = std::get<std::string>(c->v);
        const int64_t k = numOf(*i).asInt64();
        if (k < 0 || static_cast<uint64_t>(k) >= s.size())
            throwOutOfRange("basic_string::at: __n (which is " + std::to_string(static_cast<uint64_t>(k)) +
                            ") >= this->size() (which is " + std::to_string(s.size()) + ")");
        // Yields a reference to the character, not its value, so that s[0] can be assigned to. It
        // holds the string's box, which keeps the string alive, and takes over its constness.
        return makeBox(CharRefData{c, static_cast<size_t>(k)}, c->isConst() ? kConst : 0);
    }
    ArgsLease lease(*this);
    std::vector<BoxRef>& args = *lease.v;
    args.push_back(c);
    args.push_back(i);
    auto f = functions.find(symIndex);
    return dispatch(f != functions.end() ? FuncList(f->second) : FuncList(), "[]", args, CallKind::Index);
}

BoxRef Interp::evalIndex(const Node* n)
{
    BoxRef c = eval(n->kids[0]);
    BoxRef i = eval(n->kids[1]);
    return indexOf(c, i);
}

// ---- literals ----------------------------------------------------------------------

BoxRef Interp::evalInterp(const Node* n)
{
    std::string s;
    for (const Node* part : n->kids) {
        if (part->kind == NK::Const) {
            s += std::get<std::string>(part->value->v);
        } else {
            BoxRef v = eval(part);
            s += toString(v);
        }
        // Repeated after each part, so memory is asked for while the text grows and not just for
        // the finished string.
        heap.reserve(s.size());
    }
    return makeStr(std::move(s));
}

BoxRef Interp::evalVecLit(const Node* n)
{
    std::vector<BoxRef> items;
    items.reserve(n->kids.size());
    // adopt gives each element its own box, so in [x, x] the two elements are separate from each
    // other and from x.
    for (const Node* k : n->kids)
        items.push_back(adopt(eval(k)));
    BoxRef v = makeVec(std::move(items));
    return v;
}

BoxRef Interp::evalMapLit(const Node* n)
{
    MapData m;
    for (const Node* pair : n->kids) {
        BoxRef k = eval(pair->kids[0]);
        BoxRef v = eval(pair->kids[1]);
        if (k->kind() != K::Str)
            throw EvalError("Map keys must be strings");
        // A repeated key finds its existing slot again, so the last value written for it stays.
        m.slot(std::get<std::string>(k->v)) = adopt(v);
    }
    return makeBox(std::move(m), kTemp);
}

// ---- control flow ------------------------------------------------------------------

BoxRef Interp::evalIf(const Node* n)
{
    if (condition(n->kids[0]))
        return eval(n->kids[1]);
    if (n->kids.size() > 2)
        return eval(n->kids[2]);
    return makeUndef();
}

// Runs a loop body once and says whether the loop should go on. Break and continue are recognised
// both as flow values from the body itself and as signals thrown out of functions it called.
bool Interp::loopBody(const Node* body)
{
    try {
        eval(body);
    } catch (const BreakSignal&) {
        return false;
    } catch (const ContinueSignal&) {
        return true;
    }
    switch (flow) {
    case Flow::Break:
        flow = Flow::Normal;
        return false;
    case Flow::Continue:
        flow = Flow::Normal;
        return true;
    // flow is left at Return, so the statement lists around the loop stop as well; break and
    // continue are used up here.
    case Flow::Return:
        return false;
    case Flow::Normal:
        break;
    }
    return true;
}

BoxRef Interp::evalWhile(const Node* n)
{
    for (;;) {
        // A loop can produce garbage for as long as it runs, so the collector gets a chance once
        // per pass.
        heap.maybeCollect();
        if (!condition(n->kids[0]) || !loopBody(n->kids[1]))
            break;
    }
    return makeUndef();
}

BoxRef Interp::evalFor(const Node* n)
{
    // One scope spans the whole loop, so the loop variable is a single box shared by the passes
    // and gone afterwards.
    ScopeGuard scope(*frame);
    if (n->kids[0])
        eval(n->kids[0]);
    for (;;) {
        heap.maybeCollect();
        // An absent condition counts as true, and the loop then ends by break, return or an
        // exception.
        if (n->kids[1] && !condition(n->kids[1]))
            break;
        // A continue makes loopBody return true, so the step expression still runs; a break or
        // return skips it.
        if (!loopBody(n->kids[3]))
            break;
        if (n->kids[2])
            eval(n->kids[2]);
    }
    return makeUndef();
}

BoxRef Interp::evalSwitch(const Node* n)
{
    ScopeGuard scope(*frame);
    BoxRef value = eval(n->kids[0]);
    bool running = false;
    BoxRef last = makeUndef();
    for (size_t i = 1; i < n->kids.size(); ++i) {
        const Node* c = n->kids[i];
        if (!running) {
            // Cases are taken in source order. Reaching the default starts execution at once, so
            // cases written after it are run but no longer compared.
            if (c->kind == NK::Default) {
                running = true;
            } else {
                BoxRef e = eval(c->kids[0]);
                BoxRef r = binaryOp(Op::Eq, value, e);
                running = boolOf(*r);
            }
        }
        // Once a case has matched, the bodies after it run without a test until a break: with
        // cases 1, 2 and 3 and no break, the value 2 runs the last two bodies.
        if (!running)
            continue;
        try {
            last = eval(c->kind == NK::Default ? c->kids[0] : c->kids[1]);
        } catch (const BreakSignal&) {
            break;
        }
        if (flow == Flow::Break) {
            flow = Flow::Normal;
            break;
        }
        // A continue or return is not the switch's own, so flow stays set for the loop or function
        // outside.
        if (flow != Flow::Normal)
            break;
    }
    return last;
}

BoxRef Interp::errorValue(const EvalError& e) const
{
    auto info = std::make_shared<ErrInfo>();
    info->type = &T().evalError;
    info->reason = e.reason;
    info->what = "Error: \"" + e.reason + "\" " + (e.params.empty() ? "" : "With parameters: " + e.params + " ");
    info->callStack = e.stack;
    std::string where;
    if (e.where.known)
        where = e.parseError && e.where.file == "__EVAL__"
                    ? "during evaluation  at (" + std::to_string(e.where.line) + ", " + std::to_string(e.where.col) +
                          ")"
                    : "during evaluation at (" + e.where.file + " " + std::to_string(e.where.line) + ", " +
                          std::to_string(e.where.col) + ")";
    info->report = info->what + where + "\n";
    if (!e.detail.empty())
        info->report += "\n" + e.detail;
    if (!e.stack.empty()) {
        info->report += "\n";
        for (size_t i = 0; i < e.stack.size(); ++i)
            info->report += (i == 0 ? "  " : "  from ") + e.stack[i] + "\n";
    }
    return makeBox(ErrData{info}, kTemp);
}

BoxRef Interp::evalTry(const Node* n)
{
    const Node* finallyNode = nullptr;
    std::vector<const Node*> catches;
    for (size_t i = 1; i < n->kids.size(); ++i) {
        if (n->kids[i]->kind == NK::Finally)
            finallyNode = n->kids[i];
        else
            catches.push_back(n->kids[i]);
    }
    auto runFinally = [&] {
        if (!finallyNode)
            return;
        // The finally block runs with the flow of the body put aside.
        const Flow saved = flow;
        // Saved beside flow because a return inside the finally block overwrites it. Both are
        // restored if the block ends normally; if it leaves by return, break or continue, its own
        // flow wins over the body's.
        BoxRef savedRet = retVal;
        flow = Flow::Normal;
        eval(finallyNode->kids[0]);
        if (flow == Flow::Normal) {
            flow = saved;
            retVal = savedRet;
        }
    };

    BoxRef caught;
    BoxRef result;
    // LimitError is not caught here, so a script cannot swallow a limit, and the finally block
    // does not run for one.
    try {
        result = eval(n->kids[0]);
    } catch (ThrownValue& t) {
        caught = t.value;
    } catch (EvalError& e) {
        caught = errorValue(e);
    } catch (BreakSignal&) {
        runFinally();
        throw;
    } catch (ContinueSignal&) {
        runFinally();
        throw;
    }
    if (!caught) {
        runFinally();
        return result;
    }
    // Unwinding costs a thousand steps' time: counted so, a loop that throws
    // and catches for ever ends about as soon as any other endless loop.
    constexpr uint64_t kCatchSteps = 1000;
    // The comparison includes equality so that at least one step remains after the subtraction.
    // With 1000 left the counter would become 0, and the next decrement in eval would wrap past
    // its test for zero.
    if (stepsLeft <= kCatchSteps)
        stepLimit();
    stepsLeft -= kCatchSteps;
    flow = Flow::Normal;
    // The value is about to be bound to a variable, and a temporary could not be assigned to.
    caught->flags &= uint8_t(~kTemp);
    for (const Node* c : catches) {
        if (c->name2) {
            // A name that is no known type is taken as a script class and compared with the
            // object's class name. A clause without a type accepts whatever was thrown.
            const TypeDesc* want = typeByName(*c->name2);
            const TypeDesc* have = typeOf(*caught);
            bool match = want ? want == have : false;
            if (!want && caught->kind() == K::Obj)
                match = std::get<std::unique_ptr<ObjData>>(caught->v)->cls == *c->name2;
            if (!match)
                continue;
        }
        // Opened per clause, so the variable of a clause whose guard refuses is removed before the
        // next one is tried.
        ScopeGuard scope(*frame);
        if (c->name)
            frame->vars.emplace_back(c->name, caught);
        if (const Node* guard = c->kids[0]) {
            BoxRef g = eval(guard);
            if (g->kind() != K::Bool)
                throw EvalError("Guard condition not boolean");
            if (!std::get<bool>(g->v))
                continue;
        }
        // A catch clause that leaves by throw, return, break or continue
        // skips the finally block.
        result = eval(c->kids[1]);
        if (flow != Flow::Normal)
            return result;
        runFinally();
        return result;
    }
    // No clause matched: the exception is dropped.
    runFinally();
    return makeUndef();
}

// ---- strings and comparisons through dispatch ----------------------------------------

std::string Interp::toString(const BoxRef& v)
{
    // Strings and bools are converted directly. Other kinds go through the to_string function by
    // name, so overloads written in the script take part.
    switch (v->kind()) {
    case K::Str: return std::get<std::string>(v->v);
    case K::Bool: return std::get<bool>(v->v) ? "true" : "false";
    default: break;
    }
    std::vector<BoxRef> args{v};
    BoxRef r = callNamed("to_string", args);
    if (r->kind() != K::Str)
        throw EvalError("to_string did not give a string");
    return std::get<std::string>(r->v);
}

bool Interp::eq(const BoxRef& a, const BoxRef& b)
{
    if (a->isNum() && b->isNum())
        return numCompare(NumCmp::Eq, numOf(*a), numOf(*b));
    std::vector<BoxRef> args{a, b};
    auto f = functions.find(opSym(Op::Eq));
    if (f == functions.end())
        return false;
    // Values that cannot be compared count as different and raise no error. An overload that
    // returns something other than a bool also counts as not equal.
    if (!canDispatch(f->second, args))
        return false;
    BoxRef r = dispatch(f->second, "==", args, CallKind::Operator);
    return r->kind() == K::Bool && std::get<bool>(r->v);
}

} // namespace script
