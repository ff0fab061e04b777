// A module without `create`, for the loader test.
extern "C" __attribute__((visibility("default"))) int notCreate() { return 1; }
