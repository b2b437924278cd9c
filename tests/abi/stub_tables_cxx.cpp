// The same MI stubs and checks, compiled as C++: the headers must serve both languages.
#include "stub_tables.c"
