#include "vtvalue.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "kxmassunit.h"

bool VTValueAndUnit::isMassUnit(const RWCString& unit) { return kxGramsPerUnit(unit.data()) > 0.0; }

RWCString VTValueAndUnit::asString() const {
    int decimals = decimals_ < 0 ? 0 : (decimals_ > 15 ? 15 : decimals_);
    // Up to 1e15 the number is written whole with its decimals; beyond that a fixed form would
    // only add digits the double does not have, so it is written in exponent form.
    const bool exponent = std::isfinite(value_) && std::fabs(value_) >= 1e15;
    char number[64];
    std::snprintf(number, sizeof number, exponent ? "%.*e" : "%.*f", decimals, value_);
    std::string text(number);
    // A small negative value that rounds to zero prints as "0.000", not "-0.000".
    if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    if (!unit_.isNull()) {
        text += ' ';
        text += unit_.str();
    }
    return RWCString(text);
}

double VTValueAndUnit::inUnitOf(const VTValueAndUnit& other) const {
    if (unit_ == other.unit_ || unit_.isNull() || other.unit_.isNull()) return value_;
    double from = kxGramsPerUnit(unit_.data());
    double to = kxGramsPerUnit(other.unit_.data());
    if (from == 0.0 || to == 0.0) return value_;
    return value_ * from / to;
}

VTValueAndUnit VTValueAndUnit::operator+(const VTValueAndUnit& other) const {
    if (unit_.isNull()) {
        // A bare number takes the other operand's unit and decimals.
        return VTValueAndUnit(value_ + other.value_, other.unit_,
                              other.decimals_ > decimals_ ? other.decimals_ : decimals_);
    }
    return VTValueAndUnit(value_ + other.inUnitOf(*this), unit_,
                          other.decimals_ > decimals_ ? other.decimals_ : decimals_);
}
