#pragma once
/// Writing pictures as PNG files.
#include <cstdint>
#include <filesystem>
#include <span>

namespace norv::gui {

/// Writes `rgba` (rows from the top, 4 bytes per pixel, alpha not premultiplied) as a PNG
/// file. Throws Error when the byte count is not width × height × 4 or the file cannot be
/// written.
void write_png(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, int width,
               int height);

}  // namespace norv::gui
