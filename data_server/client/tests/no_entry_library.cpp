// A shared library that loads but is no object server: it exports no
// DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int KsClientTestNothing() { return 0; }
