// Types shared by every scale of the host framework.
#ifndef KX_KXABSTRACT_H
#define KX_KXABSTRACT_H

class KXAbstractScale {
public:
    // Kind of a tare as the host records it.
    enum diTaraT { ENoTara = 0, ETara = 1, EPresetTara = 2 };
};

#endif
