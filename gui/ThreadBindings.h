#pragma once
// Thread-event handlers of a dialog controller, bound on the application
// object. The controllers are not event handlers themselves, so the toolkit
// would leave their handlers bound after they are gone: these are unbound
// when asked and, at the latest, when the owner is destroyed. Main thread
// only.
#include <wx/app.h>
#include <wx/event.h>

#include <utility>
#include <vector>

template <class Owner>
class ThreadBindings {
public:
    using Handler = void (Owner::*)(wxThreadEvent&);

    explicit ThreadBindings(Owner* owner) : owner(owner) {}
    ~ThreadBindings() { unbindAll(); }
    ThreadBindings(const ThreadBindings&) = delete;
    ThreadBindings& operator=(const ThreadBindings&) = delete;

    void bind(int id, Handler handler)
    {
        if (wxTheApp == nullptr)
            return;
        wxTheApp->Bind(wxEVT_THREAD, handler, owner, id);
        bound.emplace_back(id, handler);
    }

    void unbindAll()
    {
        if (wxTheApp != nullptr) {
            for (const auto& [id, handler] : bound)
                wxTheApp->Unbind(wxEVT_THREAD, handler, owner, id);
        }
        bound.clear();
    }

    bool empty() const { return bound.empty(); }

private:
    Owner* owner;
    std::vector<std::pair<int, Handler>> bound;
};
