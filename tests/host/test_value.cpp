// The value type: text, arithmetic and comparison.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kxmassunit.h"
#include "vtvalue.h"

namespace {

std::string text(const VTValueAndUnit& v) { return std::string(v.asString()); }

TEST(ValueTest, AsStringWithDecimalsAndUnit) {
    EXPECT_EQ(text(VTValueAndUnit(12.3456, "kg", 3)), "12.346 kg");
    EXPECT_EQ(text(VTValueAndUnit(5)), "5");
    EXPECT_EQ(text(VTValueAndUnit(-0.0001, "kg", 3)), "0.000 kg");  // no "-0.000"
    EXPECT_EQ(text(VTValueAndUnit(-1.5, "g", 1)), "-1.5 g");
    std::ostringstream os;
    os << VTValueAndUnit(2, "g", 0);
    EXPECT_EQ(os.str(), "2 g");
}

// Nothing is cut: long numbers are written whole up to 1e15 and in exponent form beyond.
TEST(ValueTest, LongNumbersAreWrittenWholeOrInExponentForm) {
    EXPECT_EQ(text(VTValueAndUnit(-999999999999999.0, "kg", 15)), "-999999999999999.000000000000000 kg");
    EXPECT_EQ(text(VTValueAndUnit(1e300, "kg", 3)), "1.000e+300 kg");
    EXPECT_EQ(text(VTValueAndUnit(-1.7976931348623157e308, "g", 15)), "-1.797693134862316e+308 g");
    EXPECT_EQ(text(VTValueAndUnit(123456789012.5, "g", 1)), "123456789012.5 g");
}

TEST(ValueTest, ArithmeticAndComparison) {
    VTValueAndUnit a(1.0, "kg", 3), b(500, "g", 0);
    EXPECT_EQ(text(a + b), "1.500 kg");
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(VTValueAndUnit(1000, "g", 0) != a);
    EXPECT_EQ(text(VTValueAndUnit(0) + VTValueAndUnit(2.5, "g", 1)), "2.5 g");  // a bare number takes the unit
    EXPECT_TRUE(VTValueAndUnit(0).is0());
    EXPECT_DOUBLE_EQ(VTValueAndUnit(7.25, "pcs", 2).valueAsDouble(), 7.25);
}

// The one list of mass units: what the value type converts, in the order the tools print it.
TEST(MassUnitTest, TheValueTypeConvertsExactlyTheListedUnits) {
    EXPECT_EQ(kxMassUnitList(" "), "mg g kg t ct lb oz ozt gr dwt");
    for (const KXMassUnit& m : kMassUnits) {
        EXPECT_TRUE(VTValueAndUnit::isMassUnit(m.text)) << m.text;
        EXPECT_DOUBLE_EQ(VTValueAndUnit(1.0, m.text, 0).inUnitOf(VTValueAndUnit(0.0, "g", 0)), m.grams) << m.text;
    }
    for (const char* other : {"xxx", "tlh", "/lb", "Kt", "pcs", "KG", ""}) {
        EXPECT_FALSE(VTValueAndUnit::isMassUnit(other)) << other;
        EXPECT_DOUBLE_EQ(kxGramsPerUnit(other), 0.0) << other;
    }
}

}  // namespace
