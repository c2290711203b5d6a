/*
 * Builds and inspects test photos: a tiny JPEG compressed in memory with TurboJPEG, and tags
 * written and read by the exiftool program. Tagging and reading both go through run_program, which
 * collects a child's standard output and gives empty text when the child cannot be started;
 * photo_tags turns that into an empty object.
 */
#include "testkit/photo/photo.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

extern char** environ;

namespace orvanta::testkit {

// The program is looked up in PATH. Its exit code is not reported, so callers can judge it only by
// its output or effect.
std::string run_program(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // After a failed start there is no child, and waiting for pid 0 would collect some other child
  // of the process group.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

std::string small_jpeg() {
  std::vector<unsigned char> pixels(16 * 16 * 3);
  // The values wrap at 256, which gives the same varied picture on each call.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows without gaps. The null buffer lets the library allocate the result,
  // which tjFree must release.
  tjCompress2(tj, pixels.data(), 16, 0, 16, TJPF_RGB, &jpeg, &size, TJSAMP_444, 90, 0);
  std::string out(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

void tag_as_camera_photo(const std::filesystem::path& file, std::optional<int> orientation) {
  std::vector<std::string> args = {"exiftool",          "-q",          "-overwrite_original",  "-GPSLatitude=52.5",
                                   "-GPSLatitudeRef=N", "-GPSLongitude=13.4", "-GPSLongitudeRef=E", "-Make=Kamera",
                                   "-XMP-dc:Creator=Alice"};
  // The "#" makes exiftool take the value as a number and not as a description.
  if (orientation) args.push_back("-Orientation#=" + std::to_string(*orientation));
  args.push_back(file.string());
  run_program(args);
}

nlohmann::json photo_tags(const std::filesystem::path& file) {
  auto parsed = nlohmann::json::parse(run_program({"exiftool", "-j", "-a", "-G1", file.string()}), nullptr, false);
  return parsed.is_array() && !parsed.empty() ? parsed[0] : nlohmann::json::object();
}

std::vector<std::string> identifying_tags(const nlohmann::json& tags) {
  std::vector<std::string> out;
  // XMP is matched without a colon because its groups carry a suffix, as in "XMP-dc:Creator".
  for (const auto& [key, value] : tags.items())
    if (key.rfind("IFD0:", 0) == 0 || key.rfind("GPS:", 0) == 0 || key.rfind("ExifIFD:", 0) == 0 ||
        key.rfind("XMP", 0) == 0)
      out.push_back(key);
  return out;
}

}  // namespace orvanta::testkit
