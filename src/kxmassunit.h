// The mass units that this system converts between, by their unit texts, with grams per unit.
//
// The one list of them: the host's value arithmetic (vtvalue.h), the driver's conversion of a
// preset tare or a calibration weight into the unit the scale weighs in, and the tools' checks of
// a unit they are given all look here. The scale knows more units (taels, tola, momme, baht,
// mesghal, "/lb", "Kt"): their mass is regional or none, so nothing converts them.
//
// Header only and standard library only, so that a driver may use it as it is.
#ifndef KX_KXMASSUNIT_H
#define KX_KXMASSUNIT_H

#include <cstring>
#include <string>

struct KXMassUnit {
    const char* text;  // as the scale and the tools write it: "kg"
    double grams;      // grams per unit
};

// In the order in which the tools list them.
inline constexpr KXMassUnit kMassUnits[] = {
    {"mg", 0.001},       {"g", 1.0},          {"kg", 1000.0},       {"t", 1.0e6},
    {"ct", 0.2},         {"lb", 453.59237},   {"oz", 28.349523125}, {"ozt", 31.1034768},
    {"gr", 0.06479891},  {"dwt", 1.55517384},
};

// Grams per unit of `unit`; 0 for a text that is none of these units.
inline double kxGramsPerUnit(const char* unit) {
    for (const KXMassUnit& m : kMassUnits)
        if (std::strcmp(unit, m.text) == 0) return m.grams;
    return 0.0;
}

inline bool kxIsMassUnit(const std::string& unit) { return kxGramsPerUnit(unit.c_str()) > 0.0; }

// The unit texts in their order, with `separator` between them: "mg g kg ..." for " ".
inline std::string kxMassUnitList(const char* separator) {
    std::string list;
    for (const KXMassUnit& m : kMassUnits) {
        if (!list.empty()) list += separator;
        list += m.text;
    }
    return list;
}

#endif
