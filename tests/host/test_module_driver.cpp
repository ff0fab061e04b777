// A tiny driver module for the loader test: exports `create`.
#include "kxscale.h"

namespace {

class TinyDriver : public KXScaleDriver {
public:
    bool hasFeatureZero() override { return true; }
    void zeroRq() override { status_.setZero(true); }
};

}  // namespace

extern "C" KX_DRIVER_EXPORT KXScaleDriver* create() { return new TinyDriver; }
