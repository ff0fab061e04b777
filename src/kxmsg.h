// Messages from the host's message catalogs.
//
// A KXMessage names a catalog, a set, a message number, the default text and six parameter texts.
// text() takes the catalog's text when the catalog can be opened and holds the message, the
// default text otherwise, and replaces %1 ... %6 by the parameters.
//
// Catalogs are the C library's (built with gencat). A catalog name is looked for in the directories
// added with kxAddCatalogDirectory (kxcatalog.h), then in the directories of the environment
// variable KX_CATALOG_PATH (colon-separated), then in the installed catalog directory; in each
// directory first in the subdirectories of the messages locale (LC_MESSAGES, or the environment's
// LC_ALL, LC_MESSAGES, LANG while the program has not set one): "de_DE", then "de" for de_DE.UTF-8;
// then directly. A catalog name with a "/" is taken as a path. %1 ... %6 are replaced in a single
// pass (a parameter's own text is not scanned again); other "%" stay.
#ifndef KX_KXMSG_H
#define KX_KXMSG_H

#include <string>

#include "rwcstring.h"

class KXMessage {
public:
    KXMessage(const char* catalog, int set, int number, const char* defaultText,
              const RWCString& p1 = "", const RWCString& p2 = "", const RWCString& p3 = "",
              const RWCString& p4 = "", const RWCString& p5 = "", const RWCString& p6 = "");
    virtual ~KXMessage() = default;

    // The message text with its parameters; `variant` 1 is the only one this host knows.
    virtual RWCString text(int variant = 1) const;

private:
    std::string catalog_;
    int set_;
    int number_;
    std::string defaultText_;
    RWCString params_[6];
};

#endif
