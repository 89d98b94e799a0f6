// The export macro of the shared library: `ZELK_API` marks the classes, functions and variables
// that libzelk-lib exports; everything else in it is hidden.
//
// The library is built with hidden symbols by default, so only what carries `ZELK_API` (a class
// with its members, vtable and type information, a free function, a variable) is in its dynamic
// symbol table. Templates and inline helpers are compiled into the code that uses them and need
// no mark. On GCC and clang the macro is the visibility attribute, elsewhere it is empty.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ZELK_API __attribute__((visibility("default")))
#else
#define ZELK_API
#endif
