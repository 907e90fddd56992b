// Symbol visibility for types that cross shared-library boundaries.
//
// The interfaces of the interface package, the IPC types and the active-object interface are used
// from several shared libraries at once (the binding library, the IPC library, the host's active
// objects and the active-object broker). Their type information must be one and the same in every
// library so that dynamic casts and exceptions work across the boundary, whatever visibility a
// library is built with. QEL_INTERFACE gives a class default visibility for that purpose. A
// library that narrows its dynamic symbols further with a version script keeps the type
// information of these classes global (broker/qel_filemanageri_ao.map does): a runtime that
// compares type information by address, as libc++abi does, otherwise fails casts and catches
// across libraries.
#pragma once

// Every public header of the library includes this one first (directly or through another), so a
// host compiled below C++17 stops here with the reason rather than on the first later construct.
#if !defined(__cplusplus) || __cplusplus < 201703L
#error "qel_filemanageri_ao needs C++17 or later: compile with -std=c++17 (or a later standard)"
#endif

#if defined(_WIN32)
#define QEL_INTERFACE
#else
#define QEL_INTERFACE __attribute__((visibility("default")))
#endif

// Keeps a function local to each library that instantiates it: for templates that every library
// instantiates for its own types, inside classes that otherwise have default visibility.
#if defined(_WIN32)
#define QEL_LOCAL
#else
#define QEL_LOCAL __attribute__((visibility("hidden")))
#endif
