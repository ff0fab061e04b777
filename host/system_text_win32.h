// Text conversions, error texts and module paths of the Win32 API, shared by the host's Windows
// files (and scalectl's).
#ifndef KX_HOST_SYSTEM_TEXT_WIN32_H
#define KX_HOST_SYSTEM_TEXT_WIN32_H

#include <string>

namespace kxwin32 {

// UTF-8 to the system's UTF-16 and back.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);
// The system's text for an error code (GetLastError()), in English where the system has it,
// followed by the code: "The system cannot find the file specified. (error 2)".
std::string errorText(unsigned long code);

// The file of a loaded module (null: the program's own), "" when the system does not say.
std::string modulePath(void* module);

}  // namespace kxwin32

#endif
