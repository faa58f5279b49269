// The script engine: the ChaiScript 5.8 language and its standard library.
//
// One Engine holds the script's globals and functions for its whole life;
// every eval and every callable obtained from it runs in that state. The
// engine is single-threaded: use it, and the values and callables it gives,
// on one thread. A native registered with addFunction may call back into the
// engine (eval, callables) from inside a call.
//
// Every failure that leaves the engine is a script::Error (derived from
// std::exception): syntax and evaluation errors, values thrown and not caught,
// exceptions of natives, resource limits and failed allocations.
#pragma once

#include "script/Limits.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace script {

class Interp;
struct Box;

class Error : public std::exception {
public:
    enum class Kind { Parse, Eval, Thrown, Limit };

    Error(Kind kind, std::string reason, std::string fileName, int line, int column, std::string report);

    Kind kind() const { return kind_; }
    // The bare reason, e.g. "Can not find object: foo".
    const std::string& reason() const { return reason_; }
    const std::string& fileName() const { return file_; }
    int line() const { return line_; }
    int column() const { return column_; }
    // The first line of the report, with file, line and column.
    const char* what() const noexcept override { return first_.c_str(); }
    // The whole report: first line, details, call stack.
    const std::string& report() const { return report_; }

private:
    Kind kind_;
    std::string reason_, file_;
    int line_, column_;
    std::string report_, first_;
};

namespace detail {
struct Access;
}

// A script value held by the host. It keeps the value alive; when the engine
// goes, values still held become undefined.
class Value {
public:
    Value() = default;
    Value(const Value& o);
    Value(Value&& o) noexcept : box_(o.box_) { o.box_ = nullptr; }
    Value& operator=(Value o) noexcept
    {
        std::swap(box_, o.box_);
        return *this;
    }
    ~Value();

    bool isUndefined() const;
    bool isBool() const;
    bool isNumber() const;
    bool isString() const;
    bool isFunction() const;
    // Null host pointers (is_var_null in scripts).
    bool isNull() const;
    std::string typeName() const;

    // Throw Error when the value is of another kind.
    bool asBool() const;
    long long asInt() const;      // numbers, converted like static_cast
    double asDouble() const;
    std::string asString() const; // strings only

private:
    friend struct detail::Access;
    Box* box_ = nullptr;
};

namespace detail {

// Arithmetic types, in the interpreter's order.
enum class Arith : uint8_t {
    Char, SChar, UChar, Short, UShort, Int, UInt, Long, ULong, LLong, ULLong, WChar, Char16, Char32, Float,
    Double, LDouble,
};

template <class T>
constexpr Arith arithOf()
{
    if constexpr (std::is_same_v<T, char>) return Arith::Char;
    else if constexpr (std::is_same_v<T, signed char>) return Arith::SChar;
    else if constexpr (std::is_same_v<T, unsigned char>) return Arith::UChar;
    else if constexpr (std::is_same_v<T, short>) return Arith::Short;
    else if constexpr (std::is_same_v<T, unsigned short>) return Arith::UShort;
    else if constexpr (std::is_same_v<T, int>) return Arith::Int;
    else if constexpr (std::is_same_v<T, unsigned int>) return Arith::UInt;
    else if constexpr (std::is_same_v<T, long>) return Arith::Long;
    else if constexpr (std::is_same_v<T, unsigned long>) return Arith::ULong;
    else if constexpr (std::is_same_v<T, long long>) return Arith::LLong;
    else if constexpr (std::is_same_v<T, unsigned long long>) return Arith::ULLong;
    else if constexpr (std::is_same_v<T, wchar_t>) return Arith::WChar;
    else if constexpr (std::is_same_v<T, char16_t>) return Arith::Char16;
    else if constexpr (std::is_same_v<T, char32_t>) return Arith::Char32;
    else if constexpr (std::is_same_v<T, float>) return Arith::Float;
    else if constexpr (std::is_same_v<T, double>) return Arith::Double;
    else {
        static_assert(std::is_same_v<T, long double>, "unsupported arithmetic type");
        return Arith::LDouble;
    }
}

struct ParamInfo {
    enum class Kind : uint8_t { Any, Bool, Arith, String, MutString, HostPtr, HostRef, HostValue };
    Kind kind = Kind::Any;
    Arith arith = Arith::Int;
    const std::type_info* type = nullptr;
};

using CopyFn = std::shared_ptr<void> (*)(const void*);

template <class T>
std::shared_ptr<void> copyHost(const void* p)
{
    return std::make_shared<T>(*static_cast<const T*>(p));
}

template <class T>
constexpr CopyFn copyFnOf()
{
    if constexpr (std::is_copy_constructible_v<T> && !std::is_abstract_v<T>)
        return &copyHost<T>;
    else
        return nullptr;
}

// Operations of the interpreter that the templates below need.
void noteHostType(Interp& I, const std::type_info& t, CopyFn copy);
Value makeBool(Interp& I, bool b);
Value makeInteger(Interp& I, Arith a, uint64_t bits);
Value makeFloating(Interp& I, Arith a, long double v);
Value makeString(Interp& I, std::string s);
Value makeHostPointer(Interp& I, const std::type_info& t, void* p);
Value makeHostValue(Interp& I, const std::type_info& t, std::shared_ptr<void> owner, void* p);
bool getBool(const Value& v);
uint64_t getIntegerBits(const Value& v, Arith a);
long double getFloating(const Value& v, Arith a);
std::string& getString(const Value& v);
void* getHostPointer(Interp& I, const Value& v, const std::type_info& t);
[[noreturn]] void conversionError(const Value& v, const char* wanted);

struct HostCallBase {
    virtual ~HostCallBase() = default;
    virtual Value call(Interp& I, Value* args) = 0;
};
void addHostFunction(Interp& I, const std::string& name, std::vector<ParamInfo> params,
                     std::shared_ptr<HostCallBase> call);
void addHostType(Interp& I, const std::string& name, const std::type_info& t, CopyFn copy);
void addHostBase(Interp& I, const std::type_info& derived, const std::type_info& base, void* (*up)(void*));

template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class P>
ParamInfo paramInfo(Interp& I)
{
    using D = Bare<P>;
    ParamInfo p;
    if constexpr (std::is_same_v<D, Value>) {
        p.kind = ParamInfo::Kind::Any;
    } else if constexpr (std::is_same_v<D, bool>) {
        p.kind = ParamInfo::Kind::Bool;
    } else if constexpr (std::is_arithmetic_v<D>) {
        p.kind = ParamInfo::Kind::Arith;
        p.arith = arithOf<D>();
    } else if constexpr (std::is_same_v<D, std::string>) {
        p.kind = std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>
                     ? ParamInfo::Kind::MutString
                     : ParamInfo::Kind::String;
    } else if constexpr (std::is_pointer_v<D>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<D>>;
        p.kind = ParamInfo::Kind::HostPtr;
        p.type = &typeid(Pointee);
        noteHostType(I, typeid(Pointee), copyFnOf<Pointee>());
    } else if constexpr (std::is_reference_v<P>) {
        p.kind = ParamInfo::Kind::HostRef;
        p.type = &typeid(D);
        noteHostType(I, typeid(D), copyFnOf<D>());
    } else {
        p.kind = ParamInfo::Kind::HostValue;
        p.type = &typeid(D);
        noteHostType(I, typeid(D), copyFnOf<D>());
    }
    return p;
}

template <class P>
decltype(auto) getArg(Interp& I, Value& v)
{
    using D = Bare<P>;
    if constexpr (std::is_same_v<D, Value>) {
        return static_cast<Value&>(v);
    } else if constexpr (std::is_same_v<D, bool>) {
        return getBool(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(getFloating(v, arithOf<D>()));
    } else if constexpr (std::is_arithmetic_v<D>) {
        return static_cast<D>(getIntegerBits(v, arithOf<D>()));
    } else if constexpr (std::is_same_v<D, std::string>) {
        return static_cast<std::string&>(getString(v));
    } else if constexpr (std::is_pointer_v<D>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<D>>;
        return static_cast<D>(getHostPointer(I, v, typeid(Pointee)));
    } else {
        return static_cast<D&>(*static_cast<D*>(getHostPointer(I, v, typeid(D))));
    }
}

template <class R>
Value toValue(Interp& I, R&& r)
{
    using D = Bare<R>;
    if constexpr (std::is_same_v<D, Value>) {
        return r;
    } else if constexpr (std::is_same_v<D, bool>) {
        return makeBool(I, r);
    } else if constexpr (std::is_floating_point_v<D>) {
        return makeFloating(I, arithOf<D>(), r);
    } else if constexpr (std::is_arithmetic_v<D>) {
        return makeInteger(I, arithOf<D>(), static_cast<uint64_t>(r));
    } else if constexpr (std::is_same_v<D, std::string>) {
        return makeString(I, std::string(std::forward<R>(r))); // a returned string moves in
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        return makeString(I, r ? std::string(r) : std::string());
    } else if constexpr (std::is_pointer_v<D>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<D>>;
        noteHostType(I, typeid(Pointee), copyFnOf<Pointee>());
        return makeHostPointer(I, typeid(Pointee), const_cast<Pointee*>(r));
    } else if constexpr (std::is_lvalue_reference_v<R>) {
        noteHostType(I, typeid(D), copyFnOf<D>());
        return makeHostPointer(I, typeid(D), const_cast<D*>(&r));
    } else {
        static_assert(std::is_copy_constructible_v<D> || std::is_move_constructible_v<D>,
                      "host values returned by value must be copyable or movable");
        noteHostType(I, typeid(D), copyFnOf<D>());
        auto owner = std::make_shared<D>(std::forward<R>(r));
        void* p = owner.get();
        return makeHostValue(I, typeid(D), std::move(owner), p);
    }
}

template <class R>
R fromValue(Interp& I, Value& v)
{
    using D = Bare<R>;
    if constexpr (std::is_void_v<R>) {
        (void)I;
        (void)v;
    } else if constexpr (std::is_same_v<D, Value>) {
        return v;
    } else if constexpr (std::is_same_v<D, bool>) {
        if (!v.isBool())
            conversionError(v, "bool");
        return getBool(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        if (!v.isNumber())
            conversionError(v, "a number");
        return static_cast<D>(getFloating(v, arithOf<D>()));
    } else if constexpr (std::is_arithmetic_v<D>) {
        if (!v.isNumber())
            conversionError(v, "a number");
        return static_cast<D>(getIntegerBits(v, arithOf<D>()));
    } else if constexpr (std::is_same_v<D, std::string>) {
        if (!v.isString())
            conversionError(v, "string");
        return getString(v);
    } else if constexpr (std::is_pointer_v<D>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<D>>;
        return static_cast<D>(getHostPointer(I, v, typeid(Pointee)));
    } else {
        static_assert(!std::is_reference_v<R>, "callables cannot return references");
        return *static_cast<D*>(getHostPointer(I, v, typeid(D)));
    }
}

// The call operator of a lambda or functor: its own object is no parameter.
template <class M>
struct CallOperator;
template <class C, class R, class... A>
struct CallOperator<R (C::*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct CallOperator<R (C::*)(A...) const> : CallOperator<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct CallOperator<R (C::*)(A...) noexcept> : CallOperator<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct CallOperator<R (C::*)(A...) const noexcept> : CallOperator<R (C::*)(A...)> {};

template <class F>
struct Traits : CallOperator<decltype(&std::decay_t<F>::operator())> {};
template <class R, class... A>
struct Traits<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Traits<R (*)(A...) noexcept> : Traits<R (*)(A...)> {};
template <class R, class... A>
struct Traits<R(A...)> : Traits<R (*)(A...)> {};
// A member function: the object comes first.
template <class C, class R, class... A>
struct Traits<R (C::*)(A...)> {
    using Ret = R;
    using Args = std::tuple<C&, A...>;
};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const> {
    using Ret = R;
    using Args = std::tuple<const C&, A...>;
};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) noexcept> : Traits<R (C::*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const noexcept> : Traits<R (C::*)(A...) const> {};

template <class F, class R, class Args>
struct HostCall;

template <class F, class R, class... A>
struct HostCall<F, R, std::tuple<A...>> final : HostCallBase {
    explicit HostCall(F f) : f(std::move(f)) {}
    F f;

    Value call(Interp& I, Value* args) override { return run(I, args, std::index_sequence_for<A...>{}); }

    template <size_t... N>
    Value run(Interp& I, Value* args, std::index_sequence<N...>)
    {
        (void)args;
        if constexpr (std::is_void_v<R>) {
            std::invoke(f, getArg<A>(I, args[N])...);
            return Value();
        } else {
            return toValue<R>(I, std::invoke(f, getArg<A>(I, args[N])...));
        }
    }

    static std::vector<ParamInfo> params(Interp& I) { return {paramInfo<A>(I)...}; }
};

// Calls a function value from the host (its own step budget).
Value callFunction(const std::weak_ptr<Interp>& core, const Value& fn, std::vector<Value>& args);
[[noreturn]] void outOfMemory();
std::shared_ptr<Interp> lockCore(const std::weak_ptr<Interp>& core);

// Makes boxes created on this thread join the engine's heap.
class HeapScope {
public:
    explicit HeapScope(Interp& I);
    ~HeapScope();
    HeapScope(const HeapScope&) = delete;
    HeapScope& operator=(const HeapScope&) = delete;

private:
    void* saved_;
};

template <class Sig>
struct Callable;

template <class R, class... A>
struct Callable<R(A...)> {
    static std::function<R(A...)> make(std::weak_ptr<Interp> core, Value fn)
    {
        return [core, fn](A... a) -> R {
            std::shared_ptr<Interp> I = lockCore(core);
            std::vector<Value> args;
            try {
                HeapScope scope(*I);
                // Arguments arrive as fresh values that the script may change.
                (args.push_back(toValue<A>(*I, std::forward<A>(a))), ...);
            } catch (const std::bad_alloc&) {
                outOfMemory();
            }
            Value r = callFunction(core, fn, args);
            if constexpr (!std::is_void_v<R>) {
                HeapScope scope(*I);
                return fromValue<R>(*I, r);
            }
        };
    }
};

} // namespace detail

class Engine {
public:
    explicit Engine(const Limits& limits = Limits{}, std::ostream& out = std::cout);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Parses the whole text (a syntax error runs nothing), then runs it at top
    // level under fileName; returns the value of the last statement. Globals,
    // functions and top-level variables stay for later evals and calls.
    Value eval(std::string_view text, const std::string& fileName);

    // Evaluates an expression that yields a function (a name, a lambda, ...)
    // and returns it as a callable of Sig. A value that is not a function is an
    // Error here; a call with the wrong arguments is an Error at call time.
    template <class Sig>
    std::function<Sig> evalFunction(std::string_view expression, const std::string& fileName)
    {
        return detail::Callable<Sig>::make(core_, functionValue(expression, fileName));
    }

    // Registers one native overload; parameter and result types come from the
    // callable's signature. Host classes pass as T*, T& or const T&; copyable
    // host values also by value.
    template <class F>
    void addFunction(const std::string& name, F&& function)
    {
        using Tr = detail::Traits<std::decay_t<F>>;
        using Call = detail::HostCall<std::decay_t<F>, typename Tr::Ret, typename Tr::Args>;
        auto call = std::make_shared<Call>(std::forward<F>(function));
        detail::addHostFunction(*core_, name, Call::params(*core_), std::move(call));
    }

    // Makes a host type known to scripts under name (type_name, typed
    // parameters, catch, is_type).
    template <class T>
    void addType(const std::string& name)
    {
        detail::addHostType(*core_, name, typeid(T), detail::copyFnOf<T>());
    }

    // A Derived is accepted wherever a Base is expected (transitively).
    template <class Derived, class Base>
    void addBaseClass()
    {
        static_assert(std::is_base_of_v<Base, Derived>, "Base must be a base class of Derived");
        detail::addHostBase(*core_, typeid(Derived), typeid(Base),
                            [](void* p) -> void* { return static_cast<Base*>(static_cast<Derived*>(p)); });
    }

    // Counts bytes that the host keeps on the script's behalf (a request
    // queued for sending) against the memory limit until the outermost entry
    // from the host ends. Throws Error of kind Limit when they do not fit; from
    // inside a native, that ends the whole entry.
    void chargeMemory(size_t bytes);
    // Bytes the script may still take before the memory limit (SIZE_MAX
    // without a limit): a native checks that a large text fits before it
    // makes one.
    size_t memoryAvailable() const;
    // Evaluation steps of the last entry from the host that ended (an eval or
    // a call of a callable), for measurements.
    uint64_t lastEntrySteps() const;

private:
    Value functionValue(std::string_view expression, const std::string& fileName);
    std::shared_ptr<Interp> core_;
};

} // namespace script
