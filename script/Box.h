// Values of the interpreter. Every variable, element, attribute, parameter and
// capture holds a Box: a reference-counted holder of one value. Assignment
// changes the value inside a box (every holder sees it); declarations,
// literals and push_back make new boxes.
//
// Boxes and function objects are the nodes of the object graph. Each node is
// linked into its engine's Heap, which counts the bytes they hold (the memory
// limit), frees unreachable cycles and, when the engine goes, empties every
// node so that nothing the scripts built survives it.
#pragma once

#include "script/Numbers.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace script {

class Heap;
struct Box;
struct Func;
struct TypeDesc;

struct GcNode {
    uint32_t refs = 0;
    Heap* heap = nullptr;
    GcNode* prev = nullptr;
    GcNode* next = nullptr;
    size_t charged = 0;   // bytes counted against the memory limit
    int64_t gcRefs = 0;   // scratch of the cycle collector

    GcNode() = default;
    GcNode(const GcNode&) = delete;
    GcNode& operator=(const GcNode&) = delete;
    virtual ~GcNode();

    // Calls fn for every node this one holds a counted reference to.
    virtual void visit(void (*fn)(GcNode*, void*), void* ctx) const = 0;
    // Drops every reference this node holds (cycle breaking).
    virtual void clearContents() = 0;
    // Bytes this node holds, for the memory limit.
    virtual size_t footprint() const = 0;
};

// Releasing the last reference never recurses: nodes freed while another is
// being freed wait in a list, so a million nested Vectors go away in a loop.
void releaseNode(GcNode* n);

template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    explicit Ref(T* p) : p_(p) { if (p_) ++p_->refs; }
    Ref(const Ref& o) : p_(o.p_) { if (p_) ++p_->refs; }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(const Ref<U>& o) : p_(o.get()) { if (p_) ++p_->refs; }
    ~Ref() { reset(); }
    Ref& operator=(const Ref& o)
    {
        if (o.p_)
            ++o.p_->refs;
        T* old = p_;
        p_ = o.p_;
        if (old && --old->refs == 0)
            releaseNode(old);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept
    {
        if (this != &o) {
            T* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            if (old && --old->refs == 0)
                releaseNode(old);
        }
        return *this;
    }
    void reset()
    {
        T* old = p_;
        p_ = nullptr;
        if (old && --old->refs == 0)
            releaseNode(old);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const Ref& o) const { return p_ == o.p_; }
    bool operator!=(const Ref& o) const { return p_ != o.p_; }

private:
    T* p_ = nullptr;
};

using BoxRef = Ref<Box>;
using FuncRef = Ref<Func>;

// ---- payloads ---------------------------------------------------------------

// s[i]: a checked reference to one character of a string box.
struct CharRefData {
    BoxRef str;
    size_t index = 0;
};
struct VecData {
    std::vector<BoxRef> items;
};
// Named slots (a Map's entries, an object's attributes). The bytes of the
// names are counted as they come and go, so the memory limit costs nothing
// per change; code that changes `items` in bulk calls recount().
struct MapData {
    std::map<std::string, BoxRef> items;
    size_t keyBytes = 0;

    MapData() = default;
    explicit MapData(std::map<std::string, BoxRef> m) : items(std::move(m)) { recount(); }

    // The slot of key, added (empty) when missing.
    BoxRef& slot(const std::string& key)
    {
        auto [it, added] = items.try_emplace(key);
        if (added)
            keyBytes += key.size();
        return it->second;
    }
    bool add(const std::string& key, BoxRef v)
    {
        const bool added = items.emplace(key, std::move(v)).second;
        if (added)
            keyBytes += key.size();
        return added;
    }
    size_t erase(const std::string& key)
    {
        const size_t n = items.erase(key);
        if (n)
            keyBytes -= std::min(keyBytes, key.size());
        return n;
    }
    void clear()
    {
        items.clear();
        keyBytes = 0;
    }
    void recount()
    {
        keyBytes = 0;
        for (const auto& kv : items)
            keyBytes += kv.first.size();
    }
};
struct PairData {
    BoxRef first, second;
};
struct MapPairData {
    std::string key;
    BoxRef second;
};
struct ObjData {
    std::string cls;
    MapData attrs;
    bool explicitAttrs = false;
};
// A view of a Vector, Map or string box. Positions are rechecked at every
// access, so a container that changes under the range is never over-read.
struct RangeData {
    enum class Of : uint8_t { Vector, Map, String };
    BoxRef target;
    Of of = Of::Vector;
    bool isConst = false;
    bool reversed = false;
    size_t front = 0, back = 0;           // Vector, String: [front, back)
    // Map: the keys still in the range are those from frontKey (when set) up
    // to backKey (when set; excluding it when backExclusive).
    std::string frontKey, backKey;
    bool hasFrontKey = false, hasBackKey = false, backExclusive = false;
};
struct ErrInfo {
    const TypeDesc* type = nullptr;
    std::string what;
    // Script errors (eval_error) also carry:
    std::string reason;
    std::string report;
    std::vector<std::string> callStack;
};
struct ErrData {
    std::shared_ptr<const ErrInfo> info;
};
// A host object: a non-owning pointer for host classes, an owned copy for
// host value types (ptr points into owner).
struct HostData {
    const TypeDesc* type = nullptr;
    void* ptr = nullptr;
    std::shared_ptr<void> owner;
};
struct TypeInfoData {
    const TypeDesc* type = nullptr;
};
struct PlaceholderData {};

enum class K : uint8_t {
    Undef, Bool, Num, Str, CharRef, Vec, Map, Pair, MapPair, Func, Obj, Range, Err, Host, TypeInfo, Placeholder,
};

using Payload = std::variant<std::monostate, bool, Num, std::string, CharRefData, VecData, MapData, PairData,
                             MapPairData, FuncRef, std::unique_ptr<ObjData>, std::unique_ptr<RangeData>, ErrData,
                             HostData, TypeInfoData, PlaceholderData>;

enum BoxFlag : uint8_t {
    kConst = 1,  // literals, constants: cannot be changed
    kTemp = 2,   // a fresh result nobody holds yet
};

struct Box final : GcNode {
    uint8_t flags = 0;
    Payload v;

    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);

    K kind() const { return K(v.index()); }
    bool isConst() const { return flags & kConst; }
    bool isTemp() const { return flags & kTemp; }
    bool isUndef() const { return kind() == K::Undef; }
    // A char reference reads as a number.
    bool isNum() const { return kind() == K::Num || kind() == K::CharRef; }

    void visit(void (*fn)(GcNode*, void*), void* ctx) const override;
    void clearContents() override;
    size_t footprint() const override;
};

// Creates a box in the current heap (see Heap::Scope).
BoxRef makeBox(Payload v, uint8_t flags = 0);
inline BoxRef makeUndef() { return makeBox(std::monostate{}); }
inline BoxRef makeBool(bool b, uint8_t flags = kConst | kTemp) { return makeBox(b, flags); }
inline BoxRef makeNum(const Num& n, uint8_t flags = kConst | kTemp) { return makeBox(n, flags); }
inline BoxRef makeStr(std::string s, uint8_t flags = kConst | kTemp) { return makeBox(std::move(s), flags); }
BoxRef makeVec(std::vector<BoxRef> items = {});
BoxRef makeFuncBox(FuncRef f, uint8_t flags = kTemp);

// ---- types -------------------------------------------------------------------

struct TypeDesc {
    std::string name;
    K kind = K::Undef;          // payload kind for built-in types
    NT nt = NT::Int;            // for numbers
    bool anyValue = false;      // "Object"
    bool anyNumber = false;     // "Number"
    // Host types.
    bool host = false;
    bool valueType = false;     // held by value (copyable), else by pointer
    const std::type_info* cpp = nullptr;
    std::shared_ptr<void> (*copy)(const void*) = nullptr;
    struct Base {
        const TypeDesc* base;
        void* (*up)(void*); // static_cast from this type to the base
    };
    std::vector<Base> bases;
};

// The built-in type descriptions, shared by every engine.
struct BuiltinTypes {
    TypeDesc undef, boolean, str, vec, map, pair, mapPair, func, obj, vecRange, mapRange, strRange, cvecRange,
        cmapRange, cstrRange, evalError, runtimeError, outOfRange, exception, logicError, arithmeticError,
        typeInfo, object, number, placeholder;
    TypeDesc nums[kNumTypes];
    static const BuiltinTypes& get();
};

const TypeDesc* typeOf(const Box& b);

// ---- function objects --------------------------------------------------------

class Interp;
struct Node;
struct Program;
using Sym = const std::string*;

// What one parameter accepts.
struct ParamSpec {
    enum class Kind : uint8_t {
        Any,       // untyped / Object
        Exact,     // exactly this type (host types: also derived classes)
        ClassName, // a script object of this class
        Number,    // any arithmetic value
        Container, // Vector, Map, string or a range
        Callable,  // a function value
        Never,     // an unknown type name
    };
    Kind kind = Kind::Any;
    const TypeDesc* type = nullptr;
    std::string cls;
    bool mutableRef = false;   // natives that change the argument refuse constants
    bool nonNull = false;      // host references refuse null pointers
    bool noTemp = false;       // refuses temporaries (Map literal indexing)
};

struct CallArgs {
    BoxRef* v;
    size_t n;
    BoxRef& operator[](size_t i) const { return v[i]; }
    size_t size() const { return n; }
};

using NativeFn = BoxRef (*)(Interp&, const CallArgs&, const Func&);

struct Func final : GcNode {
    enum class Kind : uint8_t { Native, Script, Overloads, Bound };
    Kind kind = Kind::Native;
    std::string name;                 // for messages
    int arity = 0;                    // -1: any number of arguments
    std::vector<ParamSpec> params;

    // Native functions: a plain function or, for host bindings, a closure.
    NativeFn native = nullptr;
    std::shared_ptr<void> hostCall;   // owned by the binding that made it
    bool prelude = false;             // a built-in the language writes in script
    int tag = 0;                      // natives sharing one implementation

    // Script functions and lambdas.
    std::shared_ptr<const Program> prog;
    const Node* body = nullptr;
    const Node* guard = nullptr;
    std::vector<Sym> paramNames;
    std::vector<std::pair<Sym, BoxRef>> captures;
    std::string annotation;
    std::string cls;                  // methods and constructors
    bool lambda = false;
    bool ctor = false;

    // Overload sets (a function name used as a value).
    std::vector<FuncRef> set;

    // bind(): target with fixed arguments; null entries are the free slots.
    FuncRef target;
    std::vector<BoxRef> bound;

    bool hasGuard() const { return guard != nullptr; }
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);
    void visit(void (*fn)(GcNode*, void*), void* ctx) const override;
    void clearContents() override;
    size_t footprint() const override;
};

FuncRef makeFunc();

// ---- the heap ------------------------------------------------------------------

class LimitError;

class Heap {
public:
    explicit Heap(size_t limitBytes);
    ~Heap();
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    void link(GcNode* n);
    void unlink(GcNode* n);
    // Brings a node's counted bytes up to date; throws LimitError past the limit.
    void recharge(GcNode* n);
    // Counts bytes held outside nodes (parsed programs); negative releases.
    void chargeExtra(ptrdiff_t bytes);
    // Throws LimitError when `bytes` more would pass the limit.
    void reserve(size_t bytes) const;
    size_t used() const { return used_; }
    size_t limit() const { return limit_; }

    // Frees the nodes no one outside the graph holds (cycles).
    void collect();
    // Collects when the graph has doubled since the last collection.
    void maybeCollect();
    // Empties every node; used when the engine goes.
    void clearAll();

    // Makes this heap the one new nodes join, for the current thread.
    class Scope {
    public:
        explicit Scope(Heap* h);
        ~Scope();
    private:
        Heap* saved_;
    };
    static Heap* current();
    static Heap* exchange(Heap* h); // sets the current heap, returns the old one

private:
    GcNode* head_ = nullptr; // first node
    size_t count_ = 0;
    size_t used_ = 0;
    size_t limit_;
    size_t collectAt_ = 100000;
};

// Short forms for the library's type checks and string reads.
inline const BuiltinTypes& T() { return BuiltinTypes::get(); }
inline std::string& str(const BoxRef& b) { return std::get<std::string>(b->v); }

} // namespace script
