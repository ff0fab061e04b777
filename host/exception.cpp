/*
 * Exceptions that carry their place, type and text, plus an owned copy of the exception that led
 * to them. Copying clones that whole chain, so no two objects share a link, and printing walks it
 * from the newest to the oldest.
 */
#include "kxexc.h"

#include <sstream>

namespace {

// Composed in a stream of its own, so a caller's flags such as std::hex cannot change the numbers.
std::string describe(const char* cls, const std::string& file, int line, int type, const RWCString& text) {
    std::ostringstream os;
    os << cls << " (" << file << ":" << line << ", type " << type << "): " << text;
    return os.str();
}

}  // namespace

KXException::KXException(const char* file, int line, const KXException* previous, int type, const RWCString& text)
    : file_(file ? file : ""), line_(line), type_(type), text_(text),
      previous_(previous ? previous->clone() : nullptr) {}

KXException::KXException(const KXException& other)
    : std::exception(other), file_(other.file_), line_(other.line_), type_(other.type_), text_(other.text_),
      previous_(other.previous_ ? other.previous_->clone() : nullptr) {}

KXException& KXException::operator=(const KXException& other) {
    if (this != &other) {
        file_ = other.file_;
        line_ = other.line_;
        type_ = other.type_;
        text_ = other.text_;
        // The clone is finished before reset() frees the old chain, so assigning from a link of
        // this object's own chain works.
        previous_.reset(other.previous_ ? other.previous_->clone() : nullptr);
    }
    return *this;
}

KXException::~KXException() = default;

// The pointer is into text_ and must not outlive the exception.
const char* KXException::what() const noexcept {
    return text_.data();
}

std::ostream& operator<<(std::ostream& os, const KXException& e) {
    os << describe(e.className(), e.file_, e.line_, e.type_, e.text_);
    // Recurses through this operator until a link has no predecessor.
    if (e.previous_) os << " <- " << *e.previous_;
    return os;
}

VTADTException::VTADTException(const char* file, int line, const KXException* previous, ErrorT error)
    : KXExternalException(file, line, previous, static_cast<int>(error),
                          error == EVTADTFull ? "container full" : error == EVTADTEmpty ? "container empty"
                                                                                      : "container error") {}
