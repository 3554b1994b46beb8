// A non-owning reference to a callable: cheap to pass by value, no
// allocation, no copy of the callable. It refers to the callable it was made
// from, which must outlive it (a lambda of the caller's scope, passed down to
// a call that does not keep it).
#pragma once

#include <type_traits>
#include <utility>

namespace lib {

template <class Sig>
class FnRef;

template <class R, class... A>
class FnRef<R(A...)> {
public:
    // From the callable itself; a copy of an FnRef refers to the same
    // callable, not to the FnRef it was copied from.
    template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, FnRef>) FnRef(F& f)
        : obj_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

}  // namespace lib
