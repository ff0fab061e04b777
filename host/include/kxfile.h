// Files that the host reads or appends to by name: configuration files, catalogs, the log, the
// wire trace, traces given to the tools.
//
// A name given by a user may point at anything: a FIFO (whose open() blocks until a writer
// comes), a device such as /dev/zero (which never ends), a directory. These functions open
// without blocking, look at what was opened with fstat, and take regular files only; anything
// else is refused with a reason a person can act on ("is a directory", "is a FIFO, not a
// regular file", "is larger than 1 MiB", or the system's text).
#ifndef KX_KXFILE_H
#define KX_KXFILE_H

#include <cstddef>
#include <cstdio>
#include <string>

// Reads the regular file `path` whole into `content` when it holds at most `maxBytes`; false
// with the reason in `why` otherwise.
bool kxReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& content, std::string& why);

// Opens `path` for appending, creating it when it does not exist, when it is a regular file.
// Returns the stream (the caller closes it), or null with the reason in `why`.
std::FILE* kxAppendRegularFile(const std::string& path, std::string& why);

// Whether `path` names a regular file now (following links); for searches that only look.
bool kxIsRegularFile(const std::string& path);

// "1 MiB", "4 MiB", "512 bytes": a size limit as it is written in messages.
std::string kxSizeText(std::size_t bytes);

#endif
