// Photos for the upload tests: a small real JPEG, the tags a camera writes
// into it (GPS position, make, author) and the tags that would tell where or
// with what a photo was taken, read back with exiftool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanta::testkit {

// Runs a program (never through a shell) and gives its standard output.
std::string run_program(const std::vector<std::string>& args);

// A real 16x16 JPEG.
std::string small_jpeg();

// Writes a GPS position, a camera make and an author into the JPEG `file`,
// and the EXIF orientation when given.
void tag_as_camera_photo(const std::filesystem::path& file, std::optional<int> orientation = std::nullopt);

// Every tag exiftool reads from `file`, as "group:name" keys (family 1
// groups); an empty object when it reads nothing.
nlohmann::json photo_tags(const std::filesystem::path& file);

// Of `tags`, those that tell where or with what a photo was taken (EXIF,
// GPS, XMP), in the order given.
std::vector<std::string> identifying_tags(const nlohmann::json& tags);

}  // namespace orvanta::testkit
