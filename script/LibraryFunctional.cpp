// Standard library: the functional helpers and the number and comparison
// helpers that the language writes in script (its prelude), built natively
// with the prelude's semantics: argument order, the kind of result, sum and
// product as doubles.
#include "script/Interp.h"

#include "script/Ranges.h"

namespace script {

namespace {

// A predicate or comparison must give a real Bool: a number such as 1 is not converted but raises
// an EvalError, which ends the walk that asked.
bool truth(const BoxRef& b)
{
    if (b->kind() != K::Bool)
        throw EvalError("Condition not boolean");
    return std::get<bool>(b->v);
}

// Appends to a container built by the library: Vectors directly, anything
// else through push_back (a Map has none, and fails as the language does).
void pushInto(Interp& I, const BoxRef& into, const BoxRef& v)
{
    if (into->kind() == K::Vec) {
        // A temporary is taken over as it is, while any other value is copied so that the
        // container does not share a box with its source. A CharRef is copied even when it is
        // temporary.
        BoxRef item = v->isTemp() && v->kind() != K::CharRef ? v : I.copyOf(v, true);
        // Once stored, the box is no longer a temporary. With kTemp still set, a later push of
        // this element into another container would take the same box instead of copying it.
        item->flags = 0;
        std::get<VecData>(into->v).items.push_back(item);
        I.recharge(into);
        return;
    }
    I.callNamed("push_back", {into, v});
}

// Where a builder's results go: a new container of the input's kind, or
// the inserter function of the forms that take one (which give nothing).
struct Sink {
    Interp& I;
    // With an inserter, out stays a null reference, and that is what the builders return through
    // sink.out.
    BoxRef out, inserter;

    // like only decides the kind of the new container, and it is not looked at when an inserter is
    // given.
    Sink(Interp& i, const BoxRef& like, const BoxRef& ins) : I(i), inserter(ins)
    {
        if (!inserter)
            out = newOfKind(I, like);
    }
    void put(const BoxRef& v)
    {
        if (inserter)
            I.call(inserter, {v});
        else
            pushInto(I, out, v);
    }
};

// The result of f is ignored. The true returned to walk asks for the next element; callbacks that
// return false, as in contains, end the walk early.
BoxRef forEach(Interp& I, const CallArgs& a, const Func&)
{
    BoxRef c = a[0], f = a[1];
    walk(I, c, [&](const BoxRef& e) {
        I.call(f, {e});
        return true;
    });
    return BoxRef();
}

BoxRef mapFn(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef c = a[0], f = a[1];
    // A nonzero tag marks the registration with a third parameter, the inserter. a[2] may be read
    // only then, because the short form is called with two arguments.
    Sink sink(I, c, fn.tag ? a[2] : BoxRef());
    walk(I, c, [&](const BoxRef& e) {
        sink.put(I.call(f, {e}));
        return true;
    });
    return sink.out;
}

// What reaches the sink is the element itself and not the predicate's result, so an inserter
// receives the walked box, while pushInto copies it unless it is a temporary.
BoxRef filterFn(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef c = a[0], p = a[1];
    Sink sink(I, c, fn.tag ? a[2] : BoxRef());
    walk(I, c, [&](const BoxRef& e) {
        if (truth(I.call(p, {e})))
            sink.put(e);
        return true;
    });
    return sink.out;
}

// f receives the element first and the accumulator second. With subtraction, [1, 2, 3] and start 0
// the steps are 1-0=1, 2-1=1 and 3-1=2. An empty container gives back the start value itself.
BoxRef foldl(Interp& I, const CallArgs& a, const Func&)
{
    BoxRef c = a[0], f = a[1];
    BoxRef acc = a[2];
    walk(I, c, [&](const BoxRef& e) {
        acc = I.call(f, {e, acc});
        return true;
    });
    return acc;
}

// The tag picks both the start value and the operator: 0.0 with + for sum, 1.0 with * for product.
// An empty container therefore gives 0.0 or 1.0. The operator is called by name with the element
// on the left, so [2, 3] sums as 2+0.0 and then 3+2.0, giving 5.0.
BoxRef foldOp(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef acc = makeNum(Num::ofFloat(NT::Double, fn.tag ? 1.0 : 0.0));
    BoxRef c = a[0];
    const char* op = fn.tag ? "*" : "+";
    walk(I, c, [&](const BoxRef& e) {
        acc = I.callNamed(op, {e, acc});
        return true;
    });
    return acc;
}

// Walks twice: the first walk stops after two elements, which seed the accumulator, and the second
// skips those two and folds the rest. Unlike foldl, the accumulator is the left argument:
// subtraction over [10, 3, 2] gives 10-3=7 and then 7-2=5.
BoxRef reduce(Interp& I, const CallArgs& a, const Func&)
{
    BoxRef c = a[0], f = a[1];
    std::vector<BoxRef> items;
    walk(I, c, [&](const BoxRef& e) {
        items.push_back(e);
        return items.size() < 2;
    });
    // With fewer than two elements there is nothing to combine. The error is marked as a dispatch
    // failure and carries the argument types, so it looks like a guard that refused the call.
    if (items.size() < 2) {
        EvalError e("Guard evaluation failed with function 'reduce'");
        e.dispatchFailure = true;
        e.params = I.typeList({a[0], a[1]}, false);
        throw e;
    }
    BoxRef acc = I.call(f, {items[0], items[1]});
    bool skipping = true;
    size_t seen = 0;
    walk(I, c, [&](const BoxRef& e) {
        // seen becomes 1 and 2 for the elements already used. The third makes it 3, which clears
        // skipping, and from then on the short circuit leaves seen alone.
        if (skipping && ++seen <= 2)
            return true;
        skipping = false;
        acc = I.call(f, {acc, e});
        return true;
    });
    return acc;
}

BoxRef join(Interp& I, const CallArgs& a, const Func&)
{
    BoxRef c = a[0];
    const std::string delim = std::get<std::string>(a[1]->v);
    std::string s;
    bool first = true;
    walk(I, c, [&](const BoxRef& e) {
        std::string part = I.toString(e);
        // The size the string is about to reach is announced before anything is appended, so the
        // memory limit can act before the string grows.
        I.heap.reserve(s.size() + part.size() + delim.size());
        // A flag is needed because an empty s does not mean that no element was seen: joining ["",
        // "a"] with "," must give ",a".
        if (!first)
            s += delim;
        first = false;
        s += part;
        return true;
    });
    return makeStr(std::move(s));
}

// take, drop (tag 0, 1), with an optional inserter (tag + 2).
BoxRef takeDrop(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef c = a[0];
    // The tag holds two independent bits: bit 0 selects drop and bit 1 says that a[2] is an
    // inserter, so 3 is drop with an inserter.
    const bool drop = fn.tag & 1;
    const bool inserter = fn.tag & 2;
    const int64_t n = I.numOf(*a[1]).asInt64();
    Sink sink(I, c, inserter ? a[2] : BoxRef());
    int64_t i = 0;
    walk(I, c, [&](const BoxRef& e) {
        // i is the index of the current element. For [5, 6, 7] and n = 2, take keeps indexes 0 and
        // 1 and drop keeps index 2. A negative n makes take keep nothing and drop keep everything.
        const bool wanted = drop ? i >= n : i < n;
        ++i;
        if (wanted)
            sink.put(e);
        // i has already moved on, so take stops right after its last wanted element, while drop
        // has to walk to the end.
        return drop || i < n;
    });
    return sink.out;
}

// take_while, drop_while (tag 0, 1), with an optional inserter (tag + 2).
BoxRef whileFn(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef c = a[0], p = a[1];
    const bool drop = fn.tag & 1;
    const bool inserter = fn.tag & 2;
    Sink sink(I, c, inserter ? a[2] : BoxRef());
    // holding goes from true to false once and never back, and the predicate is not called again
    // after that. For [1, 5, 2] with "less than 3", drop_while skips 1, then keeps 5 and also 2;
    // take_while keeps only 1 and stops at 5.
    bool holding = true;
    walk(I, c, [&](const BoxRef& e) {
        if (holding && !truth(I.call(p, {e})))
            holding = false;
        if (drop ? !holding : holding)
            sink.put(e);
        return drop || holding;
    });
    return sink.out;
}

// The elements are gathered first because walk only goes forward. The countdown loop tests before
// it decrements, so an empty input puts nothing.
BoxRef reverse(Interp& I, const CallArgs& a, const Func&)
{
    BoxRef c = a[0];
    std::vector<BoxRef> items;
    walk(I, c, [&](const BoxRef& e) {
        items.push_back(e);
        return true;
    });
    Sink sink(I, c, BoxRef());
    for (size_t i = items.size(); i-- > 0;)
        sink.put(items[i]);
    return sink.out;
}

BoxRef concat(Interp& I, const CallArgs& a, const Func&)
{
    // The result takes its kind from the first argument. A Range is not copied but replaced by a
    // new container, into which its elements are then pushed; other kinds are copied whole and
    // only the second argument is appended.
    BoxRef out = a[0]->kind() == K::Range ? newOfKind(I, a[0]) : I.copyOf(a[0]);
    // Assigning rather than adding the flag also clears what the copy may have brought along, such
    // as kConst.
    out->flags = kTemp;
    if (a[0]->kind() == K::Range) {
        walk(I, a[0], [&](const BoxRef& e) {
            pushInto(I, out, e);
            return true;
        });
    }
    walk(I, a[1], [&](const BoxRef& e) {
        pushInto(I, out, e);
        return true;
    });
    return out;
}

// Gathers the boxes that walk hands out without copying them; a caller that stores them must copy,
// as zip does.
std::vector<BoxRef> elements(Interp& I, const BoxRef& c)
{
    std::vector<BoxRef> items;
    walk(I, c, [&](const BoxRef& e) {
        items.push_back(e);
        return true;
    });
    return items;
}

// Stops at the shorter input and always gives a Vector of two-element Vectors: [1, 2, 3] with
// ["a", "b"] gives [[1, "a"], [2, "b"]].
BoxRef zip(Interp& I, const CallArgs& a, const Func&)
{
    const std::vector<BoxRef> x = elements(I, a[0]), y = elements(I, a[1]);
    BoxRef out = makeVec();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        pushInto(I, out, makeVec({I.copyOf(x[i], true), I.copyOf(y[i], true)}));
    return out;
}

BoxRef zipWith(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef f = a[0];
    const std::vector<BoxRef> x = elements(I, a[1]), y = elements(I, a[2]);
    // The function comes first here, so the inserter is a[3]. The empty Vector passed as the model
    // makes the result a Vector whatever the kinds of the inputs.
    Sink sink(I, makeVec(), fn.tag ? a[3] : BoxRef());
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        sink.put(I.call(f, {x[i], y[i]}));
    return sink.out;
}

// generate_range(a, b): a, a+1, ... while <= b. Numbers step natively and
// stop at b even when b is the type's largest value; other types use their
// own <= and ++.
BoxRef generateRange(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef from = a[0], to = a[1];
    BoxRef ins = fn.tag ? a[2] : BoxRef();
    Sink sink(I, makeVec(), ins);
    if (from->isNum() && to->isNum()) {
        Num x = I.numOf(*from);
        const Num end = I.numOf(*to);
        // A start above the end gives an empty result and not an error.
        if (!numCompare(NumCmp::Le, x, end))
            return sink.out;
        if (!ins) {
            // Refuse a range larger than the memory limit before building it.
            Num diff;
            numBinary(NumOp::Sub, end, x, diff);
            // This is b - a, one less than the number of elements when stepping by whole numbers,
            // so 1 to 1000 gives 999. Long double keeps the multiplication below from overflowing
            // an integer.
            const long double count = isFloating(diff.t) ? diff.f : diff.asLongDouble();
            const long double perElement = sizeof(Box) + sizeof(BoxRef);
            // A memory limit of 0 switches this check off. With an inserter it is skipped
            // altogether, since no result is built here.
            if (count >= 0 && count * perElement > static_cast<long double>(I.limits.memoryBytes) &&
                I.limits.memoryBytes)
                I.heap.reserve(I.limits.memoryBytes + 1);
        }
        for (;;) {
            // Each element costs a step, so a long native loop still runs into the script's step
            // limit.
            if (--I.stepsLeft == 0)
                I.stepLimit();
            sink.put(makeNum(x, 0));
            // Equality is tested before stepping. From 253 to 255 in an unsigned 8-bit type, 255
            // is put and the loop ends before the step would wrap to 0. When b is not hit exactly,
            // the test below ends it: 0.5 to 3 gives 0.5, 1.5, 2.5, and 3.5 is past the end.
            if (numCompare(NumCmp::Eq, x, end))
                break;
            Num next = x;
            numStep(next, 1);
            // Past b, wrapped around, or too large to change: the range ends.
            if (!numCompare(NumCmp::Gt, next, x) || !numCompare(NumCmp::Le, next, end))
                break;
            x = next;
        }
        return sink.out;
    }
    // Works on a copy, because ++ changes x in place and would otherwise alter the caller's
    // argument.
    BoxRef x = I.copyOf(from);
    for (;;) {
        if (--I.stepsLeft == 0)
            I.stepLimit();
        BoxRef le = I.callNamed("<=", {x, to});
        if (!truth(le))
            break;
        // An inserter may keep what it is given, so it gets a copy that the following ++ does not
        // touch.
        sink.put(I.copyOf(x));
        I.callNamed("++", {x});
    }
    return sink.out;
}

// Stops at the first match; an empty container gives false. A comparison function is called with
// the element first and the sought value second.
BoxRef contains(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef x = a[1];
    bool found = false;
    walk(I, a[0], [&](const BoxRef& e) {
        found = fn.tag ? truth(I.call(a[2], {e, x})) : I.eq(e, x);
        return !found;
    });
    return makeBool(found);
}

// Gives a Range that begins at the first match, not an index: finding 7 in [4, 7, 9] gives a range
// over 7 and 9, and a script tests for failure by asking whether the range is empty.
BoxRef findFn(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef c = a[0], x = a[1];
    // A Range argument gets a new RangeData, so popping the front below does not advance the
    // caller's range.
    BoxRef r = c->kind() == K::Range ? makeBox(std::make_unique<RangeData>(rangeOf(c)), kTemp) : makeRange(c);
    RangeData& range = rangeOf(r);
    // Counts the elements before the search starts, so a comparison that appends to the container
    // cannot keep the loop running for ever.
    size_t budget = 0;
    walk(I, c, [&](const BoxRef&) {
        ++budget;
        return true;
    });
    while (budget-- > 0 && !rangeEmpty(I, range)) {
        BoxRef e = rangeFront(I, range);
        if (fn.tag ? truth(I.call(a[2], {e, x})) : I.eq(e, x))
            return r;
        rangePopFront(I, range);
    }
    // Nothing found: an empty range.
    while (!rangeEmpty(I, range))
        rangePopFront(I, range);
    return r;
}

// Builds a function of one argument that calls push_back on a[0]. The overloads are copied now, so
// those registered later are not part of it. Without any push_back the set stays empty, and
// creating the inserter still succeeds.
BoxRef backInserter(Interp& I, const CallArgs& a, const Func&)
{
    auto pb = I.functions.find(I.sym("push_back"));
    FuncRef set = makeFunc();
    set->kind = Func::Kind::Overloads;
    set->name = "push_back";
    set->arity = -1;
    if (pb != I.functions.end())
        set->set = pb->second;
    FuncRef b = makeFunc();
    b->kind = Func::Kind::Bound;
    b->name = "back_inserter";
    b->target = set;
    // The null reference marks the place that the argument of the later call fills; a[0] is the
    // container itself and not a copy.
    b->bound = {a[0], BoxRef()};
    b->arity = 1;
    return makeFuncBox(b);
}

// ---- numbers and comparisons --------------------------------------------------------

bool compare(Interp& I, const char* op, const BoxRef& x, const BoxRef& y)
{
    return truth(I.callNamed(op, {x, y}));
}

// Returns one of the two argument boxes, not a copy. On a tie the comparison is false and the
// second argument is returned; minFn does the same.
BoxRef maxFn(Interp& I, const CallArgs& a, const Func&) { return compare(I, ">", a[0], a[1]) ? a[0] : a[1]; }
BoxRef minFn(Interp& I, const CallArgs& a, const Func&) { return compare(I, "<", a[0], a[1]) ? a[0] : a[1]; }

// The tag is the remainder to compare with, 0 for even and 1 for odd: even(4) computes 4 % 2 = 0
// and 0 == 0. Both operators are called by name, and the result of == is returned as it is.
BoxRef parity(Interp& I, const CallArgs& a, const Func& fn)
{
    BoxRef r = I.callNamed("%", {a[0], makeNum(Num::ofInt(NT::Int, 2))});
    return I.callNamed("==", {r, makeNum(Num::ofInt(NT::Int, fn.tag))});
}

BoxRef ordering(Interp& I, const CallArgs& a, const Func& fn)
{
    const char* op = fn.tag ? ">" : "<";
    auto set = I.functions.find(I.sym(op));
    std::vector<BoxRef> args{a[0], a[1]};
    if (set != I.functions.end()) {
        // Works on its own copy of the overload list, so the operator's code may register
        // functions without disturbing the dispatch.
        std::vector<FuncRef> fns = set->second;
        // Asks first whether an overload fits. The fallback to type names is thus for missing
        // operators only, and an error raised inside an operator still reaches the script.
        if (I.canDispatch(fns, args))
            return I.dispatch(fns, op, args, Interp::CallKind::Operator);
    }
    // Values of types without the operator order by their type names.
    const std::string& x = typeOf(*a[0])->name;
    const std::string& y = typeOf(*a[1])->name;
    return makeBool(fn.tag ? x > y : x < y);
}

BoxRef eqFn(Interp& I, const CallArgs& a, const Func&) { return makeBool(I.eq(a[0], a[1])); }

} // namespace

// Several script names and forms share one native function, which tells them apart by the tag set
// on the object that addNative returns. The tag must agree with the parameter list: a form with an
// inserter or a comparison needs the value that makes the function read the extra argument.
void addFunctionalLibrary(Interp& I)
{
    const ParamSpec C = spec::container();
    const ParamSpec F = spec::callable();
    const ParamSpec A = spec::any();
    I.addNative("for_each", &forEach, {C, F}, true);
    I.addNative("map", &mapFn, {C, F}, true);
    I.addNative("map", &mapFn, {C, F, F}, true).tag = 1;
    I.addNative("filter", &filterFn, {C, F}, true);
    I.addNative("filter", &filterFn, {C, F, F}, true).tag = 1;
    I.addNative("foldl", &foldl, {C, F, A}, true);
    I.addNative("reduce", &reduce, {C, F}, true);
    I.addNative("sum", &foldOp, {C}, true);
    I.addNative("product", &foldOp, {C}, true).tag = 1;
    I.addNative("join", &join, {C, spec::exact(T().str)}, true);
    I.addNative("take", &takeDrop, {C, spec::num()}, true);
    I.addNative("drop", &takeDrop, {C, spec::num()}, true).tag = 1;
    I.addNative("take", &takeDrop, {C, spec::num(), F}, true).tag = 2;
    I.addNative("drop", &takeDrop, {C, spec::num(), F}, true).tag = 3;
    I.addNative("take_while", &whileFn, {C, F}, true);
    I.addNative("drop_while", &whileFn, {C, F}, true).tag = 1;
    I.addNative("take_while", &whileFn, {C, F, F}, true).tag = 2;
    I.addNative("drop_while", &whileFn, {C, F, F}, true).tag = 3;
    I.addNative("reverse", &reverse, {C}, true);
    I.addNative("concat", &concat, {C, C}, true);
    I.addNative("zip", &zip, {C, C}, true);
    I.addNative("zip_with", &zipWith, {F, C, C}, true);
    I.addNative("zip_with", &zipWith, {F, C, C, F}, true).tag = 1;
    // Both values are copied, so the pair does not change when the originals do.
    I.addNative("collate", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        return makeVec({I.copyOf(a[0], true), I.copyOf(a[1], true)});
    }, {A, A}, true);
    I.addNative("generate_range", &generateRange, {A, A}, true);
    I.addNative("generate_range", &generateRange, {A, A, F}, true).tag = 1;
    I.addNative("contains", &contains, {C, A}, true);
    I.addNative("contains", &contains, {C, A, F}, true).tag = 1;
    I.addNative("find", &findFn, {C, A}, true);
    I.addNative("find", &findFn, {C, A, F}, true).tag = 1;
    I.addNative("back_inserter", &backInserter, {A}, true);
    I.addNative("max", &maxFn, {A, A}, true);
    I.addNative("min", &minFn, {A, A}, true);
    I.addNative("even", &parity, {A}, true);
    I.addNative("odd", &parity, {A}, true).tag = 1;
    I.addNative("lt", &ordering, {A, A}, true);
    I.addNative("gt", &ordering, {A, A}, true).tag = 1;
    I.addNative("eq", &eqFn, {A, A}, true);
}

} // namespace script
