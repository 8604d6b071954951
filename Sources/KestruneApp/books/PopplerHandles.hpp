// Owners of poppler-glib's objects, for the PDF reader's parts.
#pragma once

#include <poppler.h>

#include <memory>

namespace kestrune::app {

struct GObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFreeRelease {
  void operator()(gpointer memory) const { g_free(memory); }
};

using PdfDocumentHandle = std::unique_ptr<PopplerDocument, GObjectRelease>;
using PdfPageHandle = std::unique_ptr<PopplerPage, GObjectRelease>;
/// A string or array poppler-glib hands over for g_free.
template <class T>
using GMemory = std::unique_ptr<T, GFreeRelease>;

}  // namespace kestrune::app
