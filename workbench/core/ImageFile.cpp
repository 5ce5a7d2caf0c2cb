/*
 * Loads a firmware image file and turns each way it can fail into a message that begins with the
 * path.
 */
#include "ImageFile.h"

#include "FileSystem.h"
#include "Image.h"

namespace kiv {

std::variant<std::vector<std::uint8_t>, std::string> LoadImageFile(const std::string& path,
                                                                   const std::string& sha256) {
  std::string text;
  switch (files::Read(path, text)) {
    case files::TFound::Missing:
      return path + ": no such file, or it cannot be read";
    case files::TFound::Foreign:
      return path + ": not an image (not a regular file, or larger than " +
             std::to_string(files::MaxBytes >> 20) + " MiB)";
    case files::TFound::Regular:
      break;
  }
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // CheckImage's reasons start with "its" or a byte count, so they read on naturally after the
  // path.
  if (auto why = CheckImage(bytes, sha256)) return path + ": " + *why;
  return bytes;
}

}  // namespace kiv
