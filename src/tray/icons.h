// The tray's two images, drawn in code and encoded as PNG, so no image file has to
// travel with the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::tray {

// Straight (not premultiplied) RGBA, rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// A blue speech bubble holding three white dots, with a green (connected) or red
// (not connected) dot at its lower right; 64x64, anti-aliased, transparent around it.
Image DrawStatusImage(bool connected);

// An 8-bit RGBA PNG with uncompressed (stored) deflate blocks: the images are a few
// kilobytes, not worth a compression library.
std::string EncodePng(const Image& image);

// The PNG bytes of the two images; drawn once, on first use.
const std::string& ConnectedPng();
const std::string& DisconnectedPng();

}  // namespace kiv::tray
