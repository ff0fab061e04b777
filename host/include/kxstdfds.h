// The process's standard descriptors, for the host's programs.
#ifndef KX_KXSTDFDS_H
#define KX_KXSTDFDS_H

// Opens /dev/null on any of the standard descriptors 0-2 that is closed, so that no device or
// file opened later takes their place. The host runtime does it when it is loaded.
void kxEnsureStandardDescriptors();

#endif
