// Standard library: operators as functions, output, text and number
// conversions, exceptions, eval, throw, bind and call.
#include "script/Interp.h"

#include <ostream>

namespace script {

namespace {

// ---- operators as functions ----------------------------------------------------

BoxRef numericOp(Interp& I, const CallArgs& a, const Func& f)
{
    // One body serves every binary numeric operator: addOperators stores the Op in tag at
    // registration, and it is read back here to pick the work.
    const Op op = Op(f.tag);
    const Num x = I.numOf(*a[0]), y = I.numOf(*a[1]);
    // Comparisons are split off first because they yield a boolean and cannot fail, while
    // arithmetic yields a number and a status.
    if (op >= Op::Eq && op <= Op::Ge) {
        // The table is indexed by distance from Op::Eq, so Op must declare Eq, Ne, Lt, Le, Gt, Ge
        // in a row in this order. Op::Lt is two past Op::Eq and picks NumCmp::Lt at index 2.
        static const NumCmp cmp[] = {NumCmp::Eq, NumCmp::Ne, NumCmp::Lt, NumCmp::Le, NumCmp::Gt, NumCmp::Ge};
        return makeBool(numCompare(cmp[int(op) - int(Op::Eq)], x, y));
    }
    // The same scheme, counted from Op::Add: the ten operators must stay consecutive in Op and
    // match this order. Op::Mul gives index 2, NumOp::Mul. An operator inserted among them in the
    // enum would shift every later one to the wrong operation.
    static const NumOp ops[] = {NumOp::Add, NumOp::Sub, NumOp::Mul, NumOp::Div, NumOp::Mod,
                                NumOp::Shl, NumOp::Shr, NumOp::And, NumOp::Or,  NumOp::Xor};
    Num r;
    switch (numBinary(ops[int(op) - int(Op::Add)], x, y, r)) {
    case NumStatus::Ok: return makeNum(r);
    // Relies on throwRuntime not returning. This error is raised through the interpreter, whereas
    // NotInteger leaves the switch and ends in the EvalError below.
    case NumStatus::DivideByZero: I.throwRuntime("Arithmetic error: divide by zero");
    case NumStatus::NotInteger: break;
    }
    throw EvalError(std::string("Error with numeric operator calling: ") + opText(op));
}

// Handles plain and compound numeric assignment. It returns the target box itself rather than a
// new one, so the result of an assignment refers to the assigned variable.
BoxRef numericAssign(Interp& I, const CallArgs& a, const Func& f)
{
    const Op op = Op(f.tag);
    // Plain assignment has no arithmetic step and no entry in the order table, so it must be dealt
    // with before the search below.
    if (op == Op::Assign) {
        I.setNum(*a[0], I.numOf(*a[1]));
        return a[0];
    }
    static const NumOp ops[] = {NumOp::Add, NumOp::Sub, NumOp::Mul, NumOp::Div, NumOp::Mod,
                                NumOp::Shl, NumOp::Shr, NumOp::And, NumOp::Or,  NumOp::Xor};
    // Runs parallel to ops: position i in both tables means the same operation. The index is found
    // by searching, so unlike numericOp this does not depend on how Op numbers the assignment
    // operators.
    static const Op order[] = {Op::AddAssign, Op::SubAssign, Op::MulAssign, Op::DivAssign, Op::ModAssign,
                               Op::ShlAssign, Op::ShrAssign, Op::AndAssign, Op::OrAssign,  Op::XorAssign};
    size_t i = 0;
    // The search has no end check. It stops because addOperators registers this function only for
    // Assign, handled above, and for the ten operators listed in order; a new compound operator
    // needs an entry in both tables.
    while (order[i] != op)
        ++i;
    Num r;
    // The result goes into r, not into the target, so a division by zero or a non-integer operand
    // throws while the target still holds its old value.
    switch (numBinary(ops[i], I.numOf(*a[0]), I.numOf(*a[1]), r)) {
    case NumStatus::Ok: break;
    case NumStatus::DivideByZero: I.throwRuntime("Arithmetic error: divide by zero");
    case NumStatus::NotInteger: throw EvalError(std::string("Error with numeric operator calling: ") + opText(op));
    }
    I.setNum(*a[0], r);
    return a[0];
}

BoxRef stringCompare(Interp&, const CallArgs& a, const Func& f)
{
    // One three-way comparison answers all six operators by its sign. A prefix sorts before the
    // longer string, so "ab" against "abc" gives a negative c, making <, <= and != true.
    const int c = str(a[0]).compare(str(a[1]));
    switch (Op(f.tag)) {
    case Op::Eq: return makeBool(c == 0);
    case Op::Ne: return makeBool(c != 0);
    case Op::Lt: return makeBool(c < 0);
    case Op::Le: return makeBool(c <= 0);
    case Op::Gt: return makeBool(c > 0);
    // Stands for Op::Ge, the only one of the six registered operators without a case of its own.
    default: return makeBool(c >= 0);
    }
}

bool sameFunction(const Func& x, const Func& y)
{
    // Identity settles the matter for every kind, and it is the only way two native or two bound
    // functions can be equal, since the next test rejects those kinds.
    if (&x == &y)
        return true;
    if (x.kind != y.kind || x.kind == Func::Kind::Native || x.kind == Func::Kind::Bound)
        return false;
    if (x.kind == Func::Kind::Overloads) {
        if (x.set.size() != y.set.size())
            return false;
        // Overloads are matched position by position, so the same functions in a different order
        // count as unequal. The sizes were compared first, which keeps y.set[i] in range.
        for (size_t i = 0; i < x.set.size(); ++i)
            if (!sameFunction(*x.set[i], *y.set[i]))
                return false;
        return true;
    }
    // Script functions compare by their signature only, as the language does.
    if (x.arity != y.arity || x.hasGuard() != y.hasGuard() || x.params.size() != y.params.size())
        return false;
    // Parameter kind, type and class must all agree. Bodies are not looked at, and for guards only
    // their presence counts, so two functions taking the same parameters but computing different
    // things are equal here.
    for (size_t i = 0; i < x.params.size(); ++i)
        if (x.params[i].kind != y.params[i].kind || x.params[i].type != y.params[i].type ||
            x.params[i].cls != y.params[i].cls)
            return false;
    return true;
}

void addOperators(Interp& I)
{
    const Op binary[] = {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Mod, Op::Shl, Op::Shr, Op::BitAnd,
                         Op::BitOr, Op::BitXor, Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge};
    // The tag is set on the function that addNative returns. Without it numericOp could not tell
    // which operator it was called for.
    for (Op op : binary)
        I.addNative(opText(op), &numericOp, {spec::num(), spec::num()}).tag = int(op);
    // These take a mutable number on the left, where the operators above accept any number,
    // because numericAssign writes through its first argument.
    const Op assigns[] = {Op::Assign, Op::AddAssign, Op::SubAssign, Op::MulAssign, Op::DivAssign, Op::ModAssign,
                          Op::ShlAssign, Op::ShrAssign, Op::AndAssign, Op::OrAssign, Op::XorAssign};
    for (Op op : assigns)
        I.addNative(opText(op), &numericAssign, {spec::mutNum(), spec::num()}).tag = int(op);

    // Shares its name with binary minus; the single-entry parameter list is what sets it apart.
    // The same holds for the unary plus below.
    I.addNative("-", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        Num r;
        numNegate(I.numOf(*a[0]), r);
        return makeNum(r);
    }, {spec::num()});
    I.addNative("+", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        return makeNum(numPlus(I.numOf(*a[0])));
    }, {spec::num()});
    I.addNative("~", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        Num r;
        // Any status other than Ok means r holds no usable result, so it is turned into an error
        // before r is read.
        if (numComplement(I.numOf(*a[0]), r) != NumStatus::Ok)
            throw EvalError("Error with prefix operator evaluation: '~'");
        return makeNum(r);
    }, {spec::num()});
    I.addNative("!", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(!std::get<bool>(a[0]->v));
    }, {spec::exact(T().boolean)});
    // Both directions share one lambda that captures nothing; the step, 1 or -1, travels in tag
    // instead. The changed operand itself is returned, so the expression sees the value after the
    // step.
    for (int delta : {1, -1}) {
        I.addNative(delta > 0 ? "++" : "--", [](Interp& I, const CallArgs& a, const Func& f) -> BoxRef {
            Num v = I.numOf(*a[0]);
            numStep(v, f.tag);
            I.setNum(*a[0], v);
            return a[0];
        }, {spec::mutNum()}).tag = delta;
    }

    // Strings.
    I.addNative("+", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        // The combined length is announced to the heap before the new string is built: lengths 3
        // and 4 reserve 7. Keeping the reservation first means that if it throws, nothing has been
        // allocated for the result.
        I.heap.reserve(str(a[0]).size() + str(a[1]).size());
        return makeStr(str(a[0]) + str(a[1]));
    }, {spec::exact(T().str), spec::exact(T().str)});
    for (Op op : {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge})
        I.addNative(opText(op), &stringCompare, {spec::exact(T().str), spec::exact(T().str)}).tag = int(op);
    I.addNative("=", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        I.heap.reserve(str(a[1]).size());
        str(a[0]) = str(a[1]);
        return a[0];
    }, {spec::mut(T().str), spec::exact(T().str)});
    I.addNative("+=", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        // Only the appended length is reserved, since the target's present text is already there.
        // Reserving before appending leaves the target unchanged if reserve throws.
        I.heap.reserve(str(a[1]).size());
        str(a[0]) += str(a[1]);
        return a[0];
    }, {spec::mut(T().str), spec::exact(T().str)});

    // Booleans.
    I.addNative("==", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(std::get<bool>(a[0]->v) == std::get<bool>(a[1]->v));
    }, {spec::exact(T().boolean), spec::exact(T().boolean)});
    I.addNative("!=", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(std::get<bool>(a[0]->v) != std::get<bool>(a[1]->v));
    }, {spec::exact(T().boolean), spec::exact(T().boolean)});
    I.addNative("=", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        a[0]->v = std::get<bool>(a[1]->v);
        return a[0];
    }, {spec::mut(T().boolean), spec::exact(T().boolean)});

    // Functions.
    I.addNative("==", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(sameFunction(*std::get<FuncRef>(a[0]->v), *std::get<FuncRef>(a[1]->v)));
    }, {spec::exact(T().func), spec::exact(T().func)});
    I.addNative("=", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        // Copies the reference, not the function: afterwards both boxes refer to the same Func, so
        // they compare equal by identity.
        a[0]->v = std::get<FuncRef>(a[1]->v);
        return a[0];
    }, {spec::mut(T().func), spec::exact(T().func)});
}

// ---- output and text -------------------------------------------------------------

void write(Interp& I, const std::string& s, bool newline)
{
    *I.out << s;
    if (newline)
        *I.out << '\n';
    // Flushing after every write makes output visible at once, even when the script then fails or
    // runs for long, at the price of one flush per call.
    I.out->flush();
}

void addOutput(Interp& I)
{
    I.addNative("print", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        write(I, I.toString(a[0]), true);
        return BoxRef();
    }, {spec::any()}, true);
    I.addNative("puts", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        write(I, I.toString(a[0]), false);
        return BoxRef();
    }, {spec::any()}, true);
    I.addNative("print_string", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        write(I, str(a[0]), false);
        return BoxRef();
    }, {spec::exact(T().str)});
    I.addNative("println_string", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        write(I, str(a[0]), true);
        return BoxRef();
    }, {spec::exact(T().str)});

    I.addNative("to_string", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeStr(str(a[0]));
    }, {spec::exact(T().str)});
    I.addNative("to_string", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeStr(std::get<bool>(a[0]->v) ? "true" : "false");
    }, {spec::exact(T().boolean)});
    I.addNative("to_string", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        return makeStr(formatNum(I.numOf(*a[0])));
    }, {spec::num()});
}

// ---- conversions ----------------------------------------------------------------

struct NumName {
    const char* name;
    NT t;
};

// Several names may share one numeric type: int32_t and int are both NT::Int, so their conversions
// behave alike. Adding a row is enough to give a name all its conversion functions.
const NumName kNumNames[] = {
    {"int", NT::Int},           {"double", NT::Double},        {"float", NT::Float},
    {"long", NT::Long},         {"long_long", NT::LLong},      {"unsigned_int", NT::UInt},
    {"unsigned_long", NT::ULong}, {"unsigned_long_long", NT::ULLong}, {"size_t", NT::ULong},
    {"char", NT::Char},         {"long_double", NT::LDouble},  {"int8_t", NT::SChar},
    {"int16_t", NT::Short},     {"int32_t", NT::Int},          {"int64_t", NT::Long},
    {"uint8_t", NT::UChar},     {"uint16_t", NT::UShort},      {"uint32_t", NT::UInt},
    {"uint64_t", NT::ULong},    {"wchar_t", NT::WChar},        {"char16_t", NT::Char16},
    {"char32_t", NT::Char32},
};

void addConversions(Interp& I)
{
    // Each row yields three functions. For "int" these are to_int, which parses a string, int
    // without arguments, which gives zero, and int with a number, which converts it. The target
    // type travels in tag because the lambdas capture nothing.
    for (const NumName& n : kNumNames) {
        I.addNative(std::string("to_") + n.name, [](Interp&, const CallArgs& a, const Func& f) -> BoxRef {
            return makeNum(parseNum(str(a[0]), NT(f.tag)));
        }, {spec::exact(T().str)}).tag = int(n.t);
        I.addNative(n.name, [](Interp&, const CallArgs&, const Func& f) -> BoxRef {
            return makeNum(Num::ofInt(NT(f.tag), 0), kTemp);
        }, {}).tag = int(n.t);
        I.addNative(n.name, [](Interp& I, const CallArgs& a, const Func& f) -> BoxRef {
            return makeNum(convert(I.numOf(*a[0]), NT(f.tag)), kTemp);
        }, {spec::num()}).tag = int(n.t);
    }
    I.addNative("bool", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
        return makeBool(false, kTemp);
    }, {});
    I.addNative("bool", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(std::get<bool>(a[0]->v), kTemp);
    }, {spec::exact(T().boolean)});
    I.addNative("string", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
        return makeStr(std::string(), kTemp);
    }, {});
    I.addNative("string", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeStr(str(a[0]), kTemp);
    }, {spec::exact(T().str)});
}

// ---- exceptions, eval, calls -------------------------------------------------------

const ErrInfo& errOf(const BoxRef& b)
{
    // Stands in for an error box without details, so callers read empty fields instead of
    // following a null pointer. It is static because the function returns a reference to it.
    static const ErrInfo none;
    // The box must hold ErrData, or std::get throws; the exact exception types in the
    // registrations below ensure this. The returned reference otherwise points into the error's
    // own data, so it is used at once and not kept.
    const auto& info = std::get<ErrData>(b->v).info;
    return info ? *info : none;
}

void addExceptions(Interp& I)
{
    I.addNative("runtime_error", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        return I.makeError(&T().runtimeError, str(a[0]));
    }, {spec::exact(T().str)});
    // Parameters are matched by exact type, so what is registered separately for every exception
    // type. The functions after it are offered for evalError alone.
    for (const TypeDesc* t : {&T().evalError, &T().runtimeError, &T().outOfRange, &T().exception,
                              &T().logicError, &T().arithmeticError})
        I.addNative("what", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
            return makeStr(errOf(a[0]).what);
        }, {spec::exact(*t)});
    I.addNative("reason", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeStr(errOf(a[0]).reason);
    }, {spec::exact(T().evalError)});
    I.addNative("pretty_print", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeStr(errOf(a[0]).report);
    }, {spec::exact(T().evalError)});
    I.addNative("call_stack", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        // A new vector is filled on each call, so a script that changes the returned list does not
        // alter the call stack kept in the error.
        std::vector<BoxRef> items;
        for (const std::string& s : errOf(a[0]).callStack)
            items.push_back(makeStr(s, 0));
        return makeVec(std::move(items));
    }, {spec::exact(T().evalError)});
    I.addNative("throw", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        // Any script value can be thrown, not just exceptions. The mark fromScript has to be set
        // before the throw, because the throw copies t.
        ThrownValue t(a[0]);
        t.fromScript = true;
        throw t;
    }, {spec::any()});
    I.addNative("eval", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        return I.evalText(str(a[0]), "__EVAL__");
    }, {spec::exact(T().str)});
}

BoxRef callWithVector(Interp& I, const CallArgs& a, const Func&)
{
    // The vector's elements become the arguments: call(f, [2, 3]) calls f with 2 and 3, and an
    // empty vector calls it with none. The element boxes are handed on rather than fresh copies of
    // their values.
    return I.call(a[0], std::get<VecData>(a[1]->v).items);
}

void addCalls(Interp& I)
{
    I.addNative("call", &callWithVector, {spec::callable(), spec::exact(T().vec)});
    I.addVariadic("call_exists", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        // A variadic function gets no argument count check from a parameter list, so the empty
        // call must be refused here before a[0] is touched.
        if (a.size() == 0)
            throw EvalError("Function dispatch arity mismatch with function 'call_exists'");
        // Skips the callee and takes the rest: call_exists(f, 1, 2) asks whether f is callable
        // with 1 and 2. With f alone the range is empty and the question is about a call without
        // arguments.
        std::vector<BoxRef> args(a.v + 1, a.v + a.size());
        return makeBool(I.callable(a[0], std::move(args)));
    });
    I.addNative("function_exists", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        // A lookup only: names asked for are not kept.
        Sym name = I.symbols.find(str(a[0]));
        // A name never seen as a symbol cannot have a function, so it goes straight to end() and
        // the test below needs only one path.
        auto f = name ? I.functions.find(name) : I.functions.end();
        // An entry may exist with an empty list of functions, which counts as not existing.
        return makeBool(f != I.functions.end() && !f->second.empty());
    }, {spec::exact(T().str)});
    I.addVariadic("bind", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        // The size test must come first, since a[0] is only valid when there is an argument.
        if (a.size() == 0 || a[0]->kind() != K::Func)
            throw EvalError("Error with function dispatch with function 'bind'");
        FuncRef target = std::get<FuncRef>(a[0]->v);
        const size_t given = a.size() - 1;
        // Every parameter needs an entry, given or placeholder: a target of arity 3 needs exactly
        // three after the function. A negative arity means no fixed count, so the check is
        // skipped.
        if (target->arity >= 0 && static_cast<size_t>(target->arity) != given)
            throw EvalError("Function bind arity mismatch with function 'bind'");
        FuncRef b = makeFunc();
        b->kind = Func::Kind::Bound;
        b->name = target->name;
        b->target = target;
        int free = 0;
        for (size_t i = 1; i < a.size(); ++i) {
            if (a[i]->kind() == K::Placeholder) {
                // An empty reference marks a slot to be filled when the bound function is called.
                // It keeps its position, so bound lines up with the target's parameters.
                b->bound.push_back(BoxRef());
                ++free;
            } else {
                // Stores the box passed in, not a copy of its value.
                b->bound.push_back(a[i]);
            }
        }
        // Only the open slots count as parameters. Binding 1, a placeholder and 3 to a
        // three-parameter function leaves bound with three entries and an arity of 1; with no
        // placeholders the arity is 0.
        b->arity = free;
        I.recharge(makeFuncBox(b));
        return makeFuncBox(b);
    });
}

} // namespace

// The one entry point visible outside this source. All groups register into the same interpreter,
// and a name may be registered repeatedly, as + is for number pairs, single numbers and strings,
// with the parameter lists telling the overloads apart.
void addCoreLibrary(Interp& I)
{
    addOperators(I);
    addOutput(I);
    addConversions(I);
    addExceptions(I);
    addCalls(I);
}

} // namespace script
