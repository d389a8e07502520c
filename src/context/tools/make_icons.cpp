// Build-time tool: draws the application's square logo at any size.
//
//   tarno_make_icons rgba OUT_DIR      raw RGBA for the window icons (32 and 512) + icons.S
//   tarno_make_icons package OUT_DIR   the packaging icons: PNGs, icon.ico, icon.icns
//
// Every pixel is fully opaque.

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A blue-to-violet gradient with a white ring and a white dot: two devices and the
// space between them.
Bytes draw(unsigned size) {
  // Pixels are stored row by row, four bytes each in R, G, B, A order, so pixel (x, y) starts at
  // byte (y * size + x) * 4.
  Bytes rgba(size * size * 4);
  const int ss = 4;  // supersampling per axis
  for (unsigned y = 0; y < size; ++y) {
    for (unsigned x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          // Each pixel averages a 4x4 grid of samples taken at sub-cell centres; u and v are
          // fractions of the image, so the drawing is the same at every size. Example: pixel (0,0)
          // at size 32 has its first sample at u = (0 + 0.5/4) / 32 ≈ 0.0039.
          const double u = (x + (sx + 0.5) / ss) / size, v = (y + (sy + 0.5) / ss) / size;
          // t is 0 at the top-left corner and 1 at the bottom-right, so the gradient runs along
          // the diagonal.
          const double t = (u + v) / 2;
          // Linear blend from (37,99,235) at t = 0 to (124,58,237) at t = 1; at t = 0.5 this gives
          // (80.5, 78.5, 236).
          double pr = 37 + t * (124 - 37), pg = 99 + t * (58 - 99), pb = 235 + t * (237 - 235);
          const double d = std::hypot(u - 0.5, v - 0.5);
          // d is the distance from the centre in image fractions: samples closer than 0.11 form
          // the dot and samples between 0.25 and 0.34 form the ring. Edge pixels mix white and
          // gradient samples, which smooths the outlines.
          if ((d > 0.25 && d < 0.34) || d < 0.11) pr = pg = pb = 255;
          r += pr, g += pg, b += pb;
        }
      }
      uint8_t* p = &rgba[(y * size + x) * 4];
      // Dividing by 16 averages the samples; every sample lies in 0..255, so the rounded mean fits
      // a byte.
      p[0] = static_cast<uint8_t>(std::lround(r / (ss * ss)));
      p[1] = static_cast<uint8_t>(std::lround(g / (ss * ss)));
      p[2] = static_cast<uint8_t>(std::lround(b / (ss * ss)));
      p[3] = 255;
    }
  }
  return rgba;
}

// Big-endian, as PNG and ICNS lengths require.
void put32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A PNG chunk is the data length, the type, the data, then a CRC over type and data only; body
// joins those two so one crc32 call covers both.
void chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes png(unsigned size) {
  const Bytes rgba = draw(size);
  Bytes raw;
  for (unsigned y = 0; y < size; ++y) {
    // Each scanline gets a leading filter byte, so raw holds size * (size * 4 + 1) bytes: 4128 at
    // size 32.
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), rgba.begin() + y * size * 4, rgba.begin() + (y + 1) * size * 4);
  }
  // compressBound is the worst case for this input, so one compress2 call fits, and zsize then
  // shrinks z to the real length.
  uLongf zsize = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(zsize);
  compress2(z.data(), &zsize, raw.data(), static_cast<uLong>(raw.size()), 9);
  z.resize(zsize);

  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, size);
  put32(ihdr, size);
  // Bit depth 8 and colour type 6 (truecolour with alpha); compression, filter and interlace
  // methods are all 0.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

// Any failure ends the process with status 1, so callers never check a result.
void write(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) {
    std::cerr << "cannot write " << p << "\n";
    std::exit(1);
  }
}

// The low n bytes of v, least significant first, as the ICO header needs.
void le(Bytes& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ICO with PNG-compressed images (Windows Vista and later read them).
Bytes ico(const std::vector<unsigned>& sizes) {
  std::vector<Bytes> images;
  for (unsigned s : sizes) images.push_back(png(s));
  Bytes out;
  // Icon directory header: reserved 0, type 1 for icon, then the number of images.
  le(out, 0, 2);
  le(out, 1, 2);
  le(out, static_cast<uint32_t>(sizes.size()), 2);
  // Image data starts after the 6-byte header and one 16-byte entry per image: 6 + 16 * 4 = 70 for
  // four sizes.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    // A width or height byte of 0 stands for 256.
    out.push_back(sizes[i] >= 256 ? 0 : static_cast<uint8_t>(sizes[i]));
    out.push_back(sizes[i] >= 256 ? 0 : static_cast<uint8_t>(sizes[i]));
    out.push_back(0);
    out.push_back(0);
    // Colour count and reserved are 0 above; here 1 plane and 32 bits per pixel.
    le(out, 1, 2);
    le(out, 32, 2);
    le(out, static_cast<uint32_t>(images[i].size()), 4);
    le(out, offset, 4);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

// ICNS with PNG entries: ic07 128, ic08 256, ic09 512.
Bytes icns() {
  Bytes body;
  for (auto [type, size] : {std::pair{"ic07", 128u}, {"ic08", 256u}, {"ic09", 512u}}) {
    const Bytes img = png(size);
    body.insert(body.end(), type, type + 4);
    // The big-endian entry length counts its own 8-byte type and length header as well as the PNG.
    put32(body, static_cast<uint32_t>(img.size() + 8));
    body.insert(body.end(), img.begin(), img.end());
  }
  Bytes out = {'i', 'c', 'n', 's'};
  // The file length likewise includes the 8-byte "icns" header.
  put32(out, static_cast<uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 marks a usage error, both here and for an unknown mode.
  if (argc != 3) {
    std::cerr << "usage: tarno_make_icons rgba|package OUT_DIR\n";
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  fs::create_directories(dir);
  if (mode == "rgba") {
    // Raw pixels with no header; their size is fixed by the side length.
    write(dir / "icon32.rgba", draw(32));
    write(dir / "icon512.rgba", draw(512));
    std::ofstream s(dir / "icons.S");
    s << "  .section .rodata\n";
    for (const char* n : {"32", "512"}) {
      // Each raw file becomes a 16-byte-aligned global read-only symbol whose .size is the file
      // length; the absolute path lets the assembler find it from any working directory.
      s << "  .balign 16\n  .global tarno_icon_" << n << "\n  .type tarno_icon_" << n << ", @object\n"
        << "tarno_icon_" << n << ":\n  .incbin \"" << fs::absolute(dir / ("icon" + std::string(n) + ".rgba")).string()
        << "\"\n  .size tarno_icon_" << n << ", .-tarno_icon_" << n << "\n";
    }
    // Marks the object as not needing an executable stack.
    s << "  .section .note.GNU-stack,\"\",@progbits\n";
  } else if (mode == "package") {
    write(dir / "32x32.png", png(32));
    write(dir / "128x128.png", png(128));
    // The 256-pixel image is written under the @2x name.
    write(dir / "128x128@2x.png", png(256));
    write(dir / "icon.icns", icns());
    write(dir / "icon.ico", ico({16, 32, 48, 256}));
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  return 0;
}
