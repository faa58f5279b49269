// Standard library: types and box flags, objects, function introspection,
// versions, the engine's own tables, globals.
#include "script/Interp.h"

#include <ostream>

namespace script {

namespace {

// Throws std::bad_variant_access when the box holds no object, so callers either test the kind
// first or are registered with a parameter that accepts only objects. The reference points into
// the box and lives no longer than the object there.
ObjData& obj(const BoxRef& b) { return *std::get<std::unique_ptr<ObjData>>(b->v); }
const Func& fn(const BoxRef& b) { return *std::get<FuncRef>(b->v); }

// Tries the script class name first, because an object matches its class even when no registered
// type has that name. An object that does not match goes on to the registered types. An unknown
// name gives false and not an error, unlike the script function type.
bool isType(Interp& I, const BoxRef& v, const std::string& name)
{
    if (v->kind() == K::Obj && obj(v).cls == name)
        return true;
    const TypeDesc* t = I.typeByName(name);
    if (!t)
        return false;
    // The two descriptors that stand for a group of types must be handled before the last test,
    // which accepts only the value's own descriptor.
    if (t->anyValue)
        return true;
    if (t->anyNumber)
        return v->isNum();
    return typeOf(*v) == t;
}

void addTypes(Interp& I)
{
    const ParamSpec A = spec::any();
    const ParamSpec S = spec::exact(T().str);
    I.addNative("type_name", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeStr(typeOf(*a[0])->name);
    }, {A});
    I.addNative("is_type", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(isType(I, a[0], str(a[1])));
    }, {A, S});
    I.addNative("type_match", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(typeOf(*a[0]) == typeOf(*a[1]));
    }, {A, A});
    struct Flag {
        const char* name;
        bool (*test)(const Box&);
    };
    // The table is static because the natives registered below read it at call time, long after
    // addTypes has returned. Only Host values count as null or as pointers: a null one has no
    // address, a pointer is one without an owner. An undefined value is therefore not null.
    static const Flag flags[] = {
        {"is_var_undef", [](const Box& b) { return b.isUndef(); }},
        {"is_var_const", [](const Box& b) { return b.isConst(); }},
        {"is_var_reference", [](const Box& b) { return b.kind() == K::CharRef; }},
        {"is_var_null",
         [](const Box& b) { return b.kind() == K::Host && std::get<HostData>(b.v).ptr == nullptr; }},
        {"is_var_pointer", [](const Box& b) { return b.kind() == K::Host && !std::get<HostData>(b.v).owner; }},
        {"is_var_return_value", [](const Box& b) { return b.isTemp(); }},
    };
    // One captureless function serves the whole table; the tag holds the row it has to test.
    for (size_t i = 0; i < std::size(flags); ++i)
        I.addNative(flags[i].name, [](Interp&, const CallArgs& a, const Func& f) -> BoxRef {
            return makeBool(flags[f.tag].test(*a[0]));
        }, {A}).tag = int(i);
    // Clears the bit on the argument's own box, so the change is visible to whoever shares it. The
    // other flags stay as they are.
    I.addNative("reset_var_return_value", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        a[0]->flags &= uint8_t(~kTemp);
        return BoxRef();
    }, {A});

    // Type_Info.
    const ParamSpec TI = spec::exact(T().typeInfo);
    I.addNative("get_type_info", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBox(TypeInfoData{typeOf(*a[0])}, kTemp);
    }, {A});
    I.addNative("type", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        const TypeDesc* t = I.typeByName(str(a[0]));
        // Fails here rather than storing a null descriptor, since the queries below follow the
        // pointer without testing it.
        if (!t)
            throw EvalError("Can not find type: " + str(a[0]));
        return makeBox(TypeInfoData{t}, kTemp);
    }, {S});
    I.addNative("Type_Info", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBox(std::get<TypeInfoData>(a[0]->v), kTemp);
    }, {TI});
    struct Query {
        const char* name;
        // Travels to the native as its tag.
        int what; // 0 name, 1 cpp_name, 2 cpp_bare_name
    };
    // This list is a temporary, and that is enough: what is copied into the tag, so no later call
    // looks at the list.
    for (const Query& q : {Query{"name", 0}, Query{"cpp_name", 1}, Query{"cpp_bare_name", 2}})
        I.addNative(q.name, [](Interp&, const CallArgs& a, const Func& f) -> BoxRef {
            const TypeDesc* t = std::get<TypeInfoData>(a[0]->v).type;
            // Types without C++ type information answer each of the three queries with their
            // script name. Otherwise cpp_name and cpp_bare_name give the same text,
            // type_info::name(), whose form depends on the implementation and is mangled with GCC
            // and Clang.
            if (f.tag == 0 || !t->cpp)
                return makeStr(t->name);
            return makeStr(t->cpp->name());
        }, {TI}).tag = q.what;
    // Compares addresses, as type_match does, so two infos are equal only when they share one
    // descriptor.
    I.addNative("bare_equal", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(std::get<TypeInfoData>(a[0]->v).type == std::get<TypeInfoData>(a[1]->v).type);
    }, {TI, TI});
    struct TypeFlag {
        const char* name;
        bool (*test)(const TypeDesc&);
    };
    // Static for the same reason as flags above. Const and reference are false for each type, and
    // void and undef share one test. The anyValue condition keeps the descriptor that accepts any
    // value from counting as undefined.
    static const TypeFlag typeFlags[] = {
        {"is_type_const", [](const TypeDesc&) { return false; }},
        {"is_type_reference", [](const TypeDesc&) { return false; }},
        {"is_type_void", [](const TypeDesc& t) { return t.kind == K::Undef && !t.anyValue; }},
        {"is_type_undef", [](const TypeDesc& t) { return t.kind == K::Undef && !t.anyValue; }},
        {"is_type_pointer", [](const TypeDesc& t) { return t.host; }},
        {"is_type_arithmetic", [](const TypeDesc& t) { return t.kind == K::Num; }},
    };
    for (size_t i = 0; i < std::size(typeFlags); ++i)
        I.addNative(typeFlags[i].name, [](Interp&, const CallArgs& a, const Func& f) -> BoxRef {
            return makeBool(typeFlags[f.tag].test(*std::get<TypeInfoData>(a[0]->v).type));
        }, {TI}).tag = int(i);
}

// ---- objects ---------------------------------------------------------------------

void addObjects(Interp& I)
{
    const ParamSpec O = spec::exact(T().obj);
    const ParamSpec S = spec::exact(T().str);
    I.addNative("Dynamic_Object", [](Interp& I, const CallArgs&, const Func&) -> BoxRef {
        return I.makeObject("Dynamic_Object");
    }, {});
    // Any string is taken as the class name; is_type and get_type_name later work with that name.
    I.addNative("Dynamic_Object", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        return I.makeObject(str(a[0]));
    }, {S});
    I.addNative("get_type_name", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeStr(obj(a[0]).cls);
    }, {O});
    // Hands out a new Map built from the attributes, so adding or removing keys there leaves the
    // object as it was.
    I.addNative("get_attrs", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBox(MapData(obj(a[0]).attrs), kTemp);
    }, {O});
    // Both names share one body, so a lookup that arrives through method_missing behaves like
    // reading an attribute.
    for (const char* name : {"get_attr", "method_missing"})
        I.addNative(name, [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
            ObjData& o = obj(a[0]);
            auto it = o.attrs.items.find(str(a[1]));
            if (it != o.attrs.items.end())
                return it->second;
            // In explicit mode a missing attribute is an error. Otherwise reading it creates it.
            if (o.explicitAttrs)
                throw EvalError("'" + str(a[1]) + "' is not a function.");
            BoxRef b = makeUndef();
            // The new undefined box is stored and also returned, so assigning to the result fills
            // in the attribute. The recharge follows because the object has just grown.
            o.attrs.add(str(a[1]), b);
            I.recharge(a[0]);
            return b;
        }, {O, S});
    // Affects later lookups only; attributes that already exist stay and can still be read.
    I.addNative("set_explicit", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        obj(a[0]).explicitAttrs = std::get<bool>(a[1]->v);
        return BoxRef();
    }, {O, spec::exact(T().boolean)});
    I.addNative("is_explicit", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(obj(a[0]).explicitAttrs);
    }, {O});
}

// ---- functions ---------------------------------------------------------------------

void addIntrospection(Interp& I)
{
    const ParamSpec F = spec::exact(T().func);
    // A negative arity means a varying number of arguments; signature prints such a function with
    // "...".
    I.addNative("get_arity", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeNum(Num::ofInt(NT::Int, fn(a[0]).arity));
    }, {F});
    I.addNative("get_annotation", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeStr(fn(a[0]).annotation);
    }, {F});
    I.addNative("has_guard", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        return makeBool(fn(a[0]).hasGuard());
    }, {F});
    I.addNative("get_guard", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        const Func& f = fn(a[0]);
        if (!f.hasGuard())
            throw EvalError("Function does not have a guard");
        // Wraps the guard as a function of its own: the guard becomes the body, while the program,
        // parameters and names come from the original, so it takes the same arguments. g receives
        // no guard itself, so calling it runs the condition alone.
        FuncRef g = makeFunc();
        g->kind = Func::Kind::Script;
        g->name = f.name;
        g->prog = f.prog;
        g->body = f.guard;
        g->params = f.params;
        g->paramNames = f.paramNames;
        g->arity = f.arity;
        return makeFuncBox(g);
    }, {F});
    // Reads the set that overloaded functions carry, as built by get_functions and back_inserter.
    I.addNative("get_contained_functions", [](Interp&, const CallArgs& a, const Func&) -> BoxRef {
        std::vector<BoxRef> items;
        for (const FuncRef& f : fn(a[0]).set)
            items.push_back(makeFuncBox(f, 0));
        return makeVec(std::move(items));
    }, {F});
    I.addNative("get_param_types", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        std::vector<BoxRef> items;
        for (const ParamSpec& p : fn(a[0]).params) {
            // Parameters that are not tied to one type are looked up by their printed name. If
            // that finds nothing, the general object descriptor stands in, since the Type_Info
            // functions follow the pointer without a null test.
            const TypeDesc* t = p.kind == ParamSpec::Kind::Exact ? p.type : I.typeByName(Interp::paramTypeName(p));
            items.push_back(makeBox(TypeInfoData{t ? t : &T().object}, 0));
        }
        return makeVec(std::move(items));
    }, {F});
}

// ---- engine ---------------------------------------------------------------------------

std::string signature(const Func& f)
{
    // The separator is put before each parameter but the first, which i = 0 identifies. A function
    // with a negative arity and no listed parameters prints as name(...).
    std::string s = f.name + "(";
    for (size_t i = 0; i < f.params.size(); ++i)
        s += (i ? ", " : "") + Interp::paramTypeName(f.params[i]);
    if (f.arity < 0)
        s += "...";
    return s + ")";
}

void addEngine(Interp& I)
{
    const ParamSpec A = spec::any();
    const ParamSpec S = spec::exact(T().str);
    // The text and the three numbers below are separate constants and must be changed together.
    I.addNative("version", [](Interp&, const CallArgs&, const Func&) -> BoxRef { return makeStr("5.8.6"); }, {});
    I.addNative("version_major", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
        return makeNum(Num::ofInt(NT::Int, 5));
    }, {});
    I.addNative("version_minor", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
        return makeNum(Num::ofInt(NT::Int, 8));
    }, {});
    I.addNative("version_patch", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
        return makeNum(Num::ofInt(NT::Int, 6));
    }, {});
    // Decided when the engine is built. A compiler that does not define __clang__ is reported as
    // gcc.
    I.addNative("compiler_name", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
#if defined(__clang__)
        return makeStr("clang");
#else
        return makeStr("gcc");
#endif
    }, {});
    I.addNative("compiler_version", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
        return makeStr(__VERSION__);
    }, {});
    I.addNative("compiler_id", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
        // Major times 100 plus minor, so ids order like versions as long as the minor number stays
        // below 100.
        return makeNum(Num::ofInt(NT::Int, __GNUC__ * 100 + __GNUC_MINOR__));
    }, {});
    // Follows NDEBUG, the macro that also switches assert off.
    I.addNative("debug_build", [](Interp&, const CallArgs&, const Func&) -> BoxRef {
#ifdef NDEBUG
        return makeBool(false);
#else
        return makeBool(true);
#endif
    }, {});

    I.addNative("dump_system", [](Interp& I, const CallArgs&, const Func&) -> BoxRef {
        // Copied into a std::map so that the listing is sorted by name; the functions below are
        // copied for the same reason, keyed by the text behind each symbol.
        std::map<std::string, const TypeDesc*> types(I.typeNames.begin(), I.typeNames.end());
        *I.out << "Registered Types:\n";
        for (const auto& t : types)
            *I.out << t.first << "\n";
        *I.out << "\nFunctions:\n";
        std::map<std::string, std::vector<FuncRef>> fns;
        for (const auto& f : I.functions)
            fns.emplace(*f.first, f.second);
        for (const auto& f : fns)
            for (const FuncRef& one : f.second)
                *I.out << signature(*one) << "\n";
        I.out->flush();
        return BoxRef();
    }, {});
    // Prints attribute names with their types, not their values, and does not descend into nested
    // objects. Other values give the first line only.
    I.addNative("dump_object", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        *I.out << "Object type: " << typeOf(*a[0])->name << "\n";
        if (a[0]->kind() == K::Obj)
            for (const auto& kv : obj(a[0]).attrs.items)
                *I.out << kv.first << ": " << typeOf(*kv.second)->name << "\n";
        I.out->flush();
        return BoxRef();
    }, {A});
    I.addNative("get_functions", [](Interp& I, const CallArgs&, const Func&) -> BoxRef {
        MapData m;
        for (const auto& f : I.functions) {
            if (f.second.empty())
                continue;
            // A single function is handed out as it is. Several are wrapped in a new Overloads
            // function with arity -1, holding a copy of the list as it is now. Names whose list is
            // empty were skipped above.
            FuncRef one = f.second.size() == 1 ? f.second[0] : FuncRef();
            if (!one) {
                one = makeFunc();
                one->kind = Func::Kind::Overloads;
                one->name = *f.first;
                one->arity = -1;
                one->set = f.second;
            }
            // Marked const, so a script cannot assign to the entries of the result.
            m.add(*f.first, makeFuncBox(one, kConst));
        }
        return makeBox(std::move(m), kTemp);
    }, {});
    // Globals go in first and the variables of the current frame second, so a local hides a global
    // of the same name. The slots refer to the live boxes, not to copies.
    I.addNative("get_objects", [](Interp& I, const CallArgs&, const Func&) -> BoxRef {
        MapData m;
        for (const auto& g : I.globals)
            m.slot(*g.first) = g.second;
        for (const auto& v : I.frame->vars)
            m.slot(*v.first) = v.second;
        return makeBox(std::move(m), kTemp);
    }, {});
    I.addNative("add_global", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        Sym name = I.sym(str(a[1]));
        // Refuses a name that is already a global, where set_global replaces it.
        if (I.globals.count(name))
            throw EvalError("Name already exists in current context " + str(a[1]));
        // The global gets its own copy, so later changes to the argument do not reach it.
        I.globals[name] = I.copyOf(a[0], true);
        return BoxRef();
    }, {A, S});
    I.addNative("add_global_const", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        Sym name = I.sym(str(a[1]));
        if (I.globals.count(name))
            throw EvalError("Name already exists in current context " + str(a[1]));
        BoxRef c = I.copyOf(a[0], true);
        // Set after copying, and on the copy only, so the caller's value stays changeable.
        c->flags = kConst;
        I.globals[name] = c;
        return BoxRef();
    }, {A, S});
    // Creates the global or replaces it, without looking at whether the old one was const. The old
    // box is exchanged and not written to, so whoever still refers to it keeps the old value.
    I.addNative("set_global", [](Interp& I, const CallArgs& a, const Func&) -> BoxRef {
        I.globals[I.sym(str(a[1]))] = I.copyOf(a[0], true);
        return BoxRef();
    }, {A, S});
}

} // namespace

void addReflectionLibrary(Interp& I)
{
    addTypes(I);
    addObjects(I);
    addIntrospection(I);
    addEngine(I);
}

} // namespace script
