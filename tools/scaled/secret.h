// Comparing a presented secret (the HTTP token) with the configured one.
#ifndef SCALED_SECRET_H
#define SCALED_SECRET_H

#include <string>

namespace scaled {

// True when they are equal; the time taken depends only on the expected secret's length, not on
// where the presented one differs, so the token cannot be guessed byte by byte by timing.
bool sameSecret(const std::string& presented, const std::string& expected);

}  // namespace scaled

#endif
