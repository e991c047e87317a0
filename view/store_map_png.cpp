// The store map as PNG: its SVG rendered by librsvg onto a cairo image surface at the
// picture's own size, then encoded in memory.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include "view/store_map.h"

namespace {

cairo_status_t AppendBytes(void *closure, const unsigned char *data, unsigned int length) {
  auto *out = static_cast<std::vector<std::uint8_t> *>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, which librsvg lays text out with, keeps its font and pattern caches for the life
// of the process and never frees them: LeakSanitizer is told that those are not leaks of ours.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
extern "C" const char *__lsan_default_options() {
  return "print_suppressions=0";
}
#endif

std::vector<std::uint8_t> RenderStoreMapPng(const std::string &svg, std::string *error) {
  GError *failure = nullptr;
  RsvgHandle *handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8 *>(svg.data()), svg.size(), &failure);
  if (handle == nullptr) {
    *error = std::string("the picture cannot be rendered: ") +
             (failure != nullptr ? failure->message : "unknown error");
    if (failure != nullptr) {
      g_error_free(failure);
    }
    return {};
  }
  gdouble width = 0;
  gdouble height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
    g_object_unref(handle);
    *error = "the picture has no size";
    return {};
  }
  cairo_surface_t *surface = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, static_cast<int>(width + 0.5), static_cast<int>(height + 0.5));
  cairo_t *cr = cairo_create(surface);
  const RsvgRectangle viewport = {0, 0, width, height};
  const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &failure) != FALSE;
  std::vector<std::uint8_t> png;
  if (drawn) {
    cairo_surface_flush(surface);
    if (cairo_surface_write_to_png_stream(surface, AppendBytes, &png) != CAIRO_STATUS_SUCCESS) {
      png.clear();
      *error = "the picture cannot be encoded as PNG";
    }
  } else {
    *error = std::string("the picture cannot be rendered: ") +
             (failure != nullptr ? failure->message : "unknown error");
  }
  if (failure != nullptr) {
    g_error_free(failure);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return png;
}
