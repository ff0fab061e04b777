// The host's value type: a number with a unit text and a number of decimals.
//
// Arithmetic and comparison across units. Values are combined as numbers when their units are
// equal, or when one of them has no unit (a bare number such as VTValueAndUnit(0) takes the other's
// unit). Two different mass units that the host knows (kxmassunit.h) are converted through grams:
// the right operand is expressed in the left operand's unit. Any other pair of different units is compared and added as plain numbers and
// the result keeps the left operand's unit; the host cannot convert them and does not pretend to.
#ifndef KX_VTVALUE_H
#define KX_VTVALUE_H

#include <ostream>

#include "rwcstring.h"

class VTValueAndUnit {
public:
    VTValueAndUnit() = default;
    explicit VTValueAndUnit(int value) : value_(value) {}
    VTValueAndUnit(double value, const RWCString& unit, int decimals)
        : value_(value), unit_(unit), decimals_(decimals) {}
    VTValueAndUnit(const VTValueAndUnit&) = default;
    VTValueAndUnit& operator=(const VTValueAndUnit&) = default;

    const RWCString& unit() const { return unit_; }
    void unit(const RWCString& text) { unit_ = text; }
    double valueAsDouble() const { return value_; }
    int decimals() const { return decimals_; }
    bool is0() const { return value_ == 0.0; }

    // The value with its decimals and its unit, e.g. "12.345 kg"; without a unit only the number.
    RWCString asString() const;

    // True for the mass units the host converts between (kxmassunit.h).
    static bool isMassUnit(const RWCString& unit);

    // The right operand's number in this value's unit, following the rules at the top.
    double inUnitOf(const VTValueAndUnit& other) const;

    VTValueAndUnit operator+(const VTValueAndUnit& other) const;
    VTValueAndUnit& operator+=(const VTValueAndUnit& other) { return *this = *this + other; }
    bool operator<(const VTValueAndUnit& other) const { return value_ < other.inUnitOf(*this); }
    bool operator==(const VTValueAndUnit& other) const { return value_ == other.inUnitOf(*this); }
    bool operator!=(const VTValueAndUnit& other) const { return !(*this == other); }

    friend std::ostream& operator<<(std::ostream& os, const VTValueAndUnit& v) { return os << v.asString(); }

private:
    double value_ = 0.0;
    RWCString unit_;
    int decimals_ = 0;
};

#endif
