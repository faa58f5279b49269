/*
 * Lets callers take elements from either end of a Vector, Map or string, through a window kept in
 * a RangeData. Popping narrows the window and removes nothing from the container. Vectors and
 * strings are bounded by index, Maps by key instead of iterator, so a Map may change between two
 * calls without leaving a stale iterator behind. Each operation works out the present bounds again
 * from the target. The reversed flag is resolved in the exported functions by swapping ends. walk
 * drives the same functions on its own copy of a range, and containerText is built on walk.
 */
#include "script/Ranges.h"

namespace script {

namespace {

using MapItems = std::map<std::string, BoxRef>;

// The box may hold another kind of value by now than when the range was made. It then counts as
// having no elements, so std::get is not reached with the wrong type.
size_t seqSize(const RangeData& r)
{
    const Box& t = *r.target;
    if (r.of == RangeData::Of::Vector)
        return t.kind() == K::Vec ? std::get<VecData>(t.v).items.size() : 0;
    return t.kind() == K::Str ? std::get<std::string>(t.v).size() : 0;
}

// The stored end can lie beyond a container that has shrunk: back 5 over 3 items gives 3. Elements
// appended later stay outside the window.
size_t seqEnd(const RangeData& r) { return std::min(r.back, seqSize(r)); }

// Null once the target is no longer a Map. The callers that dereference the result first ask
// mapEmpty, which covers that case.
MapItems* mapItems(const RangeData& r)
{
    return r.target->kind() == K::Map ? &std::get<MapData>(r.target->v).items : nullptr;
}

MapItems::iterator mapLow(const RangeData& r, MapItems& m)
{
    return r.hasFrontKey ? m.lower_bound(r.frontKey) : m.begin();
}

// After a pop at the back the bound is exclusive, and lower_bound leaves backKey itself outside;
// upper_bound keeps it inside.
MapItems::iterator mapHigh(const RangeData& r, MapItems& m)
{
    if (!r.hasBackKey)
        return m.end();
    return r.backExclusive ? m.lower_bound(r.backKey) : m.upper_bound(r.backKey);
}

bool mapEmpty(const RangeData& r)
{
    MapItems* m = mapItems(r);
    if (!m)
        return true;
    auto lo = mapLow(r, *m), hi = mapHigh(r, *m);
    if (lo == m->end() || lo == hi)
        return true;
    // If the low key has passed the high key, lo stands behind hi and the two are not equal, so
    // the keys are compared as well. An hi at the end has no key to read, and a valid lo always
    // precedes it.
    return hi != m->end() && !(lo->first < hi->first);
}

BoxRef element(const RangeData& r, size_t i)
{
    if (r.of == RangeData::Of::Vector)
        return std::get<VecData>(r.target->v).items[i];
    // A character is handed out as the string's box plus an index, carrying the constness recorded
    // when the range was made.
    return makeBox(CharRefData{r.target, i}, r.isConst ? kConst : 0);
}

BoxRef mapPair(MapItems::iterator it)
{
    // A null entry is filled in the Map itself, so the pair and the Map refer to the same box.
    if (!it->second)
        it->second = makeUndef();
    return makeBox(MapPairData{it->first, it->second}, kTemp);
}

// Unreversed operations.
BoxRef frontOf(Interp& I, const RangeData& r)
{
    if (r.of == RangeData::Of::Map) {
        if (mapEmpty(r))
            I.throwRuntime("Range empty");
        MapItems& m = *mapItems(r);
        return mapPair(mapLow(r, m));
    }
    if (r.front >= seqEnd(r))
        I.throwRuntime("Range empty");
    return element(r, r.front);
}

BoxRef backOf(Interp& I, const RangeData& r)
{
    if (r.of == RangeData::Of::Map) {
        if (mapEmpty(r))
            I.throwRuntime("Range empty");
        MapItems& m = *mapItems(r);
        // Stepping back from hi is valid because mapEmpty has just shown that an element lies
        // before it.
        return mapPair(std::prev(mapHigh(r, m)));
    }
    if (r.front >= seqEnd(r))
        I.throwRuntime("Range empty");
    return element(r, seqEnd(r) - 1);
}

// For a Map holding "a" and "b", frontKey becomes "a" plus a zero byte, which sorts after "a" but
// before "aa" and "b". The bound still works if "a" is erased afterwards.
void popFrontOf(Interp& I, RangeData& r)
{
    if (r.of == RangeData::Of::Map) {
        if (mapEmpty(r))
            I.throwRuntime("Range empty");
        MapItems& m = *mapItems(r);
        // The smallest key after this one.
        r.frontKey = mapLow(r, m)->first + '\0';
        r.hasFrontKey = true;
        return;
    }
    if (r.front >= seqEnd(r))
        I.throwRuntime("Range empty");
    ++r.front;
}

void popBackOf(Interp& I, RangeData& r)
{
    if (r.of == RangeData::Of::Map) {
        if (mapEmpty(r))
            I.throwRuntime("Range empty");
        MapItems& m = *mapItems(r);
        // The popped key becomes an exclusive bound: with keys a, b and c, backKey is c and the
        // next back is b.
        r.backKey = std::prev(mapHigh(r, m))->first;
        r.hasBackKey = true;
        r.backExclusive = true;
        return;
    }
    const size_t end = seqEnd(r);
    if (r.front >= end)
        I.throwRuntime("Range empty");
    // Counts down from the clipped end: a stored back of 5 over 3 items becomes 2, not 4.
    r.back = end - 1;
}

} // namespace

BoxRef makeRange(const BoxRef& c)
{
    auto r = std::make_unique<RangeData>();
    r->target = c;
    r->isConst = c->isConst();
    switch (c->kind()) {
    case K::Vec:
        r->of = RangeData::Of::Vector;
        r->back = std::get<VecData>(c->v).items.size();
        break;
    case K::Str:
        r->of = RangeData::Of::String;
        r->back = std::get<std::string>(c->v).size();
        break;
    // Other kinds also land here; such a target yields no Map items, so the range reads as empty.
    default:
        r->of = RangeData::Of::Map;
        break;
    }
    return makeBox(std::move(r), kTemp);
}

// The reference leads into the box, so pops through it move the range for each holder of that box.
RangeData& rangeOf(const BoxRef& b) { return *std::get<std::unique_ptr<RangeData>>(b->v); }

bool rangeEmpty(Interp&, const RangeData& r)
{
    if (r.of == RangeData::Of::Map)
        return mapEmpty(r);
    return r.front >= seqEnd(r);
}

BoxRef rangeFront(Interp& I, const RangeData& r) { return r.reversed ? backOf(I, r) : frontOf(I, r); }
BoxRef rangeBack(Interp& I, const RangeData& r) { return r.reversed ? frontOf(I, r) : backOf(I, r); }
void rangePopFront(Interp& I, RangeData& r) { r.reversed ? popBackOf(I, r) : popFrontOf(I, r); }
void rangePopBack(Interp& I, RangeData& r) { r.reversed ? popFrontOf(I, r) : popBackOf(I, r); }

bool isWalkable(const Box& b)
{
    return b.kind() == K::Vec || b.kind() == K::Map || b.kind() == K::Str || b.kind() == K::Range;
}

void walk(Interp& I, const BoxRef& c, const std::function<bool(const BoxRef&)>& fn)
{
    RangeData r;
    if (c->kind() == K::Range) {
        // A copy, so the walk does not use up the caller's range.
        r = rangeOf(c);
    } else {
        BoxRef fresh = makeRange(c);
        r = rangeOf(fresh);
    }
    // At most the elements present now: a function that adds elements while
    // the walk runs cannot make it endless.
    size_t budget;
    if (r.of == RangeData::Of::Map) {
        MapItems* m = mapItems(r);
        // The size of the whole Map, even for a narrowed range; this is just a ceiling, and
        // rangeEmpty ends the loop earlier.
        budget = m ? m->size() : 0;
    } else {
        budget = seqEnd(r) > r.front ? seqEnd(r) - r.front : 0;
    }
    for (; budget > 0 && !rangeEmpty(I, r); --budget) {
        if (--I.stepsLeft == 0)
            I.stepLimit();
        BoxRef e = rangeFront(I, r);
        // Popped before fn runs: fn may empty the container, and a pop after that would throw
        // "Range empty".
        rangePopFront(I, r);
        if (!fn(e))
            return;
    }
}

std::string containerText(Interp& I, const BoxRef& b)
{
    Interp::NestGuard nest(I);
    std::string s;
    auto add = [&](const std::string& part) {
        // The heap is asked for the length the text is about to reach before s grows.
        I.heap.reserve(s.size() + part.size());
        s += part;
    };
    switch (b->kind()) {
    case K::Pair: {
        // The copy keeps both halves at hand while toString runs, even if the box gets a new value
        // meanwhile.
        const PairData p = std::get<PairData>(b->v);
        add("<" + I.toString(p.first) + ", " + I.toString(p.second) + ">");
        return s;
    }
    case K::MapPair: {
        const MapPairData p = std::get<MapPairData>(b->v);
        add("<" + p.key + ", " + I.toString(p.second ? p.second : makeUndef()) + ">");
        return s;
    }
    default:
        break;
    }
    add("[");
    bool first = true;
    walk(I, b, [&](const BoxRef& e) {
        if (!first)
            add(", ");
        first = false;
        add(e->kind() == K::MapPair ? containerText(I, e) : I.toString(e));
        return true;
    });
    add("]");
    return s;
}

BoxRef newOfKind(Interp& I, const BoxRef& like)
{
    switch (like->kind()) {
    case K::Vec:
    case K::Range: return makeVec();
    case K::Map: return makeBox(MapData{}, kTemp);
    case K::Str: return makeStr(std::string(), kTemp);
    case K::Bool: return makeBool(false, kTemp);
    case K::Num: return makeNum(Num::ofInt(std::get<Num>(like->v).t, 0), kTemp);
    // The empty value for a character reference is a plain Char number, not a reference into some
    // string.
    case K::CharRef: return makeNum(Num::ofInt(NT::Char, 0), kTemp);
    case K::Pair: return makeBox(PairData{makeUndef(), makeUndef()}, kTemp);
    case K::Obj: return I.makeObject(std::get<std::unique_ptr<ObjData>>(like->v)->cls);
    default: break;
    }
    // Kinds without an empty value are reported as a failed dispatch of 'new', with the type of
    // the argument attached.
    EvalError e("Error with function dispatch with function 'new'");
    e.dispatchFailure = true;
    e.params = I.typeList({like}, false);
    throw e;
}

} // namespace script
