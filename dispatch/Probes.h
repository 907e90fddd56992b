// Static user-space probes (sys/sdt.h) at the points of a call's road: posted, started on its
// active object, finished, a wait begun and ended, a cycle refused, a release posted and run.
// Each probe passes the operation's name (a static string such as "IFile::checkNumberAndValue")
// and the active object. Untraced, a probe is one no-op instruction; a tracer (perf, bpftrace,
// SystemTap) finds the probes in the ELF notes of the library as provider `qel_ao`.
//
// Compiled into this project's own libraries only (they define QEL_AO_WITH_PROBES) and only when
// <sys/sdt.h> is found (Debian: systemtap-sdt-dev); a host that includes the dispatch headers gets
// empty macros.
#pragma once

#if defined(QEL_AO_WITH_PROBES) && defined(__has_include)
#if __has_include(<sys/sdt.h>)
#define QEL_AO_HAVE_PROBES 1
#endif
#endif

#if defined(QEL_AO_HAVE_PROBES)
#if defined(__clang__)
// sys/sdt.h's macros pass an empty variadic argument, which clang's -Wpedantic reports.
#pragma clang diagnostic ignored "-Wgnu-zero-variadic-macro-arguments"
#endif
#include <sys/sdt.h>
#define QEL_AO_PROBE(point, operation, activeObject) \
  STAP_PROBE2(qel_ao, point, static_cast<const char*>(operation), static_cast<const void*>(activeObject))
#else
#define QEL_AO_PROBE(point, operation, activeObject) static_cast<void>(0)
#endif
