// Build-time generator: compresses every file of the built front end with
// brotli and writes a C++ source holding the asset table.
//
//   embed_assets <front-end folder> <output.cpp>
//
// Fails with a message naming the folder when it holds no index.html.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string compress(const std::string& plain) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(plain.size());
  if (cap == 0) cap = plain.size() + 1024;
  std::string out(cap, '\0');
  std::size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A C++ string literal, split over lines; every byte outside plain printable
// ASCII is written as a three-digit octal escape.
void write_literal(std::ostream& out, const std::string& bytes) {
  std::size_t col = 0;
  out << "\"";
  for (unsigned char c : bytes) {
    if (col >= 96) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      col += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << "\"";
}

std::string cxx_string(const std::string& s) {
  std::ostringstream o;
  write_literal(o, s);
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <front-end folder> <output.cpp>\n";
    return 2;
  }
  fs::path root = argv[1];
  fs::path output = argv[2];
  std::error_code ec;
  if (!fs::is_regular_file(root / "index.html", ec)) {
    std::cerr << "error: the built front end is missing: " << (root / "index.html").string()
              << " does not exist. Build the front end first (npm ci && npm run build in ui/) "
                 "or point ORVANTA_UI_DIST at its output.\n";
    return 1;
  }

  struct File {
    std::string path;
    std::string plain;
    std::string packed;
  };
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    File f;
    f.path = "/" + rel;
    f.plain = read_file(it->path());
    f.packed = compress(f.plain);
    if (f.packed.empty() && !f.plain.empty()) {
      std::cerr << "error: brotli failed on " << it->path() << "\n";
      return 1;
    }
    if (f.plain.empty()) f.packed = compress(f.plain);
    files.push_back(std::move(f));
  }
  if (ec) {
    std::cerr << "error: cannot read " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  std::vector<std::string> hashes;
  for (const auto& f : files) {
    auto ext = fs::path(f.path).extension().string();
    if (ext == ".js" || ext == ".mjs") hashes.push_back(sha256_source(f.plain));
  }
  std::sort(hashes.begin(), hashes.end());

  std::ostringstream out;
  out << "// Generated from the built front end; do not edit.\n"
         "#include \"client/assets/assets.hpp\"\n\n"
         "namespace orvanta::assets {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].path << " (" << files[i].plain.size() << " bytes)\n";
    out << "constexpr char kData" << i << "[] =\n    ";
    write_literal(out, files[i].packed);
    out << ";\n\n";
  }
  out << "constexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << cxx_string(files[i].path) << ", {kData" << i << ", sizeof(kData" << i
        << ") - 1}, " << files[i].plain.size() << "u},\n";
  }
  out << "};\n\n";
  out << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : hashes) out << "    " << cxx_string(h) << ",\n";
  if (hashes.empty()) out << "    \"\",\n";
  out << "};\n\n}  // namespace\n\n"
         "const AssetTable& embedded_assets() {\n"
         "  static const AssetTable table(kEntries, std::span<const std::string_view>(kScriptHashes, "
      << hashes.size()
      << "));\n"
         "  return table;\n"
         "}\n\n}  // namespace orvanta::assets\n";

  std::string text = out.str();
  if (fs::exists(output, ec) && read_file(output) == text) return 0;  // unchanged: no rebuild
  std::ofstream o(output, std::ios::binary | std::ios::trunc);
  o << text;
  if (!o) {
    std::cerr << "error: cannot write " << output << "\n";
    return 1;
  }
  std::cout << "embedded " << files.size() << " front-end files from " << root.string() << "\n";
  return 0;
}
