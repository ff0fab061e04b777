// The host's exception family. Every exception carries the source position where it was raised,
// an optional copy of the exception that caused it, a type number and a text.
//
//   KXException
//     KXExternalException
//       KXCommExc          type 1: bad check byte, 2: no usable reply
//       KXScaleException   type 15: no weight in time, 16: a scale number the driver refuses
//       VTADTException     raised by the bounded containers of vtadt.h; type is an ErrorT
#ifndef KX_KXEXC_H
#define KX_KXEXC_H

#include <exception>
#include <memory>
#include <ostream>
#include <string>

#include "rwcstring.h"

class KXException : public std::exception {
public:
    KXException(const char* file, int line, const KXException* previous, int type, const RWCString& text);
    KXException(const KXException& other);
    KXException& operator=(const KXException& other);
    ~KXException() override;

    const char* file() const { return file_.c_str(); }
    int line() const { return line_; }
    int type() const { return type_; }
    const RWCString& info() const { return text_; }
    const KXException* previous() const { return previous_.get(); }
    // The text alone.
    const char* what() const noexcept override;

    // Class name, e.g. "KXCommExc"; used by the stream output.
    virtual const char* className() const { return "KXException"; }
    // A copy of the same dynamic type, so that a previous exception keeps what it was.
    virtual KXException* clone() const { return new KXException(*this); }

    friend std::ostream& operator<<(std::ostream& os, const KXException& e);

private:
    std::string file_;
    int line_;
    int type_;
    RWCString text_;
    std::unique_ptr<KXException> previous_;
};

class KXExternalException : public KXException {
public:
    using KXException::KXException;
    const char* className() const override { return "KXExternalException"; }
    KXException* clone() const override { return new KXExternalException(*this); }
};

class KXCommExc : public KXExternalException {
public:
    enum { EBadChecksum = 1, ENoReply = 2 };
    using KXExternalException::KXExternalException;
    const char* className() const override { return "KXCommExc"; }
    KXException* clone() const override { return new KXCommExc(*this); }
};

class KXScaleException : public KXExternalException {
public:
    enum { ETimeout = 15, EScaleNumber = 16 };
    using KXExternalException::KXExternalException;
    const char* className() const override { return "KXScaleException"; }
    KXException* clone() const override { return new KXScaleException(*this); }
};

// Error kinds of the bounded containers.
enum ErrorT { EVTADTNoError = 0, EVTADTFull = 1, EVTADTEmpty = 2 };

class VTADTException : public KXExternalException {
public:
    VTADTException(const char* file, int line, const KXException* previous, ErrorT error);
    ErrorT error() const { return static_cast<ErrorT>(type()); }
    const char* className() const override { return "VTADTException"; }
    KXException* clone() const override { return new VTADTException(*this); }
};

#endif
