/* The interface of the Qt library (libvelmora-qt.so) that the backend loads only when a PDF is
   first made or read, so that an idle backend carries no Qt, GL or font libraries. Plain C, so
   that neither side depends on the other's C++ build. */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORA_QT_ABI_VERSION 1
#define VELMORA_QT_ENTRY "velmora_qt_api"

/* Text or bytes handed out by the library; given back through `release`. */
typedef struct VelmoraQtBytes {
  char* data;
  size_t size;
} VelmoraQtBytes;

/* level: 0 debug, 1 info, 2 warning, 3 error; logger: the backend's logger name. */
typedef void (*VelmoraQtLog)(int level, const char* logger, const char* text);
typedef void (*VelmoraQtJob)(void* context);

typedef struct VelmoraQtApi {
  int version;
  /* Where the library's log lines go (set once, before anything else). */
  void (*set_log)(VelmoraQtLog log);
  /* Runs job(context) on the library's Qt thread, which owns the one QGuiApplication. */
  void (*post)(VelmoraQtJob job, void* context);
  int (*on_qt_thread)(void);
  /* On the Qt thread: the CSS font-family values for body and code text, "body\ncode", chosen
     once per process. Returns 1, or 0 with the error text in *out. */
  int (*pdf_fonts)(VelmoraQtBytes* out);
  /* On the Qt thread: the A4 PDF of a complete HTML document. Returns 1 with the PDF bytes, or 0
     with the error text. */
  int (*layout_pdf)(const char* html, size_t size, VelmoraQtBytes* out);
  /* On any thread: the text of a PDF file by page. Returns 1 with the text, or 0 with the error
     text. */
  int (*pdf_text)(const char* path, VelmoraQtBytes* out);
  void (*release)(VelmoraQtBytes* bytes);
} VelmoraQtApi;

typedef const VelmoraQtApi* (*VelmoraQtEntry)(void);

#ifdef __cplusplus
}
#endif
