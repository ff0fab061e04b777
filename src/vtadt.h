// Bounded containers of the host. They never allocate after construction and refuse an
// operation that would break their bound with a VTADTException, leaving themselves unchanged.
#ifndef KX_VTADT_H
#define KX_VTADT_H

#include <array>
#include <cstddef>
#include <utility>

#include "kxexc.h"

// A last-in-first-out stack with room for N elements.
template <class T, std::size_t N>
class VTBoundedStack {
public:
    static constexpr std::size_t capacity() { return N; }
    std::size_t count() const { return count_; }
    bool isEmpty() const { return count_ == 0; }
    bool isFull() const { return count_ == N; }

    // Throws VTADTException (EVTADTFull) when full; the element is then left with the caller
    // (for a move-only T such as unique_ptr, `value` is not moved from).
    void push(T&& value) {
        if (count_ == N)
            throw VTADTException(__builtin_FILE(), __builtin_LINE(), nullptr, EVTADTFull);
        places_[count_++] = std::move(value);
    }

    // Removes and returns the newest element; throws VTADTException (EVTADTEmpty) when empty.
    T pop() {
        if (count_ == 0)
            throw VTADTException(__builtin_FILE(), __builtin_LINE(), nullptr, EVTADTEmpty);
        return std::move(places_[--count_]);
    }

    // Element i counted from the bottom (0 is the oldest); no range check.
    const T& at(std::size_t i) const { return places_[i]; }

    void clear() {
        while (count_ > 0) places_[--count_] = T();
    }

private:
    std::array<T, N> places_{};
    std::size_t count_ = 0;
};

#endif
