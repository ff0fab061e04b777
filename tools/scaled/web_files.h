// The web page's files, compiled into the program (web_files.cpp is generated from web/).
#ifndef SCALED_WEB_FILES_H
#define SCALED_WEB_FILES_H

#include <cstddef>
#include <vector>

namespace scaled {

struct WebFile {
    const char* path;  // "/index.html"
    const char* contentType;
    const char* data;
    std::size_t size;
};

const std::vector<WebFile>& webFiles();

}  // namespace scaled

#endif
