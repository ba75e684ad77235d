// Marks a function that a shared library exports. On ELF systems the
// libraries build with hidden visibility and this makes the marked function
// visible; each library's version script then says exactly what leaves it.
// On Windows every DLL's module-definition file (.def) lists its exports, so
// the mark adds nothing there.
#ifndef OLM_PLATFORM_EXPORT_H
#define OLM_PLATFORM_EXPORT_H

#if defined(_WIN32)
#define OLM_EXPORT
#else
#define OLM_EXPORT __attribute__((visibility("default")))
#endif

#endif
