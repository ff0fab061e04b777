#include "usb_device_id.h"

#include <vector>

namespace scalectl {

namespace {

char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(const std::string& s, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= s.size() || upperChar(s[i]) != prefix[i]) return false;
    return true;
}

bool equalsNoCase(const std::string& s, const char* word) {
    return startsWithNoCase(s, word) && s.size() == std::char_traits<char>::length(word);
}

std::vector<std::string> split(const std::string& s, const char* separators) {
    std::vector<std::string> parts(1);
    for (char c : s) {
        if (std::char_traits<char>::find(separators, std::char_traits<char>::length(separators), c))
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// "VID_0403" -> "0403": exactly four hex digits after the tag, in lower case.
bool hexField(const std::string& token, const char* tag, std::string& value) {
    if (!startsWithNoCase(token, tag) || token.size() != 8) return false;
    std::string hex;
    for (std::size_t i = 4; i < 8; ++i) {
        const char c = lowerChar(token[i]);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        hex += c;
    }
    value = hex;
    return true;
}

// A serial number as Windows keeps it in an id: printable, no blank, no ',' (Windows refuses a
// device's serial number with those and makes up an instance instead), and no '&', which only a
// made-up instance has.
bool isSerialText(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c <= ' ' || c > '~' || c == ',' || c == '&') return false;
    return true;
}

}  // namespace

DeviceIdFacts parseDeviceId(const std::string& id) {
    DeviceIdFacts facts;
    const std::vector<std::string> parts = split(id, "\\");
    if (parts.size() < 2 || parts.size() > 3) return facts;
    const std::string& enumerator = parts[0];
    const bool ftdiBus = equalsNoCase(enumerator, "FTDIBUS");
    // FTDI's bus separates the fields of an instance id with '+' ("VID_0403+PID_6001+A1B2C3A"),
    // those of its hardware ids with '&' ("COMPORT&VID_0403&PID_6001"), as the others do.
    const std::vector<std::string> fields = split(parts[1], ftdiBus ? "+&" : "&");

    UsbInfo usb;
    bool isInterface = false;
    for (const std::string& f : fields) {
        if (hexField(f, "VID_", usb.vendorId) || hexField(f, "PID_", usb.productId)) continue;
        if (startsWithNoCase(f, "MI_")) isInterface = true;
    }
    if (usb.vendorId.empty() || usb.productId.empty()) return facts;

    if (ftdiBus) {
        // VID, PID, then the serial number with the channel letter that the driver put behind it.
        const std::vector<std::string> plusFields = split(parts[1], "+");
        const std::string s = plusFields.size() == 3 ? plusFields[2] : "";
        if (s.size() >= 2 && s.back() >= 'A' && s.back() <= 'Z' && isSerialText(s)) usb.serial = s.substr(0, s.size() - 1);
    } else if (equalsNoCase(enumerator, "USB") && !isInterface && parts.size() == 3 && isSerialText(parts[2])) {
        usb.serial = parts[2];
    }
    facts.usb = usb;
    facts.isInterface = isInterface;
    return facts;
}

}  // namespace scalectl
