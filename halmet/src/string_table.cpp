// The provider library's string table: the contract's numbered texts, which
// its exceptions read through this library's own handle.

#include "dbc/library_texts.h"
#include "qe/messages.h"

QE_DEFINE_SELF_INSTANCE();

DBC_REGISTER_LIBRARY_TEXTS();
