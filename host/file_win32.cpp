// Regular files only (kxfile.h), on Windows: what a name opens is looked at with GetFileType on
// the very handle that is read or written; only disk files pass ("NUL", "COM3", "CON" and pipes
// are devices). The reasons read as on POSIX systems ("No such file or directory",
// "is a directory"), so that messages and logs are the same everywhere.
#include "kxfile.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "system_text_win32.h"

namespace {

std::string reasonOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return std::strerror(ENOENT);
        case ERROR_ACCESS_DENIED: return std::strerror(EACCES);
        default: return kxwin32::errorText(error);
    }
}

std::string notRegular(HANDLE h) {
    switch (GetFileType(h)) {
        case FILE_TYPE_DISK: return "";
        case FILE_TYPE_PIPE: return "is a pipe, not a regular file";
        case FILE_TYPE_CHAR: return "is a device, not a regular file";
        default: return "is not a regular file";
    }
}

// INVALID_HANDLE_VALUE with `why` set when refused.
HANDLE openRegular(const std::string& path, DWORD access, DWORD disposition, std::string& why) {
    if (path.empty()) {
        why = "no file name given";
        return INVALID_HANDLE_VALUE;
    }
    const std::wstring name = kxwin32::widen(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "is a directory";
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = reasonOf(GetLastError());
        return h;
    }
    why = notRegular(h);
    if (!why.empty()) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

}  // namespace

bool kxReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& content, std::string& why) {
    HANDLE h = openRegular(path, GENERIC_READ, OPEN_EXISTING, why);
    if (h == INVALID_HANDLE_VALUE) return false;
    content.clear();
    // One byte past the limit tells a file at the limit from a larger one, also while it grows.
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
            why = reasonOf(GetLastError());
            CloseHandle(h);
            return false;
        }
        if (n == 0) break;
        content.append(buffer, n);
        if (content.size() > maxBytes) {
            why = "is larger than " + kxSizeText(maxBytes);
            content.clear();
            CloseHandle(h);
            return false;
        }
    }
    CloseHandle(h);
    return true;
}

std::FILE* kxAppendRegularFile(const std::string& path, std::string& why) {
    HANDLE h = openRegular(path, FILE_APPEND_DATA, OPEN_ALWAYS, why);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        why = std::strerror(errno);
        CloseHandle(h);
        return nullptr;
    }
    // Binary: lines end in "\n" as on POSIX systems, so traces and logs read the same everywhere.
    std::FILE* f = _fdopen(fd, "ab");
    if (!f) {
        why = std::strerror(errno);
        _close(fd);
    }
    return f;
}
