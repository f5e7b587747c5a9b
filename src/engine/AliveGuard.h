#pragma once

namespace veltra {

// Tells a member function whether what it called (a handler of one of its object's signals, a
// receiver of its lines) destroyed the object. Guards live on the stack, innermost last, chained
// through a pointer the object keeps; the object's destructor tells them all with clearAll(). A
// QPointer would do the same with an atomic reference taken and dropped each time, several times
// a message on each of a thousand links.
//
// GCC takes the guard's address kept in the object for a dangling pointer; the guard's destructor
// takes it out again, which GCC does not follow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
class AliveGuard {
public:
    explicit AliveGuard(AliveGuard*& innermost) : innermost_(&innermost), outer_(innermost) {
        innermost = this;
    }
    ~AliveGuard() {
        if (innermost_ != nullptr)
            *innermost_ = outer_;
    }
    AliveGuard(const AliveGuard&) = delete;
    AliveGuard& operator=(const AliveGuard&) = delete;
    explicit operator bool() const { return innermost_ != nullptr; }

    // For the object's destructor: every guard under way learns that it is gone.
    static void clearAll(AliveGuard* innermost) {
        for (AliveGuard* g = innermost; g != nullptr; g = g->outer_)
            g->innermost_ = nullptr;
    }

private:
    AliveGuard** innermost_; // where the object keeps its innermost guard; null once it is gone
    AliveGuard* outer_;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace veltra
