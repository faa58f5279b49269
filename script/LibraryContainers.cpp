// Standard library: strings, Vector, Map, Pair, Map_Pair and range objects,
// and the printing of containers.
#include "script/Interp.h"

#include "script/Ranges.h"

#include <algorithm>

namespace script {

namespace {

// Fills the interpreter's function tables with the native functions that scripts call on strings,
// vectors, maps, pairs and ranges. Control starts in addContainerLibrary, which runs one add
// function per group; each of these ties a lambda to the ParamSpecs of its arguments, so functions
// of one name become overloads that dispatch tells apart by type. A native reaches the container
// inside a box through the small accessors here, whose std::get throws on another kind, so the
// ParamSpecs must admit just the kind that the body reads. It returns a new box, a box the
// container already holds, or an empty BoxRef when there is no value. Containers hold boxes rather
// than values, so functions that store an argument decide between a copy and the box itself, and
// clear kTemp on what they store.
std::vector<BoxRef>& vec(const BoxRef& b) { return std::get<VecData>(b->v).items; }
MapData& mapData(const BoxRef& b) { return std::get<MapData>(b->v); }
// Serves reading only. Changes to a map go through MapData's own clear, slot, add and erase or its
// assignment, never through this reference; keep to that when adding functions.
std::map<std::string, BoxRef>& mapOf(const BoxRef& b) { return mapData(b).items; }
PairData& pair(const BoxRef& b) { return std::get<PairData>(b->v); }

// Sizes, counts and find positions reach scripts as ULong. A failed find therefore comes back as
// std::string::npos, the largest size_t, and not as -1.
BoxRef sizeBox(size_t n) { return makeNum(Num::ofUnsigned(NT::ULong, n)); }

// ---- strings -------------------------------------------------------------------

using FindFn = size_t (*)(const std::string&, const std::string&, size_t);

// The std::string members are overloaded, so these plain functions give each search one signature
// that fits FindFn and can sit in the table.
size_t doFind(const std::string& s, const std::string& t, size_t p) { return s.find(t, p); }
size_t doRfind(const std::string& s, const std::string& t, size_t p) { return s.rfind(t, p); }
size_t doFirstOf(const std::string& s, const std::string& t, size_t p) { return s.find_first_of(t, p); }
size_t doLastOf(const std::string& s, const std::string& t, size_t p) { return s.find_last_of(t, p); }
size_t doFirstNotOf(const std::string& s, const std::string& t, size_t p) { return s.find_first_not_of(t, p); }
size_t doLastNotOf(const std::string& s, const std::string& t, size_t p) { return s.find_last_not_of(t, p); }

struct Finder {
    const char* name;
    FindFn fn;
    // Where the search starts when the script gives no position: 0 for the forward searches, npos
    // for the backward ones, which then begin at the end of the string.
    size_t defaultPos;
};

// The index of an entry is stored in the tag of the functions registered for it, so a native finds
// its entry again at call time. The table has static storage and outlives every call.
const Finder kFinders[] = {
    {"find", &doFind, 0},
    {"rfind", &doRfind, std::string::npos},
    {"find_first_of", &doFirstOf, 0},
    {"find_last_of", &doLastOf, std::string::npos},
    {"find_first_not_of", &doFirstNotOf, 0},
    {"find_last_not_of", &doLastNotOf, std::string::npos},
};

// Just these four characters count as blank; vertical tab and form feed stay in the string.
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void addStrings(Interp& I)
{
    const ParamSpec S = spec::exact(T().str);
    for (size_t i = 0; i < std::size(kFinders); ++i) {
        // The lambda captures nothing, so one body serves all the searches: f.tag, set from i at
        // the end of the registration, picks the entry.
        I.addNative(kFinders[i].name, [](Interp&, const CallArgs& a, const Func& f) -> BoxRef {
            const Finder& fd = kFinders[f.tag];
            return sizeBox(fd.fn(str(a[0]), str(a[1]), fd.defaultPos));
        }, {S, S}).tag = int(i);
        // The overload with a start position carries the same tag as the one above. For example,
        // find on "abcabc" with "a" gives 0 without a position and 3 with position 1.
        I.addNative(kFinders[i].name, [](Interp& I, const CallArgs& a, const Func& f) -> BoxRef {
            const Finder& fd = kFinders[f.tag];
            return sizeBox(fd.fn(str(a[0]), str(a[1]), I.numOf(*a[2]).asUInt64()));
        }, {S, S, spec::num()}).tag = int(i);
    }
    I.addNative("substr", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        const std::string& s = str(a[0]);
        const uint64_t pos = I.numOf(*a[1]).asUInt64();
        const uint64_t len = I.numOf(*a[2]).asUInt64();
        // A position equal to the size is allowed and gives an empty string: on "abc", 3 passes
        // and 4 throws. Testing here, ahead of std::string::substr, makes the failure go through
        // the interpreter's own throwOutOfRange. A length that runs past the end needs no test, as
        // substr cuts it to what is left.
        if (pos > s.size())
            I.throwOutOfRange("basic_string::substr: __pos (which is " + std::to_string(pos) +
                              ") > this->size() (which is " + std::to_string(s.size()) + ")");
        return makeStr(s.substr(pos, len));
    }, {S, spec::num(), spec::num()});
    I.addNative("trim", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        const std::string& s = str(a[0]);
        size_t b = 0, e = s.size();
        // Both loops stop where b meets e, so a string of blanks ends with e - b equal to 0 and
        // gives an empty result. For " a ", b stops at 1 and e at 2, and substr(1, 1) gives "a".
        // The argument itself is not changed.
        while (b < e && isTrimmed(s[b]))
            ++b;
        while (e > b && isTrimmed(s[e - 1]))
            --e;
        return makeStr(s.substr(b, e - b));
    }, {S}, true);
    I.addNative("ltrim", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        const std::string& s = str(a[0]);
        size_t b = 0;
        while (b < s.size() && isTrimmed(s[b]))
            ++b;
        return makeStr(s.substr(b));
    }, {S}, true);
    I.addNative("rtrim", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        const std::string& s = str(a[0]);
        size_t e = s.size();
        while (e > 0 && isTrimmed(s[e - 1]))
            --e;
        return makeStr(s.substr(0, e));
    }, {S}, true);
    I.addNative("push_back", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        // The ParamSpec asks for exactly a char, so the number's bits are cast straight to char
        // with no conversion between number types.
        str(a[0]).push_back(static_cast<char>(I.numOf(*a[1]).bits));
        return BoxRef();
    }, {spec::mut(T().str), spec::exact(T().nums[int(NT::Char)])});
    I.addNative("insert_at", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        std::string& s = str(a[0]);
        const int64_t i = I.numOf(*a[1]).asInt64();
        // The end is a valid place to insert, so i may equal the size: with "ac", 1 and 'b' give
        // "abc", 2 appends, and 3 throws. An iterator past the end would be undefined behaviour in
        // std::string::insert.
        if (i < 0 || static_cast<uint64_t>(i) > s.size())
            I.throwRuntime("Cannot insert past end of range");
        s.insert(s.begin() + i, static_cast<char>(I.numOf(*a[2]).bits));
        return BoxRef();
    }, {spec::mut(T().str), spec::num(), spec::exact(T().nums[int(NT::Char)])});
    I.addNative("erase_at", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        std::string& s = str(a[0]);
        const int64_t i = I.numOf(*a[1]).asInt64();
        // Stricter than insert_at by one: i equal to the size is refused, as there is no character
        // at end() to erase.
        if (i < 0 || static_cast<uint64_t>(i) >= s.size())
            I.throwRuntime("Cannot erase past end of range");
        s.erase(s.begin() + i);
        return BoxRef();
    }, {spec::mut(T().str), spec::num()});
    // c_str and data give the string itself: a C pointer means nothing here.
    for (const char* name : {"c_str", "data"})
        I.addNative(name, [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
            // A new string box, so changes to the result do not reach the argument.
            return makeStr(str(a[0]));
        }, {S});
    I.addNative("[]", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        const std::string& s = str(a[0]);
        const int64_t k = I.numOf(*a[1]).asInt64();
        // A negative index fails too, and the message shows it as unsigned: -1 reads as
        // 18446744073709551615, the way the C++ library would word it.
        if (k < 0 || static_cast<uint64_t>(k) >= s.size())
            I.throwOutOfRange("basic_string::at: __n (which is " + std::to_string(static_cast<uint64_t>(k)) +
                              ") >= this->size() (which is " + std::to_string(s.size()) + ")");
        // The result refers to a place in the string: it holds the string's box and the index, not
        // the character. The const flag is passed on, so an element of a constant string is marked
        // constant as well.
        return makeBox(CharRefData{a[0], static_cast<size_t>(k)}, a[0]->isConst() ? kConst : 0);
    }, {S, spec::num()});
}

// ---- generic container functions ----------------------------------------------------

void addGeneric(Interp& I)
{
    const TypeDesc* kinds[] = {&T().vec, &T().map, &T().str};
    // The same three lambdas are registered once per type. Since the ParamSpecs admit only these
    // three types, the default branch of each switch is the string case; a type added to kinds
    // needs a case of its own.
    for (const TypeDesc* t : kinds) {
        I.addNative("size", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
            switch (a[0]->kind()) {
            case K::Vec: return sizeBox(vec(a[0]).size());
            case K::Map: return sizeBox(mapOf(a[0]).size());
            default: return sizeBox(str(a[0]).size());
            }
        }, {spec::exact(*t)});
        I.addNative("empty", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
            switch (a[0]->kind()) {
            case K::Vec: return makeBool(vec(a[0]).empty());
            case K::Map: return makeBool(mapOf(a[0]).empty());
            default: return makeBool(str(a[0]).empty());
            }
        }, {spec::exact(*t)});
        I.addNative("clear", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
            switch (a[0]->kind()) {
            case K::Vec: vec(a[0]).clear(); break;
            case K::Map: mapData(a[0]).clear(); break;
            default: str(a[0]).clear(); break;
            }
            return BoxRef();
        }, {spec::mut(*t)});
    }
    I.addNative("clone", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        BoxRef c = I.copyOf(a[0]);
        // Assigns the flags rather than adding to them, so a clone of a constant is no longer
        // constant. Being temporary, it can be taken over by push_back as it is.
        c->flags = kTemp;
        return c;
    }, {spec::any()});
    I.addNative("new", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        return newOfKind(I, a[0]);
    }, {spec::any()});
}

// ---- Vector -----------------------------------------------------------------------------

BoxRef vectorCopy(Interp& I, const CallArgs& a, const Func&)
{
    // The size of the new list, one BoxRef per element, is announced to the heap before the copy
    // allocates it.
    I.heap.reserve(vec(a[0]).size() * sizeof(BoxRef));
    return makeVec(vec(a[0]));
}

// Returns to no caller, because throwRuntime is noreturn. The callers depend on that: they go on
// to front(), back() or pop_back(), which are undefined on an empty std::vector.
void emptyError(Interp& I) { I.throwRuntime("Range empty"); }

void addVector(Interp& I)
{
    const ParamSpec V = spec::exact(T().vec);
    // MV is for the functions that change the list, V for those that read it.
    const ParamSpec MV = spec::mut(T().vec);
    I.addNative("Vector", [](Interp&, const CallArgs&, const Func&) -> BoxRef { return makeVec(); }, {});
    I.addNative("Vector", &vectorCopy, {V});
    I.addNative("[]", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        const auto& items = vec(a[0]);
        const int64_t k = I.numOf(*a[1]).asInt64();
        // Tested before the access, as operator[] of std::vector does no check. A negative index
        // is shown as a huge unsigned number in the message.
        if (k < 0 || static_cast<uint64_t>(k) >= items.size())
            I.throwOutOfRange("vector::_M_range_check: __n (which is " + std::to_string(static_cast<uint64_t>(k)) +
                              ") >= this->size() (which is " + std::to_string(items.size()) + ")");
        // Hands out the element's own box, not a copy, so a change made through the result is seen
        // in the vector.
        return items[static_cast<size_t>(k)];
    }, {V, spec::num()});
    I.addNative("=", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        I.heap.reserve(vec(a[1]).size() * sizeof(BoxRef));
        // The source list is copied in full before the target is touched, which keeps v = v
        // intact. Only the list is new: both vectors then share the same element boxes, and a
        // change inside one element shows in both.
        std::vector<BoxRef> copy = vec(a[1]);
        vec(a[0]) = std::move(copy);
        return a[0];
    }, {MV, V});
    I.addNative("==", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        // Elements that are containers come back here through eq, so the guard bounds the depth; a
        // vector that contains itself would otherwise recurse without end.
        Interp::NestGuard nest(I);
        // Copies: == of the elements may run script code that changes them.
        const std::vector<BoxRef> x = vec(a[0]), y = vec(a[1]);
        // Equal sizes are what makes y[i] valid in the loop. Elements of types that cannot be
        // compared make eq false, so such vectors are unequal rather than an error.
        if (x.size() != y.size())
            return makeBool(false);
        for (size_t i = 0; i < x.size(); ++i)
            if (!I.eq(x[i], y[i]))
                return makeBool(false);
        return makeBool(true);
    }, {V, V});
    I.addNative("push_back", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        BoxRef v = a[0];
        // The copy is made before the list grows, so a vector can be pushed onto itself: [1, 2]
        // becomes [1, 2, [1, 2]], with the inner list lacking the new element. The flag true lets
        // undefined values in.
        BoxRef item = I.copyOf(a[1], true);
        // A temporary has no other holder to protect, so its own box becomes the element, with all
        // flags cleared, constness included. A char reference is the exception: its box stands for
        // a place in a string, so the element is what copyOf made of it.
        if (a[1]->isTemp() && a[1]->kind() != K::CharRef) {
            item = a[1];
            item->flags = 0;
        }
        vec(v).push_back(item);
        return BoxRef();
    }, {MV, spec::any()});
    I.addNative("push_back_ref", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        // Stores the caller's box itself, so the variable and the element are one value from here
        // on. Only kTemp is cleared; a constant stays constant, unlike in push_back.
        a[1]->flags &= uint8_t(~kTemp);
        vec(a[0]).push_back(a[1]);
        return BoxRef();
    }, {MV, spec::any()});
    I.addNative("pop_back", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        auto& items = vec(a[0]);
        if (items.empty())
            emptyError(I);
        items.pop_back();
        return BoxRef();
    }, {MV});
    I.addNative("front", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        auto& items = vec(a[0]);
        if (items.empty())
            emptyError(I);
        return items.front();
    }, {V});
    I.addNative("back", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        auto& items = vec(a[0]);
        if (items.empty())
            emptyError(I);
        return items.back();
    }, {spec::noTemp(T().vec)});
    // One body for both names: the tag is 1 for insert_ref_at, which stores the given box, and 0
    // for insert_at, which stores a copy.
    for (bool ref : {false, true}) {
        I.addNative(ref ? "insert_ref_at" : "insert_at", [](Interp& I, const CallArgs& a, const Func& f) -> BoxRef {
            auto& items = vec(a[0]);
            const int64_t i = I.numOf(*a[1]).asInt64();
            // An index equal to the size appends. The test comes before the copy, so a refused
            // call leaves both the list and the item's flags as they were.
            if (i < 0 || static_cast<uint64_t>(i) > items.size())
                I.throwRuntime("Cannot insert past end of range");
            BoxRef item = f.tag ? a[2] : I.copyOf(a[2], true);
            // For insert_ref_at this changes the caller's own box, as item is the same box and not
            // a copy.
            item->flags &= uint8_t(~kTemp);
            items.insert(items.begin() + i, item);
            return BoxRef();
        }, {MV, spec::num(), spec::any()}).tag = ref;
    }
    I.addNative("erase_at", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        auto& items = vec(a[0]);
        const int64_t i = I.numOf(*a[1]).asInt64();
        // The index must name an existing element: with three elements, 2 is the last that passes
        // and 3 throws.
        if (i < 0 || static_cast<uint64_t>(i) >= items.size())
            I.throwRuntime("Cannot erase past end of range");
        items.erase(items.begin() + i);
        return BoxRef();
    }, {MV, spec::num()});
}

// ---- Map ----------------------------------------------------------------------------------

void addMap(Interp& I)
{
    const ParamSpec M = spec::exact(T().map);
    // MM marks the functions that change the map. The exception is [], which takes spec::noTemp
    // although it can add an entry.
    const ParamSpec MM = spec::mut(T().map);
    const ParamSpec S = spec::exact(T().str);
    I.addNative("Map", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
        return makeBox(MapData{}, kTemp);
    }, {});
    I.addNative("Map", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBox(MapData(mapData(a[0])), kTemp);
    }, {M});
    I.addNative("[]", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        BoxRef& slot = mapData(a[0]).slot(str(a[1]));
        // A missing key is added on access, even when the script only meant to read; at and count
        // leave the map alone. The slot must get a box before it is returned, so that a later
        // assignment has something to write into. The map has grown, hence the recharge of its
        // size.
        if (!slot) {
            slot = makeUndef();
            I.recharge(a[0]);
        }
        return slot;
    }, {spec::noTemp(T().map), S});
    I.addNative("at", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        auto& m = mapOf(a[0]);
        auto it = m.find(str(a[1]));
        // Unlike [], a missing key is an error here and the map stays as it is.
        if (it == m.end())
            I.throwOutOfRange("map::at");
        return it->second;
    }, {M, S});
    I.addNative("count", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return sizeBox(mapOf(a[0]).count(str(a[1])));
    }, {M, S});
    I.addNative("erase", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        // Gives the number of entries removed, so a missing key is no error.
        return sizeBox(mapData(a[0]).erase(str(a[1])));
    }, {MM, S});
    I.addNative("insert", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        // The loop walks a copy, so it does not depend on the target, even when both arguments are
        // the same map. The copy holds the same element boxes, so the two maps share their values
        // afterwards.
        const std::map<std::string, BoxRef> other = mapOf(a[1]);
        for (const auto& kv : other)
            mapData(a[0]).add(kv.first, kv.second);
        return BoxRef();
    }, {MM, M});
    I.addNative("insert_ref", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        const MapPairData& p = std::get<MapPairData>(a[1]->v);
        // A Map_Pair may have no second box; an undefined one is stored in its place, so that this
        // function puts no null box into the map.
        mapData(a[0]).add(p.key, p.second ? p.second : makeUndef());
        return BoxRef();
    }, {MM, spec::exact(T().mapPair)});
    I.addNative("=", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        // As with vectors, the copy is complete before the target changes, so m = m is harmless,
        // and the element boxes are shared.
        MapData copy = mapData(a[1]);
        mapData(a[0]) = std::move(copy);
        return a[0];
    }, {MM, M});
    I.addNative("==", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        Interp::NestGuard nest(I);
        // Copies, because eq on the elements can run script code that changes either map during
        // the walk.
        const std::map<std::string, BoxRef> x = mapOf(a[0]), y = mapOf(a[1]);
        if (x.size() != y.size())
            return makeBool(false);
        // std::map iterates in key order, so equal maps line up entry by entry, and the size test
        // above keeps j from passing its end. Keys are compared first: {"a": 1} and {"b": 1}
        // differ without a call of eq.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !I.eq(i->second, j->second))
                return makeBool(false);
        return makeBool(true);
    }, {M, M});
}

// ---- Pair and Map_Pair --------------------------------------------------------------------

BoxRef keep(const BoxRef& b)
{
    // Works on the box that was passed in, despite the const reference, and returns that same box.
    // Other flags stay, so a constant member remains constant.
    b->flags &= uint8_t(~kTemp);
    return b;
}

void addPairs(Interp& I)
{
    const ParamSpec P = spec::exact(T().pair);
    const ParamSpec MP = spec::exact(T().mapPair);
    I.addNative("Pair", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
        return makeBox(PairData{makeUndef(), makeUndef()}, kTemp);
    }, {});
    // The members are the boxes given: members built from literals stay
    // constants, as the language has it.
    I.addNative("Pair", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBox(PairData{keep(a[0]), keep(a[1])}, kTemp);
    }, {spec::any(), spec::any()});
    I.addNative("Pair", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        // The new pair shares both member boxes with the old one.
        return makeBox(PairData{pair(a[0]).first, pair(a[0]).second}, kTemp);
    }, {P});
    I.addNative("first", [](Interp&, const CallArgs& a, const Func&) -> BoxRef { return pair(a[0]).first; }, {P});
    I.addNative("second", [](Interp&, const CallArgs& a, const Func&) -> BoxRef { return pair(a[0]).second; }, {P});
    I.addNative("Map_Pair", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBox(MapPairData{str(a[0]), keep(a[1])}, kTemp);
    }, {spec::exact(T().str), spec::any()});
    I.addNative("first", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        // The key comes back as a new string, so a script cannot rename the entry through it.
        return makeStr(std::get<MapPairData>(a[0]->v).key);
    }, {MP});
    I.addNative("second", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        const BoxRef& s = std::get<MapPairData>(a[0]->v).second;
        // Stands in for a missing second box, as in insert_ref; the new undefined box is not
        // stored in the pair.
        return s ? s : makeUndef();
    }, {MP});
}

// ---- ranges --------------------------------------------------------------------------------

void addRanges(Interp& I)
{
    for (const TypeDesc* t : {&T().vec, &T().map, &T().str})
        I.addNative("range", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
            return makeRange(a[0]);
        }, {spec::exact(*t)});
    const TypeDesc* ranges[] = {&T().vecRange, &T().mapRange, &T().strRange,
                                &T().cvecRange, &T().cmapRange, &T().cstrRange};
    for (const TypeDesc* t : ranges) {
        const ParamSpec R = spec::exact(*t);
        ParamSpec MR = R;
        // For pop_front and pop_back, which move the ends of the range in place. The other
        // functions read the range or work on a copy and take R.
        MR.mutableRef = true;
        I.addNative("range", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
            // A copy with its own ends: popping from it leaves the original range where it was.
            return makeBox(std::make_unique<RangeData>(rangeOf(a[0])), kTemp);
        }, {R});
        // The type's own name serves as its copy constructor in scripts, with the same effect as
        // range().
        I.addNative(t->name, [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
            return makeBox(std::make_unique<RangeData>(rangeOf(a[0])), kTemp);
        }, {R});
        I.addNative("empty", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
            return makeBool(rangeEmpty(I, rangeOf(a[0])));
        }, {R});
        I.addNative("front", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
            return rangeFront(I, rangeOf(a[0]));
        }, {R});
        I.addNative("back", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
            return rangeBack(I, rangeOf(a[0]));
        }, {R});
        I.addNative("pop_front", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
            rangePopFront(I, rangeOf(a[0]));
            return BoxRef();
        }, {MR});
        I.addNative("pop_back", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
            rangePopBack(I, rangeOf(a[0]));
            return BoxRef();
        }, {MR});
        I.addNative("retro", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
            auto r = std::make_unique<RangeData>(rangeOf(a[0]));
            // The direction is flipped on the copy, so the argument keeps its own, and retro
            // applied twice gives the first direction again.
            r->reversed = !r->reversed;
            return makeBox(std::move(r), kTemp);
        }, {R});
        I.addNative("to_string", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
            return makeStr(containerText(I, a[0]));
        }, {R});
    }
}

void addPrinting(Interp& I)
{
    // Pairs are printed by the same containerText as vectors and maps. The range types register
    // their to_string in addRanges.
    for (const TypeDesc* t : {&T().vec, &T().map, &T().pair, &T().mapPair})
        I.addNative("to_string", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
            return makeStr(containerText(I, a[0]));
        }, {spec::exact(*t)});
}

} // namespace

// Several names, such as [], ==, push_back, insert_at and empty, are registered by more than one
// of these calls. The overloads add up and are told apart by their ParamSpecs, so a new function
// must not accept the argument types of an existing one of the same name.
void addContainerLibrary(Interp& I)
{
    addStrings(I);
    addGeneric(I);
    addVector(I);
    addMap(I);
    addPairs(I);
    addRanges(I);
    addPrinting(I);
}

} // namespace script
