/*
 * Carries the lifetime and memory accounting of the interpreter's values. makeBox and makeFunc
 * allocate a node, link it into the thread's current Heap and charge its footprint. When a Ref
 * drops the last reference, releaseNode unlinks and deletes the node in a loop. Cycles never reach
 * a count of zero that way, so Heap::collect finds them through visit and breaks them with
 * clearContents. Each node's charged field must match its share of the heap's total, so code that
 * grows a node has to call recharge afterwards.
 */
#include "script/Box.h"

#include "script/Ast.h"
#include "script/Errors.h"

#include <algorithm>
#include <new>

namespace script {

namespace {

// Null until a Scope or exchange sets it. Nodes made while it is null get no heap, so they are
// neither charged nor seen by the collector.
thread_local Heap* tHeap = nullptr;

// Nodes whose last reference went while another node was being freed.
struct FreeList {
    // These have a count of zero but are still linked and charged until destroyNode gets to them.
    std::vector<GcNode*> pending;
    bool freeing = false;
};
thread_local FreeList tFree;

void destroyNode(GcNode* n)
{
    // Unlinking comes first because it reads the node's neighbours and charged bytes. The delete
    // then runs the Ref members' destructors, which re-enter releaseNode and queue the children.
    if (n->heap)
        n->heap->unlink(n);
    delete n;
}

// Rough bytes of one map entry (node, key, value reference).
constexpr size_t kMapEntry = 64;

#if defined(__SANITIZE_ADDRESS__)
#define QX_SCRIPT_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_SCRIPT_POOL 0
#endif
#endif
#ifndef QX_SCRIPT_POOL
#define QX_SCRIPT_POOL 1
#endif

// Boxes come and go at almost every evaluation step; a free list per thread
// and size spares the allocator most of that work. Sanitizer builds allocate
// every node afresh, so that a stale pointer is still caught.
template <size_t Size>
class NodePool {
public:
    static void* take()
    {
#if QX_SCRIPT_POOL
        List& l = list();
        std::vector<void*>& spare = l.spare;
        // The block freed last is handed out first. It is raw memory; the constructor runs on it
        // afterwards.
        if (l.alive && !spare.empty()) {
            void* p = spare.back();
            spare.pop_back();
            return p;
        }
#endif
        return ::operator new(Size);
    }
    static void give(void* p)
    {
#if QX_SCRIPT_POOL
        List& l = list();
        std::vector<void*>& spare = l.spare;
        // Kept up to a bound, so that a burst of garbage goes back to the
        // system; after the thread's list went (a value freed late at exit)
        // straight back.
        if (l.alive && spare.size() < 65536) {
            // Growing the list can itself run out of memory. An operator delete must not throw, so
            // the block then goes to the system instead.
            try {
                spare.push_back(p);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
#endif
        ::operator delete(p);
    }

private:
    struct List {
        std::vector<void*> spare;
        bool alive = true;
        ~List()
        {
            alive = false;
            for (void* p : spare)
                ::operator delete(p);
        }
    };
    static List& list()
    {
        // One list per thread and per Size. A block freed on another thread than the one that took
        // it simply joins the freeing thread's list.
        static thread_local List l;
        return l;
    }
};

} // namespace

void* Box::operator new(size_t size)
{
    return size == sizeof(Box) ? NodePool<sizeof(Box)>::take() : ::operator new(size);
}

void Box::operator delete(void* p, size_t size)
{
    // Same size test as in operator new, so a pool's list holds only blocks of its own Size.
    if (size == sizeof(Box))
        NodePool<sizeof(Box)>::give(p);
    else
        ::operator delete(p);
}

void* Func::operator new(size_t size)
{
    return size == sizeof(Func) ? NodePool<sizeof(Func)>::take() : ::operator new(size);
}

void Func::operator delete(void* p, size_t size)
{
    if (size == sizeof(Func))
        NodePool<sizeof(Func)>::give(p);
    else
        ::operator delete(p);
}

GcNode::~GcNode() = default;

void releaseNode(GcNode* n)
{
    // With A holding B holding C, destroying A queues B, the loop destroys B, which queues C, and
    // so on. The stack stays flat however deep the nesting is.
    FreeList& fl = tFree;
    if (fl.freeing) {
        fl.pending.push_back(n);
        return;
    }
    fl.freeing = true;
    destroyNode(n);
    while (!fl.pending.empty()) {
        GcNode* next = fl.pending.back();
        fl.pending.pop_back();
        destroyNode(next);
    }
    fl.freeing = false;
}

// ---- Box ---------------------------------------------------------------------

void Box::visit(void (*fn)(GcNode*, void*), void* ctx) const
{
    auto one = [&](const BoxRef& b) {
        if (b)
            fn(b.get(), ctx);
    };
    // A node must be reported once per counted reference, not once per node: a Vector holding the
    // same box twice reports it twice, because collect subtracts one for each report. A new
    // payload kind that holds a Ref needs a case here, or its children would look externally held
    // and their cycles would never be freed.
    switch (kind()) {
    case K::CharRef:
        one(std::get<CharRefData>(v).str);
        break;
    case K::Vec:
        for (const BoxRef& b : std::get<VecData>(v).items)
            one(b);
        break;
    case K::Map:
        for (const auto& kv : std::get<MapData>(v).items)
            one(kv.second);
        break;
    case K::Pair:
        one(std::get<PairData>(v).first);
        one(std::get<PairData>(v).second);
        break;
    case K::MapPair:
        one(std::get<MapPairData>(v).second);
        break;
    case K::Func:
        if (const FuncRef& f = std::get<FuncRef>(v))
            fn(f.get(), ctx);
        break;
    case K::Obj:
        for (const auto& kv : std::get<std::unique_ptr<ObjData>>(v)->attrs.items)
            one(kv.second);
        break;
    case K::Range:
        one(std::get<std::unique_ptr<RangeData>>(v)->target);
        break;
    default:
        break;
    }
}

void Box::clearContents()
{
    // Moving the payload out first keeps the box consistent while the
    // references it held go.
    Payload old = std::move(v);
    // A moved-from variant keeps its old kind, so the box is set to Undef explicitly. The old
    // references go when the function returns. The charge is not changed here.
    v = std::monostate{};
}

size_t Box::footprint() const
{
    size_t n = sizeof(Box);
    switch (kind()) {
    case K::Str:
        n += std::get<std::string>(v).capacity();
        break;
    case K::Vec:
        // Only the slots are counted; the element boxes charge themselves.
        n += std::get<VecData>(v).items.capacity() * sizeof(BoxRef);
        break;
    case K::Map:
        // Takes constant time, as keyBytes is kept up to date by MapData. Three entries with 10
        // bytes of names add 3 * 64 + 10 = 202 bytes.
        n += std::get<MapData>(v).items.size() * kMapEntry + std::get<MapData>(v).keyBytes;
        break;
    case K::MapPair:
        n += std::get<MapPairData>(v).key.capacity();
        break;
    case K::Obj: {
        const ObjData& o = *std::get<std::unique_ptr<ObjData>>(v);
        n += sizeof(ObjData) + o.cls.capacity() + o.attrs.items.size() * kMapEntry + o.attrs.keyBytes;
        break;
    }
    case K::Range:
        n += sizeof(RangeData);
        break;
    case K::Err: {
        const ErrInfo* e = std::get<ErrData>(v).info.get();
        // The info is shared, so each box that refers to it counts its full size.
        if (e)
            n += sizeof(ErrInfo) + e->what.size() + e->reason.size() + e->report.size();
        break;
    }
    default:
        break;
    }
    return n;
}

BoxRef makeBox(Payload v, uint8_t flags)
{
    Box* b = new Box;
    b->v = std::move(v);
    b->flags = flags;
    // The reference is taken before recharge: if that throws LimitError, r releases the box, which
    // unlinks it and takes its charge back.
    BoxRef r(b);
    if (Heap* h = tHeap) {
        h->link(b);
        h->recharge(b);
    }
    return r;
}

BoxRef makeVec(std::vector<BoxRef> items)
{
    // Not kConst, unlike the default for numbers and strings, so the new Vector can be changed.
    return makeBox(VecData{std::move(items)}, kTemp);
}

BoxRef makeFuncBox(FuncRef f, uint8_t flags) { return makeBox(std::move(f), flags); }

// ---- Func --------------------------------------------------------------------

void Func::visit(void (*fn)(GcNode*, void*), void* ctx) const
{
    // The Program is held by a shared_ptr and is no graph node, so it is not reported.
    for (const auto& c : captures)
        if (c.second)
            fn(c.second.get(), ctx);
    for (const FuncRef& f : set)
        if (f)
            fn(f.get(), ctx);
    if (target)
        fn(target.get(), ctx);
    for (const BoxRef& b : bound)
        if (b)
            fn(b.get(), ctx);
}

void Func::clearContents()
{
    // The locals keep everything alive until the return, when this object is already empty.
    // Nothing released then can find it half cleared.
    auto caps = std::move(captures);
    auto s = std::move(set);
    auto t = std::move(target);
    auto b = std::move(bound);
    auto p = std::move(prog);
    captures.clear();
    set.clear();
    bound.clear();
    // Both point into nodes owned by the Program, which may go away with p.
    body = nullptr;
    guard = nullptr;
}

size_t Func::footprint() const
{
    return sizeof(Func) + params.capacity() * sizeof(ParamSpec) + paramNames.capacity() * sizeof(Sym) +
           captures.capacity() * sizeof(captures[0]) + set.capacity() * sizeof(FuncRef) +
           bound.capacity() * sizeof(BoxRef) + annotation.capacity() + name.capacity() + cls.capacity();
}

FuncRef makeFunc()
{
    Func* f = new Func;
    FuncRef r(f);
    // Charges an empty Func. Captures, parameters and names filled in later count only after
    // another recharge.
    if (Heap* h = tHeap) {
        h->link(f);
        h->recharge(f);
    }
    return r;
}

// ---- types -------------------------------------------------------------------

const BuiltinTypes& BuiltinTypes::get()
{
    // Built once, on first use, and never changed after. typeOf hands out pointers into it, so
    // they stay valid across engines.
    static const BuiltinTypes types = [] {
        BuiltinTypes t;
        auto set = [](TypeDesc& d, const char* name, K k) {
            d.name = name;
            d.kind = k;
        };
        set(t.undef, "void", K::Undef);
        set(t.boolean, "bool", K::Bool);
        set(t.str, "string", K::Str);
        set(t.vec, "Vector", K::Vec);
        set(t.map, "Map", K::Map);
        set(t.pair, "Pair", K::Pair);
        set(t.mapPair, "Map_Pair", K::MapPair);
        set(t.func, "Function", K::Func);
        set(t.obj, "Dynamic_Object", K::Obj);
        set(t.vecRange, "Vector_Range", K::Range);
        set(t.mapRange, "Map_Range", K::Range);
        set(t.strRange, "string_Range", K::Range);
        set(t.cvecRange, "Const_Vector_Range", K::Range);
        set(t.cmapRange, "Const_Map_Range", K::Range);
        set(t.cstrRange, "Const_string_Range", K::Range);
        set(t.evalError, "eval_error", K::Err);
        set(t.runtimeError, "runtime_error", K::Err);
        set(t.outOfRange, "out_of_range", K::Err);
        set(t.exception, "exception", K::Err);
        set(t.logicError, "logic_error", K::Err);
        set(t.arithmeticError, "arithmetic_error", K::Err);
        set(t.typeInfo, "Type_Info", K::TypeInfo);
        set(t.object, "Object", K::Undef);
        // Shares kind Undef with void; this flag is what tells the two apart.
        t.object.anyValue = true;
        set(t.number, "Number", K::Num);
        t.number.anyNumber = true;
        set(t.placeholder, "Placeholder_Object", K::Placeholder);
        for (int i = 0; i < kNumTypes; ++i) {
            t.nums[i].name = numTypeName(NT(i));
            t.nums[i].kind = K::Num;
            // The index equals the NT value, which typeOf relies on when it looks up a number's
            // type.
            t.nums[i].nt = NT(i);
        }
        return t;
    }();
    return types;
}

const TypeDesc* typeOf(const Box& b)
{
    const BuiltinTypes& T = BuiltinTypes::get();
    switch (b.kind()) {
    case K::Undef: return &T.undef;
    case K::Bool: return &T.boolean;
    case K::Num: return &T.nums[int(std::get<Num>(b.v).t)];
    case K::Str: return &T.str;
    // Reads as a char, in line with isNum, though the payload is a reference into a string.
    case K::CharRef: return &T.nums[int(NT::Char)];
    case K::Vec: return &T.vec;
    case K::Map: return &T.map;
    case K::Pair: return &T.pair;
    case K::MapPair: return &T.mapPair;
    case K::Func: return &T.func;
    case K::Obj: return &T.obj;
    case K::Range: {
        const RangeData& r = *std::get<std::unique_ptr<RangeData>>(b.v);
        switch (r.of) {
        case RangeData::Of::Vector: return r.isConst ? &T.cvecRange : &T.vecRange;
        case RangeData::Of::Map: return r.isConst ? &T.cmapRange : &T.mapRange;
        case RangeData::Of::String: return r.isConst ? &T.cstrRange : &T.strRange;
        }
        return &T.vecRange;
    }
    case K::Err: {
        const auto& info = std::get<ErrData>(b.v).info;
        // An error without details or without a type counts as a plain exception.
        return info && info->type ? info->type : &T.exception;
    }
    case K::Host: return std::get<HostData>(b.v).type;
    case K::TypeInfo: return &T.typeInfo;
    case K::Placeholder: return &T.placeholder;
    }
    // Reached when no case matches, such as a variant left valueless by an assignment that threw.
    return &T.undef;
}

// ---- Heap ----------------------------------------------------------------------

Heap::Heap(size_t limitBytes) : limit_(limitBytes) {}

Heap::~Heap()
{
    // Nodes still held from outside (host values) outlive the heap: detach them.
    for (GcNode* n = head_; n;) {
        GcNode* next = n->next;
        // With a null heap, destroyNode later skips unlink, which would otherwise touch the
        // destroyed Heap.
        n->heap = nullptr;
        n->prev = n->next = nullptr;
        n = next;
    }
    head_ = nullptr;
}

void Heap::link(GcNode* n)
{
    // Expects a node that is in no list. Its bytes are not added here; recharge does that.
    n->heap = this;
    n->prev = nullptr;
    n->next = head_;
    if (head_)
        head_->prev = n;
    head_ = n;
    ++count_;
}

void Heap::unlink(GcNode* n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        head_ = n->next;
    if (n->next)
        n->next->prev = n->prev;
    n->prev = n->next = nullptr;
    // Clamped, so the unsigned total stops at zero instead of wrapping round.
    used_ -= std::min(used_, n->charged);
    n->charged = 0;
    n->heap = nullptr;
    --count_;
}

void Heap::recharge(GcNode* n)
{
    const size_t now = n->footprint();
    if (now == n->charged)
        return;
    // With 1000 bytes used and a node going from 100 to 160, the total becomes 1060. Both totals
    // are updated before the limit test, so they still agree when it throws and a later unlink
    // subtracts the right amount.
    used_ = used_ - std::min(used_, n->charged) + now;
    n->charged = now;
    if (limit_ && used_ > limit_ && now > 0)
        throw LimitError("Memory limit reached: the script holds more than " + std::to_string(limit_) + " bytes");
}

void Heap::chargeExtra(ptrdiff_t bytes)
{
    // No limit test here: bytes added this way are noticed by a later reserve, or by a recharge
    // that changes a node's size.
    if (bytes < 0)
        used_ -= std::min(used_, static_cast<size_t>(-bytes));
    else
        used_ += static_cast<size_t>(bytes);
}

void Heap::reserve(size_t bytes) const
{
    // Only a check; nothing is set aside. Subtracting avoids the overflow of used_ + bytes, and
    // the first test keeps limit_ - bytes from wrapping. With a limit of 1000 and 900 used, 100
    // more pass and 200 throw. A limit of 0 means none.
    if (limit_ && (bytes > limit_ || used_ > limit_ - bytes))
        throw LimitError("Memory limit reached: the script holds more than " + std::to_string(limit_) + " bytes");
}

void Heap::collect()
{
    // Trial deletion: a node whose references all come from other nodes of
    // the graph, and that no reachable node holds, is garbage.
    std::vector<GcNode*> all;
    all.reserve(count_);
    for (GcNode* n = head_; n; n = n->next) {
        // Works on a copy, so the real counts stay intact. Two Vectors holding only each other go
        // from 1 to 0 and are garbage; if a variable also holds the first, it goes from 2 to 1,
        // becomes a root and keeps the second alive.
        n->gcRefs = n->refs;
        all.push_back(n);
    }
    auto decrement = [](GcNode* child, void* self) {
        // Nodes of another heap had no count copied above, so they are left alone.
        if (child->heap == static_cast<Heap*>(self))
            --child->gcRefs;
    };
    for (GcNode* n : all)
        n->visit(decrement, this);
    // Nodes with outside references are roots; everything they reach lives.
    std::vector<GcNode*> work;
    for (GcNode* n : all)
        if (n->gcRefs > 0) {
            // Marking on push means that a node enters the work list once, so cycles end.
            n->gcRefs = -1; // reachable
            work.push_back(n);
        }
    auto mark = [](GcNode* child, void* w) {
        if (child->gcRefs >= 0) {
            child->gcRefs = -1;
            static_cast<std::vector<GcNode*>*>(w)->push_back(child);
        }
    };
    while (!work.empty()) {
        GcNode* n = work.back();
        work.pop_back();
        n->visit(mark, &work);
    }
    // These references keep all garbage alive while it is being emptied. Without them, clearing
    // one node could delete another that the loop has yet to reach.
    std::vector<Ref<GcNode>> garbage;
    for (GcNode* n : all)
        if (n->gcRefs == 0)
            garbage.emplace_back(n);
    for (auto& g : garbage)
        g->clearContents();
    // The nodes no longer refer to each other, so dropping these references deletes them.
    garbage.clear();
}

void Heap::maybeCollect()
{
    if (count_ < collectAt_)
        return;
    collect();
    // With 30,000 survivors the next run waits for 100,000 nodes, with 80,000 for 160,000. The
    // floor spares small graphs frequent full walks.
    collectAt_ = std::max<size_t>(100000, count_ * 2);
}

void Heap::clearAll()
{
    // Held for the same reason as in collect. Nodes that are also held from outside stay linked,
    // but empty.
    std::vector<Ref<GcNode>> all;
    all.reserve(count_);
    for (GcNode* n = head_; n; n = n->next)
        all.emplace_back(n);
    for (auto& n : all)
        n->clearContents();
    all.clear();
}

// Scopes nest: each puts back the heap it found, so they must end in reverse order on the thread
// that made them.
Heap::Scope::Scope(Heap* h) : saved_(tHeap) { tHeap = h; }
Heap::Scope::~Scope() { tHeap = saved_; }
Heap* Heap::current() { return tHeap; }
// Nothing is restored automatically; the caller has to put the returned heap back.
Heap* Heap::exchange(Heap* h)
{
    Heap* old = tHeap;
    tHeap = h;
    return old;
}

} // namespace script
