// SPDX-License-Identifier: Apache-2.0
// What libplovex exports. The library is built with hidden visibility: only the classes and
// functions of the public headers that carry PLOVEX_EXPORT are in libplovex.so's dynamic
// symbol table; everything else (the connection, the frame codec, the dispatch) stays inside.
#pragma once

#define PLOVEX_EXPORT __attribute__((visibility("default")))
// A member of an exported class that the library alone calls.
#define PLOVEX_INTERNAL __attribute__((visibility("hidden")))
