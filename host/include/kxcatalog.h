// A message catalog in the format that the C library's gencat writes, read by the host itself.
//
// The C library trusts a catalog's header: a plane size of 0 divides by zero, and sizes that
// point past the end of the file read beyond the mapping (SIGFPE, SIGBUS). The host therefore
// never hands a catalog to catopen/catgets; it parses the file here, checking every size and
// offset against the bytes it has, and takes only a catalog that is sound throughout.
//
// Layout (all numbers 32 bits): magic 0x960408de, plane size, plane depth (in the byte order of
// the machine that wrote it, told by the magic); then the index, 3 x size x depth numbers in
// little-endian order (set number + 1, message number, offset of the text), the same index in
// big-endian order, and the texts, each ended by a NUL. Index entries with set 0 are unused.
#ifndef KX_KXCATALOG_H
#define KX_KXCATALOG_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

// Where the host looks for the catalog of a KXMessage (kxmsg.h): the directories added here are
// searched first, in the order they were added.
void kxAddCatalogDirectory(const std::string& directory);
// The file a catalog name resolves to, or "" when none is found.
std::string kxFindCatalog(const std::string& catalog);

class KXCatalog {
public:
    // Parses `bytes`; false with the reason in `why` when they are no sound catalog.
    bool parse(const std::string& bytes, std::string& why);
    // The text of message `number` in set `set`, or null.
    const std::string* find(int set, int number) const;
    std::size_t size() const { return messages_.size(); }

private:
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> messages_;
};

#endif
