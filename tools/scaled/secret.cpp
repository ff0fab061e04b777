/*
 * Folds a length mismatch and the XOR of each expected byte into one flag, with no early exit.
 */
#include "secret.h"

namespace scaled {

bool sameSecret(const std::string& presented, const std::string& expected) {
    unsigned char diff = presented.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>((i < presented.size() ? presented[i] : 0) ^ expected[i]);
    return diff == 0;
}

}  // namespace scaled
