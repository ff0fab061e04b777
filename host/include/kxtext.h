// Text from outside (configuration files, catalogs, device names, bytes from the line) made safe
// to print on a terminal or into a log line.
#ifndef KX_KXTEXT_H
#define KX_KXTEXT_H

#include <string>

// The text with every byte that a terminal could act on written as an escape: the C0 controls
// and DEL ("\n", "\r", "\t", "\e" or "\xNN"), the C1 controls (U+0080..U+009F) and every byte
// that is not part of valid UTF-8 ("\xNN"). A backslash stays as it is; printable ASCII and
// valid UTF-8 from U+00A0 on (umlauts of a translated catalog) pass unchanged.
// With `keepLineBreaks` a "\n" stays a line break (a catalog text of several lines shown to a
// person); everything else is escaped as above.
std::string kxEscapeControls(const std::string& text, bool keepLineBreaks = false);

#endif
