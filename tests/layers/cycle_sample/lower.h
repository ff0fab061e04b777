// a lower layer
