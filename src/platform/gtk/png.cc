/*
 * Checks the pixel buffer against the picture's size, wraps the bytes in a pixbuf and has
 * gdk-pixbuf encode and save them as PNG, throwing every failure as Error.
 */
#include "platform/gtk/png.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/error.h"

namespace norv::gui {

void write_png(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, int width,
               int height) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    throw Error("image of " + std::to_string(rgba.size()) + " bytes does not match " +
                std::to_string(width) + "×" + std::to_string(height) + " RGBA pixels");
  }
  // The row stride is width × 4, with no padding between rows; the null destroy function leaves
  // the caller's bytes with the caller, so the pixbuf only borrows them until its unref.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                               height, width * 4, nullptr, nullptr);
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw Error("writing " + path.string() + ": " + text);
  }
}

}  // namespace norv::gui
