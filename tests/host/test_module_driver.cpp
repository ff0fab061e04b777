// A tiny driver module for the loader test: exports `create`.
#include "kxscale.h"

namespace {

class TinyDriver : public KXScaleDriver {
public:
    bool hasFeatureZero() override { return true; }
    void zeroRq() override { status_.setZero(true); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) KXScaleDriver* create() { return new TinyDriver; }
