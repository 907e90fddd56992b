// The export macros of the reference active object's library.
#pragma once

// Marks what a host links against: the public API of ReferenceActiveObject.
#if defined(_WIN32)
#if defined(QEL_AO_REFERENCE_BUILDING)
#define QEL_AO_REFERENCE_EXPORT __declspec(dllexport)
#else
#define QEL_AO_REFERENCE_EXPORT __declspec(dllimport)
#endif
#define QEL_AO_REFERENCE_HIDDEN
#else
#define QEL_AO_REFERENCE_EXPORT __attribute__((visibility("default")))
// Keeps a part of an exported class (its private core) out of the library's symbol table.
#define QEL_AO_REFERENCE_HIDDEN __attribute__((visibility("hidden")))
#endif
