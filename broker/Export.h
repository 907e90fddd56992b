// The one export macro of the active-object broker library. Everything else is hidden; the export
// map (qel_filemanageri_ao.map) adds the type information of the QEL_INTERFACE classes.
#pragma once

#if defined(_WIN32)
#if defined(QEL_FILEMANAGERI_AO_BUILDING)
#define QEL_FILEMANAGERI_AO_EXPORT __declspec(dllexport)
#else
#define QEL_FILEMANAGERI_AO_EXPORT __declspec(dllimport)
#endif
#else
#define QEL_FILEMANAGERI_AO_EXPORT __attribute__((visibility("default")))
#endif
